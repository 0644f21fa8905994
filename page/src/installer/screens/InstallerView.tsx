import { useCallback, useState } from 'react';
import { sendFailLog } from '../../services/failureReport';
import { currentLanguage, i18n } from '../../services/localisation';
import { installerController } from '../controller';
import { sendEvent } from '../events';
import { installationMayStart, quitStore, whenInstallationMayStart } from '../frame/quitStore';
import { createInstallAction } from '../installAction';
import { installerStore } from '../installerStore';
import { FinishedScreen } from './FinishedScreen';
import { ProgressScreen } from './ProgressScreen';
import { WelcomeScreen } from './WelcomeScreen';

type Screen = 'config' | 'start' | 'finish';

function newInstallAction() {
  return createInstallAction({
    controller: installerController,
    installerPath: () => installerStore.getState().installerPath,
    language: currentLanguage,
    translate: (key) => i18n.t(key),
    send: sendEvent,
    sendFailLog: () => sendFailLog(),
    now: () => performance.now(),
    mayStart: () => installationMayStart(quitStore.getState()),
    nextFrame: (callback) => requestAnimationFrame(callback),
  });
}

/** The three screens, one at a time; the view only moves forward. */
export function InstallerView() {
  const [screen, setScreen] = useState<Screen>('config');
  const [action] = useState(newInstallAction);
  const finish = useCallback(() => setScreen('finish'), []);
  const begin = async () => {
    // An Install whose disk check ended while the user was asked whether to
    // quit goes on once they choose to continue.
    if (!(await whenInstallationMayStart(quitStore))) return;
    // The run starts in the same turn as the decision, so a close request
    // finds either the welcome screen at rest or the installation running.
    void action.getState().install(finish);
    // Refused (a run is already under way): the screen stays as it was.
    if (action.getState().running) setScreen('start');
  };
  switch (screen) {
    case 'config':
      return <WelcomeScreen onInstall={() => void begin()} />;
    case 'start':
      return <ProgressScreen action={action} onSuccess={finish} />;
    case 'finish':
      return <FinishedScreen />;
  }
}
