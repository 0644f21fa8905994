import { createStore, type StoreApi } from 'zustand/vanilla';
import type { TextKey } from '../services/localisation';
import type { EventExtras } from '../services/analytics';
import { InstallError, type InstallerController, type InstallerStep } from './controller';
import type { ProgressMessage } from './network';

export interface InstallActionState {
  /** The failure shown to the user, in the current language; none while all is well. */
  error: string | undefined;
  /** The download's last progress message; kept across runs, so Retry starts from it, without its speed. */
  progress: ProgressMessage | undefined;
  /**
   * The highest tenth of the package (0, 10, ... 100) that a run's own
   * progress messages have shown: a Retry's kept percentage is none of them,
   * and a download that starts over does not lower it. What is spoken.
   */
  reachedTenth: number | undefined;
  /** A run is under way; set the moment one starts, so a second request finds it set. */
  running: boolean;
  /**
   * Starts a run, unless one is running or the page may not start one now;
   * a refused request changes nothing and reports nothing. Settles when the
   * run ends.
   */
  install(onSuccess: () => void): Promise<void>;
}

export interface InstallActionDependencies {
  controller: Pick<InstallerController, 'installer'>;
  installerPath(): string;
  language(): string;
  translate(key: TextKey): string;
  send(name: string, extras?: EventExtras): void;
  sendFailLog(): Promise<unknown>;
  now(): number;
  /** false while the user is being asked whether to quit, and once the page quits. */
  mayStart(): boolean;
  /** Runs the callback before the next frame is painted. */
  nextFrame(callback: () => void): void;
}

const stepFailureTexts: Partial<Record<InstallerStep, TextKey>> = {
  info: 'hint_error_step_info',
  download: 'hint_error_step_download',
  verify_file: 'hint_error_step_verify_file',
  install: 'hint_error_step_install',
};

/** The text key that tells the user what went wrong; a full disk outranks the step. */
export function failureTextKey(error: InstallError): TextKey {
  if (error.getSystemError() === 'space') return 'hint_error_sapce';
  return stepFailureTexts[error.step] ?? 'hint_error_step_unkonw';
}

function asInstallError(error: unknown): InstallError {
  return error instanceof InstallError ? error : new InstallError(String(error), 'none');
}

/**
 * Records a download the host continues by itself after the network broke it
 * off: an event and a line of the log for each continuation, as they happen.
 */
function reportContinuation(progress: ProgressMessage, send: InstallActionDependencies['send']): void {
  const { continuation } = progress;
  if (continuation === undefined) return;
  console.log('download continues', {
    attempt: continuation.attempt,
    from: progress.progressTotal,
    total: progress.total,
    pauseMs: continuation.pauseMs,
    error: continuation.error,
  });
  send('DownloadContinued', {
    eventInfo: String(continuation.attempt),
    eventInfo1: String(progress.progressTotal),
    eventInfo2: continuation.error,
  });
}

/** The installer's runs, one at a time: the failure text, the last progress, and starting a run. */
export function createInstallAction(deps: InstallActionDependencies): StoreApi<InstallActionState> {
  return createStore<InstallActionState>((set, get) => {
    // A download sends a message per network piece, thousands per second on a
    // fast link; rendering each would cost the page more than the download
    // itself. The screen shows the latest message once per frame, which is
    // every value the user could have seen.
    let unshown: ProgressMessage | undefined;
    let frameRequested = false;
    const showLatest = () => {
      if (unshown === undefined) return;
      set({ progress: unshown, reachedTenth: higherTenth(get().reachedTenth, unshown) });
      unshown = undefined;
    };
    const downloadProgress = (progress: ProgressMessage) => {
      reportContinuation(progress, deps.send);
      unshown = progress;
      // The last piece of a known length: its 100% is shown with no frame's delay,
      // before the next step replaces the bar.
      if (progress.total > 0 && progress.progressTotal >= progress.total) {
        showLatest();
        return;
      }
      if (frameRequested) return;
      frameRequested = true;
      deps.nextFrame(() => {
        frameRequested = false;
        showLatest();
      });
    };
    return {
      error: undefined,
      progress: undefined,
      reachedTenth: undefined,
      running: false,
      async install(onSuccess) {
        // Two runs would write the same package file, one verifying or unpacking
        // what the other is still rewriting.
        if (get().running || !deps.mayStart()) return;
        // The bar keeps where the last run stopped; the speed is that of this
        // run, nothing until its first bytes arrive.
        const last = get().progress;
        set({ error: undefined, running: true, progress: last && { ...last, transferSpeed: 0 } });
        deps.send('StartInstall', { eventInfo: deps.installerPath(), eventInfo1: 'no' });
        const started = deps.now();
        try {
          await deps.controller.installer({ downloadProgress, installerLang: deps.language() });
        } catch (caught) {
          // A failed run shows where its download stopped.
          showLatest();
          const error = asInstallError(caught);
          set({ error: deps.translate(failureTextKey(error)), running: false });
          console.error('installer fail', error.toString());
          deps.send('InstallFail', { error: error.message, setp: error.step });
          void deps.sendFailLog();
          return;
        }
        set({ running: false });
        // String() gives the shortest text that reads back as the same number.
        deps.send('InstallSuccess', { eventInfo: String((deps.now() - started) / 1000) });
        onSuccess();
      },
    };
  });
}

/** Percentage for the progress bar: only while downloading, and only once a total is known. */
export function downloadPercentage(step: InstallerStep, progress: ProgressMessage | undefined): number | undefined {
  if (step !== 'download' || progress === undefined || !(progress.total > 0)) return undefined;
  return Math.round((progress.progressTotal / progress.total) * 100);
}

/** The higher of `reached` and the tenth that `progress` shows (none for a message without a total). */
function higherTenth(reached: number | undefined, progress: ProgressMessage): number | undefined {
  const percentage = downloadPercentage('download', progress);
  if (percentage === undefined || !(percentage >= 0 && percentage <= 100)) return reached;
  const tenth = Math.floor(percentage / 10) * 10;
  return reached === undefined ? tenth : Math.max(reached, tenth);
}
