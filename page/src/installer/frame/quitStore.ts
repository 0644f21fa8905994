import { create, type StoreApi, type UseBoundStore } from 'zustand';
import { isInHost } from '../../shell/bridge';
import { getCurrentWindow, type CloseRequestedEvent, type ShellWindow } from '../../shell/window';
import { installerController } from '../controller';
import type { InstallerStep } from '../controller';
import { sendEvent } from '../events';
import { isAtRest } from '../installerStore';

export interface QuitState {
  openQuitDialog: boolean;
  /**
   * Set by quit() at rest and never cleared: close requests are no longer
   * held for the quit dialog.
   */
  quitting: boolean;
  setOpenQuitDialog(open: boolean): void;
  /** Asks the window to close; unless an installation runs, lets close requests pass from now on. */
  quit(): void;
}

/**
 * Whether an installation may start now. Not while the quit dialog waits for
 * the user's answer: a run started behind it would refuse the close that its
 * Quit asks for. Not once the page quits: the window is closing.
 */
export function installationMayStart(state: QuitState): boolean {
  return !state.openQuitDialog && !state.quitting;
}

/**
 * Resolves true as soon as an installation may start: at once, or when the
 * quit dialog closes without quitting (the user chose to continue). Resolves
 * false once the page quits.
 */
export function whenInstallationMayStart(store: StoreApi<QuitState>): Promise<boolean> {
  return new Promise((resolve) => {
    const decide = (state: QuitState): boolean => {
      if (state.quitting) resolve(false);
      else if (installationMayStart(state)) resolve(true);
      else return false;
      return true;
    };
    if (decide(store.getState())) return;
    const unsubscribe = store.subscribe((state) => {
      if (decide(state)) unsubscribe();
    });
  });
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
  const store = create<QuitState>((set) => ({
    openQuitDialog: false,
    quitting: false,
    setOpenQuitDialog: (open) => set({ openQuitDialog: open }),
    quit() {
      // A running installation refuses the close (its listener reports the
      // attempt); marked as quitting, the page would refuse every later run.
      if (isAtRest(deps.currentStep())) set({ quitting: true });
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
    if (!store.getState().quitting && step !== 'installed') {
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
