import { describe, expect, it, vi } from 'vitest';
import { deferred } from '../shell/fakeHost';
import { InstallError, type InstallerOptions, type InstallerStep } from './controller';
import {
  createInstallAction,
  downloadPercentage,
  failureTextKey,
  type InstallActionDependencies,
} from './installAction';
import type { ProgressMessage } from './network';

// The page globals that the configuration reads are the host's; none here.
vi.mock('./config', () => ({ pageConfig: { app_name: 'Brindle Tune Forge', update_servers: [] } }));

function message(progressTotal: number, total: number, transferSpeed = 0): ProgressMessage {
  return { progress: 1, progressTotal, total, transferSpeed };
}

function setUp(
  run: (options: InstallerOptions) => Promise<void>,
  times: number[] = [1000, 84500],
  mayStart = () => true,
) {
  const sent: [string, unknown][] = [];
  const frames: (() => void)[] = [];
  const deps: InstallActionDependencies = {
    controller: { installer: run },
    installerPath: () => '/Applications',
    language: () => 'de',
    translate: (key) => `text:${key}`,
    send: (name, extras) => sent.push([name, extras]),
    sendFailLog: vi.fn(() => Promise.resolve()),
    now: vi.fn(() => times.shift() ?? 0),
    mayStart,
    nextFrame: (callback) => frames.push(callback),
  };
  /** Paints one frame: runs the callbacks requested before it. */
  const paint = () => frames.splice(0).forEach((callback) => callback());
  return { action: createInstallAction(deps), deps, sent, frames, paint };
}

describe('failure texts', () => {
  it.each<[InstallerStep, string, string]>([
    ['info', 'fetch info fail code 404', 'hint_error_step_info'],
    ['download', 'error sending request for url (http://x/)', 'hint_error_step_download'],
    ['verify_file', 'File validation failed, data inconsistent', 'hint_error_step_verify_file'],
    ['install', 'Applications: exit status 2', 'hint_error_step_install'],
    ['install', 'No space left on device (os error 28)', 'hint_error_sapce'],
    ['download', 'No space left on device (os error 28)', 'hint_error_sapce'],
    ['clean', 'odd', 'hint_error_step_unkonw'],
    ['none', 'odd', 'hint_error_step_unkonw'],
    ['installed', 'odd', 'hint_error_step_unkonw'],
  ])('step %s with "%s" shows %s', (step, text, key) => {
    expect(failureTextKey(new InstallError(text, step))).toBe(key);
  });
});

describe('a run of the installer', () => {
  it('reports the start and the unrounded seconds to success, then moves on', async () => {
    const onSuccess = vi.fn();
    const run = vi.fn(() => Promise.resolve());
    const { action, sent } = setUp(run);
    await action.getState().install(onSuccess);
    expect(sent).toEqual([
      ['StartInstall', { eventInfo: '/Applications', eventInfo1: 'no' }],
      ['InstallSuccess', { eventInfo: '83.5' }],
    ]);
    expect(run).toHaveBeenCalledWith(expect.objectContaining({ installerLang: 'de' }));
    expect(onSuccess).toHaveBeenCalledOnce();
    expect(action.getState().error).toBeUndefined();
  });

  it('on failure shows the text, reports the message and step, logs and uploads the log once per failure', async () => {
    const failure = new InstallError('File validation failed, data inconsistent', 'verify_file');
    const { action, deps, sent } = setUp(() => Promise.reject(failure));
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const onSuccess = vi.fn();
    await action.getState().install(onSuccess);
    expect(action.getState().error).toBe('text:hint_error_step_verify_file');
    expect(sent[1]).toEqual(['InstallFail', { error: failure.message, setp: 'verify_file' }]);
    expect(logged).toHaveBeenCalledWith(
      'installer fail',
      'InstallError {step: verify_file, message: File validation failed, data inconsistent}',
    );
    expect(deps.sendFailLog).toHaveBeenCalledOnce();
    expect(onSuccess).not.toHaveBeenCalled();
  });

  it('Retry clears the failure and starts over, keeping the last progress until the next message', async () => {
    let attempt = 0;
    const second = deferred<void>();
    const run = (options: InstallerOptions) => {
      attempt += 1;
      if (attempt === 1) {
        options.downloadProgress?.(message(40, 100, 2_150_400));
        return Promise.reject(new InstallError('error sending request for url (http://x/)', 'download'));
      }
      return second.promise;
    };
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { action, sent } = setUp(run, [0, 1, 2, 3]);
    await action.getState().install(() => {});
    expect(action.getState().progress?.transferSpeed).toBe(2_150_400);
    const retry = action.getState().install(() => {});
    expect(action.getState().error).toBeUndefined();
    expect(downloadPercentage('download', action.getState().progress)).toBe(40);
    // The speed is the new run's: nothing has arrived yet.
    expect(action.getState().progress?.transferSpeed).toBe(0);
    second.resolve();
    await retry;
    expect(sent.map(([name]) => name)).toEqual(['StartInstall', 'InstallFail', 'StartInstall', 'InstallSuccess']);
  });
});

