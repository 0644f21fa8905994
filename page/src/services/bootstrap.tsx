import { StrictMode, useEffect } from 'react';
import { createRoot } from 'react-dom/client';
import { buildSettings } from '../buildSettings';
import { pageConfig } from '../installer/config';
import { installerController } from '../installer/controller';
import { sendEvent } from '../installer/events';
import { testSystemProxy } from '../installer/network';
import { RootView } from '../installer/RootView';
import { installDragRegions } from '../shell/dragRegion';
import { Analytics } from './analytics';
import { captureConsole } from './logCapture';
import { currentLanguage, initLocalisation } from './localisation';
import { machineFacts } from './machineFacts';

/** Local-storage flag of the first start for this user; the key's name is kept as stored on machines. */
export const FIRST_OPEN_KEY = 'first_open_uninstaller';

/** Runs when the controller's initialisation is over, so both events carry the corrected time and the version. */
export function sendOpenEvents(storage: Storage = localStorage): void {
  sendEvent('OpenInstallationPackage');
  if (storage.getItem(FIRST_OPEN_KEY) !== 'yes') {
    // Set before sending: a lost event is not worth a second "first" open.
    storage.setItem(FIRST_OPEN_KEY, 'yes');
    sendEvent('FirstOpenInstallationPackage');
  }
}

function cancel(event: Event): void {
  event.preventDefault();
}

function Root() {
  // Start-up benchmark builds time the first painted frame by this request,
  // made by the webview itself so that the host's command bridge adds nothing to the figure.
  useEffect(() => {
    const ping = buildSettings.firstFramePing;
    if (ping)
      requestAnimationFrame(() =>
        requestAnimationFrame(() => void fetch(ping, { mode: 'no-cors' }).catch(console.error)),
      );
  }, []);
  return <RootView />;
}

/** Brings the page's services up in their fixed order; nothing here waits for the network. */
export function bootstrap(): void {
  // First: the controller's initialisation can already report server failures.
  // Events are built only after a wait for the host, by when the language is chosen.
  new Analytics({
    appId: buildSettings.parseAppId,
    eventClass: pageConfig.parse_event_name,
    primaryServer: pageConfig.parse_server,
    spareServer: buildSettings.parseSpareServer,
    appName: pageConfig.app_name,
    feedbackServer: pageConfig.feedback_server,
    language: currentLanguage,
    installation: installerController,
    machine: machineFacts,
  }).publishSendParse();
  void installerController.init().then(() => sendOpenEvents());
  initLocalisation();
  document.addEventListener('contextmenu', cancel);
  document.addEventListener('dragstart', cancel);
  captureConsole();
  void testSystemProxy();
  installDragRegions();
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <Root />
    </StrictMode>,
  );
}
