import { create, type StoreApi, type UseBoundStore } from 'zustand';
import { isInHost } from '../../shell/bridge';
import { getCurrentWindow, type CloseRequestedEvent, type ShellWindow } from '../../shell/window';
import { installerController } from '../controller';
import type { InstallerStep } from '../controller';
import { sendEvent } from '../events';
import { isAtRest } from '../installerStore';

export interface QuitState {
  openQuitDialog: boolean;
  setOpenQuitDialog(open: boolean): void;
  /** Lets close requests pass from now on and asks the window to close. */
  quit(): void;
}

export interface QuitDependencies {
  window: Pick<ShellWindow, 'close' | 'onCloseRequested'>;
  currentStep(): InstallerStep;
  send(name: string): void;
  /** Outside the shell there is no window to guard. */
  inHost: boolean;
}

export type QuitStore = UseBoundStore<StoreApi<QuitState>>;

export function createQuitStore(deps: QuitDependencies): QuitStore {
  let quitting = false;
  const store = create<QuitState>((set) => ({
    openQuitDialog: false,
    setOpenQuitDialog: (open) => set({ openQuitDialog: open }),
    quit() {
      quitting = true;
      deps.window.close().catch((error: unknown) => console.error('window close', error));
    },
  }));

  const onCloseRequested = (event: CloseRequestedEvent): void => {
    const step = deps.currentStep();
    if (!isAtRest(step)) {
      // Stopping half-way would leave a partial download or installation behind.
      event.preventDefault();
      deps.send('InstallingClickQuit');
      return;
    }
    if (!quitting && step !== 'installed') {
      event.preventDefault();
      store.setState({ openQuitDialog: true });
    }
  };
  if (deps.inHost) void deps.window.onCloseRequested(onCloseRequested);
  return store;
}

export const quitStore: QuitStore = createQuitStore({
  window: getCurrentWindow(),
  currentStep: () => installerController.step,
  send: (name) => sendEvent(name),
  inHost: isInHost(),
});