describe('progress on screen', () => {
  /** A run held in its download: report() sends a message as the download would; end() lets the run finish. */
  function downloading() {
    const download = deferred<void>();
    let report: (message: ProgressMessage) => void = () => {};
    const setup = setUp((options) => {
      report = options.downloadProgress!;
      return download.promise;
    });
    const run = setup.action.getState().install(() => {});
    return {
      ...setup,
      report: (progress: ProgressMessage) => report(progress),
      end: () => {
        download.resolve();
        return run;
      },
    };
  }

  it('shows the latest message once per frame, and every frame that follows new messages', async () => {
    const { action, frames, paint, report, end } = downloading();
    const shown: (ProgressMessage | undefined)[] = [];
    action.subscribe((state, before) => {
      if (state.progress !== before.progress) shown.push(state.progress);
    });
    for (let done = 1; done <= 30; done += 1) report(message(done, 100, done * 1024));
    expect(frames).toHaveLength(1);
    expect(action.getState().progress).toBeUndefined();
    paint();
    report(message(31, 100, 2048));
    report(message(32, 100, 4096));
    paint();
    paint();
    expect(shown).toEqual([message(30, 100, 30 * 1024), message(32, 100, 4096)]);
    await end();
  });

  it.each([
    ['the last piece of a known length', message(100, 100, 5120)],
    ['a body longer than it declared', message(120, 100, 5120)],
  ])('shows %s at once, without waiting for a frame', async (_case, last) => {
    const { action, paint, report, end } = downloading();
    report(message(50, 100));
    report(last);
    expect(action.getState().progress).toEqual(last);
    expect(downloadPercentage('download', action.getState().progress)).toBeGreaterThanOrEqual(100);
    paint();
    expect(action.getState().progress).toEqual(last);
    await end();
  });

  it('reports each continuation of a download the network broke off, holding the bar at 0 B/s meanwhile', async () => {
    const { action, paint, report, end, sent } = downloading();
    const logged = vi.spyOn(console, 'log').mockImplementation(() => {});
    const cut = (attempt: number, onDisk: number): ProgressMessage => ({
      progress: 0,
      progressTotal: onDisk,
      total: 100,
      transferSpeed: 0,
      continuation: {
        attempt,
        pauseMs: 1000 * attempt,
        error: 'error decoding response body for url (http://x/p.zip)',
      },
    });
    report(message(30, 100, 4096));
    report(cut(1, 30));
    paint();
    expect(downloadPercentage('download', action.getState().progress)).toBe(30);
    expect(action.getState().progress?.transferSpeed).toBe(0);
    report(message(60, 100, 8192));
    report(cut(2, 60));
    report(message(100, 100, 8192));
    await end();

    expect(sent.map(([name, extras]) => (name === 'DownloadContinued' ? [name, extras] : name))).toEqual([
      'StartInstall',
      [
        'DownloadContinued',
        { eventInfo: '1', eventInfo1: '30', eventInfo2: 'error decoding response body for url (http://x/p.zip)' },
      ],
      [
        'DownloadContinued',
        { eventInfo: '2', eventInfo1: '60', eventInfo2: 'error decoding response body for url (http://x/p.zip)' },
      ],
      'InstallSuccess',
    ]);
    expect(logged.mock.calls).toEqual([
      [
        'download continues',
        {
          attempt: 1,
          from: 30,
          total: 100,
          pauseMs: 1000,
          error: 'error decoding response body for url (http://x/p.zip)',
        },
      ],
      [
        'download continues',
        {
          attempt: 2,
          from: 60,
          total: 100,
          pauseMs: 2000,
          error: 'error decoding response body for url (http://x/p.zip)',
        },
      ],
    ]);
  });

  it('waits for a frame when the length is unknown, since no percentage is shown', async () => {
    const { action, paint, report, end } = downloading();
    report(message(100, 0, 3072));
    expect(action.getState().progress).toBeUndefined();
    paint();
    expect(action.getState().progress).toEqual(message(100, 0, 3072));
    await end();
  });
});

