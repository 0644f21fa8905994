import { useCallback, useState } from 'react';
import { FinishedScreen } from './FinishedScreen';
import { ProgressScreen } from './ProgressScreen';
import { WelcomeScreen } from './WelcomeScreen';

type Screen = 'config' | 'start' | 'finish';

/** The three screens, one at a time; the view only moves forward. */
export function InstallerView() {
  const [screen, setScreen] = useState<Screen>('config');
  const finish = useCallback(() => setScreen('finish'), []);
  switch (screen) {
    case 'config':
      return <WelcomeScreen onInstall={() => setScreen('start')} />;
    case 'start':
      return <ProgressScreen onSuccess={finish} />;
    case 'finish':
      return <FinishedScreen />;
  }
}
