import { useCallback, useState } from 'react';
import { sendFailLog } from '../../services/failureReport';
import { currentLanguage, i18n } from '../../services/localisation';
import { installerController } from '../controller';
import { sendEvent } from '../events';
import { installationMayStart, quitStore } from '../frame/quitStore';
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
  const begin = () => {
    // The run starts in the same turn as the decision, so a close request
    // finds either the welcome screen at rest or the installation running.
    void action.getState().install(finish);
    // Refused (the user is being asked whether to quit): the welcome screen stays as it was.
    if (action.getState().running) setScreen('start');
  };
  switch (screen) {
    case 'config':
      return <WelcomeScreen onInstall={begin} />;
    case 'start':
      return <ProgressScreen action={action} onSuccess={finish} />;
    case 'finish':
      return <FinishedScreen />;
  }
}