describe('the tenth to speak', () => {
  it('is the highest reached by messages of a run: never a kept percentage, not lowered by a download that starts over', async () => {
    const failure = new InstallError('error sending request for url (http://x/)', 'download');
    const reports: ProgressMessage[][] = [
      [message(15, 100), message(42, 100)],
      [message(1, 100), message(38, 100), message(0, 0), message(61, 100)],
    ];
    const tenths: (number | undefined)[] = [];
    let attempt = 0;
    const run = (options: InstallerOptions) => {
      tenths.push(action.getState().reachedTenth);
      for (const progress of reports[attempt] ?? []) {
        options.downloadProgress?.(progress);
        paint();
        tenths.push(action.getState().reachedTenth);
      }
      attempt += 1;
      return Promise.reject(failure);
    };
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { action, paint } = setUp(run, [0, 1, 2, 3]);
    await action.getState().install(() => {});
    await action.getState().install(() => {});
    expect(tenths).toEqual([undefined, 10, 40, 40, 40, 40, 40, 60]);
  });
});

describe('one run at a time', () => {
  it('refuses a second request while a run is under way, without a trace, and takes one after it failed', async () => {
    const first = deferred<void>();
    const run = vi.fn((_options: InstallerOptions) => first.promise);
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { action, sent } = setUp(run, [0, 1, 2, 3]);
    const onSuccess = vi.fn();
    const running = action.getState().install(onSuccess);
    expect(action.getState().running).toBe(true);
    await action.getState().install(onSuccess);
    await action.getState().install(onSuccess);
    expect(run).toHaveBeenCalledOnce();
    expect(sent.map(([name]) => name)).toEqual(['StartInstall']);

    first.reject(new InstallError('File validation failed, data inconsistent', 'verify_file'));
    await running;
    expect(action.getState()).toMatchObject({ running: false, error: 'text:hint_error_step_verify_file' });
    run.mockImplementation(() => Promise.resolve());
    await action.getState().install(onSuccess);
    expect(run).toHaveBeenCalledTimes(2);
    expect(onSuccess).toHaveBeenCalledOnce();
    expect(action.getState().running).toBe(false);
    expect(sent.map(([name]) => name)).toEqual(['StartInstall', 'InstallFail', 'StartInstall', 'InstallSuccess']);
  });

  it('starts nothing and reports nothing while the page may not start a run', async () => {
    let allowed = false;
    const run = vi.fn(() => Promise.resolve());
    const { action, sent } = setUp(run, [0, 1], () => allowed);
    const onSuccess = vi.fn();
    await action.getState().install(onSuccess);
    expect(run).not.toHaveBeenCalled();
    expect(sent).toEqual([]);
    expect(action.getState()).toMatchObject({ running: false, error: undefined });

    allowed = true;
    await action.getState().install(onSuccess);
    expect(run).toHaveBeenCalledOnce();
    expect(onSuccess).toHaveBeenCalledOnce();
  });

  it('keeps a failure shown when a refused request comes', async () => {
    let allowed = true;
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const { action } = setUp(
      () => Promise.reject(new InstallError('x', 'download')),
      [0, 1],
      () => allowed,
    );
    await action.getState().install(() => {});
    allowed = false;
    await action.getState().install(() => {});
    expect(action.getState().error).toBe('text:hint_error_step_download');
  });
});

describe('the progress bar value', () => {
  it.each<[string, InstallerStep, ProgressMessage | undefined, number | undefined]>([
    ['before any message', 'download', undefined, undefined],
    ['half of a known total', 'download', message(50, 100), 50],
    ['rounded', 'download', message(2, 3), 67],
    ['no declared total', 'download', message(50, 0), undefined],
    ['outside the download step', 'verify_file', message(100, 100), undefined],
  ])('%s', (_name, step, progress, expected) => {
    expect(downloadPercentage(step, progress)).toBe(expected);
  });
});
