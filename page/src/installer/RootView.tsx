import { Theme } from '@radix-ui/themes';
import { useCallback, useEffect, useState } from 'react';
import { BackgroundBitmap } from './frame/BackgroundBitmap';
import { keepTabInPage } from './frame/focus';
import { Header } from './frame/Header';
import { QuitDialog } from './frame/QuitDialog';
import './frame/frame.css';
import { installerStore, isAtRest } from './installerStore';
import { InstallerView } from './screens/InstallerView';
import { TestModeControls } from './testMode/TestModeControls';

export function RootView() {
  const showHeader = installerStore((state) => isAtRest(state.step));
  const [backgroundDrawn, setBackgroundDrawn] = useState(false);
  const showBitmap = useCallback(() => setBackgroundDrawn(true), []);
  useEffect(() => {
    document.addEventListener('keydown', keepTabInPage);
    return () => document.removeEventListener('keydown', keepTabInPage);
  }, []);
  return (
    <Theme accentColor="blue" style={{ height: '100%' }}>
      <main data-drag-region className="page-main" data-background={backgroundDrawn ? 'bitmap' : undefined}>
        <BackgroundBitmap onDrawn={showBitmap} />
        {showHeader && <Header />}
        <InstallerView />
        <QuitDialog />
      </main>
      <TestModeControls />
    </Theme>
  );
}
