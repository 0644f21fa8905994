import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type FakeHost, installFakeHost, removeFakeHost } from '../shell/fakeHost';
import {
  cacheFolderName,
  createInstallerController,
  InstallerBaseError,
  InstallerController,
  type InstallerStep,
  InstallError,
  MacInstallerController,
  SERVER_TIME_URL,
} from './controller';
import { downloadWithFallback, requestWithFallback } from './network';

// The build's settings with releaseSigned switched per test: one object that is
// both the mock's buildSettings and the test's switch.
const signing = vi.hoisted(() => ({ releaseSigned: false }));
vi.mock('../buildSettings', async (importOriginal) => {
  const { buildSettings } = await importOriginal<typeof import('../buildSettings')>();
  return { buildSettings: Object.assign(signing, { ...buildSettings, releaseSigned: false }) };
});
const config = vi.hoisted(() => ({
  app_name: 'Brindle Tune Forge',
  update_servers: [] as string[],
}));
vi.mock('./config', () => ({ pageConfig: config }));
vi.mock('./network', () => ({
  requestWithFallback: vi.fn(),
  downloadWithFallback: vi.fn(),
  BOUNDED_REQUEST_MS: 10_000,
  MANIFEST_REQUEST_MS: 30_000,
}));

const SERVER = 'https://update-a.test/tune-forge-update-mac';
const CACHE = '/home/user/.cache/app.test';
const CACHE_FOLDER = `${CACHE}/brindle-tune-forge-installer`;
const DIGEST = `${'q'.repeat(86)}==`;
const NOW = 1_767_225_600_000; // a whole second, as HTTP dates are

const request = vi.mocked(requestWithFallback);
const download = vi.mocked(downloadWithFallback);

/** Native answers by command; a test replaces the ones it needs to fail. */
type Answers = Record<string, (args: Record<string, unknown>) => unknown>;
let answers: Answers;
let host: FakeHost;

function defaultAnswers(): Answers {
  return {
    'path.resolve_directory': () => CACHE,
    'path.join': (args) => (args.paths as string[]).join('/'),
    fs_mkdir: () => null,
    fs_remove: () => null,
    verify_file: () => true,
    verify_release: () => null,
    install_mac: () => '/Applications/Brindle Tune Forge.app',
    mac_open_app: () => null,
  };
}

function manifestReply(text = `version: 1.2.3\npath: pkg/BTF-1.2.3.zip\nsha512: ${DIGEST}\n`): Response {
  const response = new Response(text, { status: 200, statusText: 'OK' });
  Object.defineProperty(response, 'url', { value: `${SERVER}/latest-mac.yml` });
  return response;
}

function dateReply(date: string | undefined): Response {
  return new Response(null, { status: 200, headers: date === undefined ? {} : { date } });
}

function recordSteps(controller: InstallerController): InstallerStep[] {
  const steps: InstallerStep[] = [];
  controller.setOnInstallerStep((step) => steps.push(step));
  return steps;
}

async function caught(promise: Promise<unknown>): Promise<InstallError> {
  const error = await promise.then(
    () => undefined,
    (reason: unknown) => reason,
  );
  expect(error).toBeInstanceOf(InstallError);
  return error as InstallError;
}

beforeEach(() => {
  signing.releaseSigned = false;
  config.update_servers = [SERVER];
  localStorage.clear();
  request.mockReset();
  download.mockReset();
  download.mockResolvedValue(undefined);
  request.mockImplementation(async (url) => (url === SERVER_TIME_URL ? dateReply(undefined) : manifestReply()));
  answers = defaultAnswers();
  host = installFakeHost((cmd, args) => {
    const answer = answers[cmd];
    if (answer === undefined) throw `unexpected command ${cmd}`;
    return answer(args as Record<string, unknown>);
  });
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  removeFakeHost();
});

describe('errors', () => {
  it('InstallError keeps message and step and has its text form', () => {
    const error = new InstallError('File validation failed, data inconsistent', 'verify_file');
    expect(error).toBeInstanceOf(InstallerBaseError);
    expect(error).toBeInstanceOf(Error);
    expect(error.step).toBe('verify_file');
    expect(error.message).toBe('File validation failed, data inconsistent');
    expect(String(error)).toBe('InstallError {step: verify_file, message: File validation failed, data inconsistent}');
  });

  it.each([
    { message: 'No space left on device (os error 28)', kind: 'space' },
    { message: 'write failed: No space left on device (os error 28) while saving', kind: 'space' },
    { message: 'Permission denied (os error 13)', kind: undefined },
    { message: 'os error 28', kind: undefined },
  ])('classifies "$message" as $kind', ({ message, kind }) => {
    expect(new InstallerBaseError(message).getSystemError()).toBe(kind);
  });
});

describe('cacheFolderName', () => {
  it.each([
    ['Brindle Tune Forge', 'brindle-tune-forge-installer'],
    ['Brindle  \t Tune', 'brindle-tune-installer'],
    ['Solo', 'solo-installer'],
  ])('%j → %j', (name, expected) => {
    expect(cacheFolderName(name)).toBe(expected);
  });
});

describe('server time', () => {
  beforeEach(() => {
    vi.spyOn(Date, 'now').mockReturnValue(NOW);
  });

  it.each([
    { name: 'a clock 5 s ahead', date: new Date(NOW + 5000).toUTCString(), offset: 0 },
    { name: 'a clock 7 s ahead', date: new Date(NOW + 7000).toUTCString(), offset: 7000 },
    { name: 'a clock 7 s behind', date: new Date(NOW - 7000).toUTCString(), offset: -7000 },
    { name: 'a clock exactly 6 s ahead', date: new Date(NOW + 6000).toUTCString(), offset: 0 },
    { name: 'no date header', date: undefined, offset: 0 },
    { name: 'an unparseable date', date: 'yesterday-ish', offset: 0 },
  ])('$name gives an offset of $offset ms', async ({ date, offset }) => {
    request.mockResolvedValue(dateReply(date));
    const controller = new InstallerController();
    await controller.fetchServerTime();
    expect(request).toHaveBeenCalledWith(SERVER_TIME_URL, { method: 'OPTIONS', timeout: 10_000 });
    expect(controller.safeDate).toBe(NOW + offset);
  });

  it('logs and ignores a failed request', async () => {
    request.mockRejectedValue('error sending request for url (x)');
    const controller = new InstallerController();
    await expect(controller.fetchServerTime()).resolves.toBeUndefined();
    expect(controller.safeDate).toBe(NOW);
    expect(console.warn).toHaveBeenCalledWith('fetch server time', 'error sending request for url (x)');
  });
});

describe('init', () => {
  it('measures the clock, reads the manifest, then reports itself initialised', async () => {
    const controller = new InstallerController();
    const seen: unknown[] = [];
    controller.setOnInited(() => seen.push({ inited: controller.inited, info: controller.info }));
    await controller.init();
    expect(request.mock.calls.map(([url]) => url)).toEqual([SERVER_TIME_URL, `${SERVER}/latest-mac.yml`]);
    expect(seen).toEqual([{ inited: false, info: { version: '1.2.3', path: 'pkg/BTF-1.2.3.zip', sha512: DIGEST } }]);
    expect(controller.inited).toBe(true);
  });

  it('logs and ignores a failed manifest fetch', async () => {
    request.mockImplementation(async (url) => {
      if (url === SERVER_TIME_URL) return dateReply(undefined);
      throw new Error('unreachable');
    });
    const controller = new InstallerController();
    const inited = vi.fn();
    controller.setOnInited(inited);
    await expect(controller.init()).resolves.toBeUndefined();
    expect(console.warn).toHaveBeenCalledWith('init fetchInfo ', new Error('unreachable'));
    expect(controller.info).toBeUndefined();
    expect(inited).toHaveBeenCalledOnce();
    expect(controller.inited).toBe(true);
  });

  it('keeps only the last callback and calls a late one at once', async () => {
    const controller = new InstallerController();
    const replaced = vi.fn();
    const kept = vi.fn();
    controller.setOnInited(replaced);
    controller.setOnInited(kept);
    await controller.init();
    expect(replaced).not.toHaveBeenCalled();
    expect(kept).toHaveBeenCalledOnce();
    const late = vi.fn();
    controller.setOnInited(late);
    expect(late).toHaveBeenCalledOnce();
  });

  it('does not reject when the callback throws', async () => {
    const controller = new InstallerController();
    controller.setOnInited(() => {
      throw new Error('screen broke');
    });
    await expect(controller.init()).resolves.toBeUndefined();
    expect(controller.inited).toBe(true);
  });
});

describe('installer on macOS', () => {
  it('runs every step in order with the exact native arguments', async () => {
    const controller = new MacInstallerController();
    const steps = recordSteps(controller);
    const progress = vi.fn();
    await controller.installer({ downloadProgress: progress, installerLang: 'de' });

    expect(steps).toEqual(['info', 'download', 'verify_file', 'install', 'clean', 'installed']);
    expect(controller.step).toBe('installed');
    const output = `${CACHE_FOLDER}/installer-1.2.3.zip`;
    expect(download).toHaveBeenCalledOnce();
    const [url, filePath, options] = download.mock.calls[0]!;
    expect([url, filePath]).toEqual([`${SERVER}/pkg/BTF-1.2.3.zip`, output]);
    expect(options.progressHandler).toBe(progress);
    expect(options.headers).toEqual(new Map([['User-Agent', navigator.userAgent]]));
    expect(host.calls.filter(({ cmd }) => !cmd.startsWith('path.'))).toEqual([
      { cmd: 'fs_mkdir', args: { path: CACHE_FOLDER, recursive: true } },
      { cmd: 'verify_file', args: { filepath: output, sha512: DIGEST } },
      { cmd: 'install_mac', args: { zipPath: output } },
      { cmd: 'fs_remove', args: { dir: CACHE_FOLDER } },
    ]);
    expect(host.callsTo('path.resolve_directory')[0]?.args).toEqual({ directory: 'AppCache' });
  });

  it('asks every package download to continue a partial package, the first of a page too', async () => {
    const controller = new MacInstallerController();
    download.mockRejectedValueOnce('error decoding response body for url (x)');
    await caught(controller.installer());
    await controller.installer();
    expect(download.mock.calls.map((call) => call[2].resume)).toEqual([true, true]);
  });

  it('announces each step before its work starts', async () => {
    const controller = new MacInstallerController();
    const order: string[] = [];
    controller.setOnInstallerStep((step) => order.push(`step ${step}`));
    request.mockImplementation(async () => {
      order.push('manifest request');
      return manifestReply();
    });
    download.mockImplementation(async () => {
      order.push('download');
    });
    await controller.installer();
    expect(order.slice(0, 4)).toEqual(['step info', 'manifest request', 'step download', 'download']);
  });

  it('uses a held manifest without fetching it again', async () => {
    const controller = new MacInstallerController();
    await controller.fetchInfo();
    request.mockClear();
    await controller.installer();
    expect(request).not.toHaveBeenCalled();
    expect(controller.step).toBe('installed');
  });

  it.each([
    {
      step: 'info',
      breakIt: () => request.mockRejectedValue(new Error('all servers down')),
      message: 'all servers down',
    },
    {
      step: 'download',
      breakIt: () => download.mockRejectedValue('No space left on device (os error 28)'),
      message: 'No space left on device (os error 28)',
    },
    {
      step: 'download',
      breakIt: () =>
        (answers.fs_mkdir = () => {
          throw 'Permission denied (os error 13)';
        }),
      message: 'Permission denied (os error 13)',
    },
    {
      step: 'verify_file',
      breakIt: () => (answers.verify_file = () => false),
      message: 'File validation failed, data inconsistent',
    },
    {
      step: 'install',
      breakIt: () =>
        (answers.install_mac = () => {
          throw '7z exited with status 2';
        }),
      message: '7z exited with status 2',
    },
  ])('a failure in step $step: $message', async ({ step, breakIt, message }) => {
    breakIt();
    const controller = new MacInstallerController();
    const steps = recordSteps(controller);
    const error = await caught(controller.installer());
    expect(error.step).toBe(step);
    expect(error.message).toBe(message);
    expect(steps.at(-1)).toBe('none');
    expect(steps.at(-2)).toBe(step);
    expect(controller.step).toBe('none');
  });

  it('classifies a full disk during the download as "space"', async () => {
    download.mockRejectedValue('No space left on device (os error 28)');
    const error = await caught(new MacInstallerController().installer());
    expect([error.step, error.getSystemError()]).toEqual(['download', 'space']);
  });

  it('finishes when the cache cannot be removed', async () => {
    answers.fs_remove = () => {
      throw 'Resource busy (os error 16)';
    };
    const controller = new MacInstallerController();
    await controller.installer();
    expect(controller.step).toBe('installed');
    expect(console.warn).toHaveBeenCalledWith('clean cache', 'Resource busy (os error 16)');
  });

  it('fetches in step "info" what init could not', async () => {
    const controller = new MacInstallerController();
    request.mockRejectedValue(new Error('offline'));
    await controller.init();
    const first = await caught(controller.installer());
    expect(first.step).toBe('info');

    request.mockReset();
    request.mockResolvedValue(manifestReply());
    await controller.installer();
    expect(request).toHaveBeenCalledOnce();
    expect(controller.step).toBe('installed');
  });

  // The server may have been mended between the runs: each case fails a run,
  // the server then serves a good manifest, and the Retry must finish with it.
  it.each([
    {
      fault: 'a digest that does not match',
      served: `version: 1.2.3\npath: pkg/BTF-1.2.3.zip\nsha512: wrong\n`,
      step: 'verify_file',
      breakRun: () => (answers.verify_file = (args) => args.sha512 === DIGEST),
    },
    { fault: 'an unsafe version', served: `version: ../x\npath: a.zip\nsha512: ${DIGEST}\n`, step: 'info' },
    { fault: 'text that is no manifest', served: '- a list\n', step: 'info' },
    {
      fault: 'a package the server lacks',
      served: `version: 1.2.3\npath: missing.zip\nsha512: ${DIGEST}\n`,
      step: 'download',
      breakRun: () => download.mockRejectedValueOnce('request failed with status code 404: not found'),
    },
  ])('after a failure caused by $fault, Retry reads the manifest again', async ({ served, step, breakRun }) => {
    const controller = new MacInstallerController();
    request.mockResolvedValue(manifestReply(served));
    await controller.init();
    breakRun?.();
    expect((await caught(controller.installer())).step).toBe(step);

    request.mockResolvedValue(manifestReply());
    const fetchesBefore = request.mock.calls.length;
    await controller.installer();
    expect(request.mock.calls.length - fetchesBefore).toBe(1);
    expect(controller.step).toBe('installed');
    expect(host.callsTo('verify_file').at(-1)?.args).toEqual({
      filepath: `${CACHE_FOLDER}/installer-1.2.3.zip`,
      sha512: DIGEST,
    });
  });

  it('keeps the manifest for a Retry after a failure in step "install"', async () => {
    const controller = new MacInstallerController();
    await controller.init();
    answers.install_mac = () => {
      throw '7z exited with status 2';
    };
    expect((await caught(controller.installer())).step).toBe('install');
    answers.install_mac = () => '/Applications/Brindle Tune Forge.app';
    request.mockClear();
    await controller.installer();
    expect(request).not.toHaveBeenCalled();
  });

  it.each(['../../Library/LaunchAgents/evil', '..', '1.0/../../../x', '/etc/passwd', 'a\\..\\b', '1.0\u0000.zip'])(
    'refuses the server-given version %j in step "info"',
    async (version) => {
      request.mockResolvedValue(manifestReply(`version: ${JSON.stringify(version)}\npath: a.zip\nsha512: ${DIGEST}\n`));
      const error = await caught(new MacInstallerController().installer());
      expect(error.step).toBe('info');
      expect(error.message).toMatch(/unsafe version/);
      expect(download).not.toHaveBeenCalled();
    },
  );

  it.each([
    { name: 'no path', text: `version: 1.2.3\nsha512: ${DIGEST}\n`, message: /no package path/ },
    { name: 'no digest', text: 'version: 1.2.3\npath: a.zip\n', message: /no sha512/ },
    { name: 'no version', text: `path: a.zip\nsha512: ${DIGEST}\n`, message: /no version/ },
  ])('fails step "info" for a manifest with $name', async ({ text, message }) => {
    request.mockResolvedValue(manifestReply(text));
    const error = await caught(new MacInstallerController().installer());
    expect(error.step).toBe('info');
    expect(error.message).toMatch(message);
    expect(download).not.toHaveBeenCalled();
  });

  it('downloads an absolute package address once, without the servers', async () => {
    request.mockResolvedValue(manifestReply(`version: 1.2.3\npath: https://cdn.test/BTF.zip\nsha512: ${DIGEST}\n`));
    download.mockRejectedValue('error sending request for url (https://cdn.test/BTF.zip)');
    config.update_servers = [SERVER, 'https://update-b.test'];
    const error = await caught(new MacInstallerController().installer());
    expect(error.step).toBe('download');
    expect(download.mock.calls.map(([url]) => url)).toEqual(['https://cdn.test/BTF.zip']);
  });
});

describe('installer on macOS with release keys', () => {
  const SIGNATURE = `${'s'.repeat(86)}==`;
  const FORGED_DIGEST = `${'f'.repeat(86)}==`;
  const manifestText = (fields: Record<string, string>) =>
    Object.entries(fields)
      .map(([key, value]) => `${key}: ${value}\n`)
      .join('');
  // An expiry in YAML's timestamp form, which the host must see as written.
  const EXPIRES = '2027-01-31T12:00:00Z';
  const signedManifest = manifestText({
    version: '1.2.3',
    path: 'pkg/BTF-1.2.3.zip',
    sha512: DIGEST,
    expires: EXPIRES,
    signature: SIGNATURE,
  });
  const nativeCalls = () => host.calls.map(({ cmd }) => cmd).filter((cmd) => !cmd.startsWith('path.'));

  beforeEach(() => {
    signing.releaseSigned = true;
    request.mockImplementation(async (url) =>
      url === SERVER_TIME_URL ? dateReply(undefined) : manifestReply(signedManifest),
    );
  });

  it('has the host check the signature before anything is downloaded', async () => {
    const controller = new MacInstallerController();
    const steps = recordSteps(controller);
    await controller.installer();
    expect(steps).toEqual(['info', 'download', 'verify_file', 'install', 'clean', 'installed']);
    expect(nativeCalls()).toEqual(['verify_release', 'fs_mkdir', 'verify_file', 'install_mac', 'fs_remove']);
    expect(host.callsTo('verify_release')[0]?.args).toEqual({
      version: '1.2.3',
      sha512: DIGEST,
      signature: SIGNATURE,
      expires: EXPIRES,
    });
  });

  it.each([
    [
      'a forged or wrongly signed release',
      SIGNATURE,
      'The release signature does not match this release or any release key',
    ],
    ['an unsigned release', undefined, 'The release is not signed'],
  ])(
    'fails %s in step "verify_file" with the host\'s reason, fetching and unpacking nothing',
    async (_, signature, reason) => {
      const fields = {
        version: '1.2.3',
        path: 'pkg/BTF-1.2.3.zip',
        sha512: DIGEST,
        ...(signature ? { signature } : {}),
      };
      request.mockResolvedValue(manifestReply(manifestText(fields)));
      answers.verify_release = () => {
        throw reason;
      };
      const controller = new MacInstallerController();
      const steps = recordSteps(controller);
      const error = await caught(controller.installer());
      expect([error.step, error.message]).toEqual(['verify_file', reason]);
      expect(steps).toEqual(['info', 'verify_file', 'none']);
      expect(download).not.toHaveBeenCalled();
      expect(nativeCalls()).toEqual(['verify_release']);
      expect(host.callsTo('verify_release')[0]?.args).toEqual({
        version: '1.2.3',
        sha512: DIGEST,
        signature: signature ?? null,
        expires: null,
      });
    },
  );

  it('refuses a signature given as a one-item list as a malformed manifest, before the host sees it', async () => {
    request.mockResolvedValue(
      manifestReply(
        `${manifestText({ version: '1.2.3', path: 'pkg/BTF-1.2.3.zip', sha512: DIGEST })}signature:\n  - ${SIGNATURE}\n`,
      ),
    );
    const error = await caught(new MacInstallerController().installer());
    expect([error.step, error.message]).toEqual([
      'info',
      'latest-mac.yml is malformed: "signature" is a list, not text',
    ]);
    expect(nativeCalls()).toEqual([]);
  });

  it('verifies the signed release, whatever manifest is fetched while its package downloads', async () => {
    const controller = new MacInstallerController();
    // Another reader of the manifest (analytics, page start) gets a forged one
    // after the signature was checked and before the download reads it.
    answers.fs_mkdir = async () => {
      request.mockResolvedValue(
        manifestReply(manifestText({ version: '1.2.3', path: 'pkg/BTF-1.2.3.zip', sha512: FORGED_DIGEST })),
      );
      await controller.fetchInfo();
      return null;
    };
    await controller.installer();
    expect(controller.info?.sha512).toBe(FORGED_DIGEST);
    expect(host.callsTo('verify_file').map(({ args }) => args)).toEqual([
      { filepath: `${CACHE_FOLDER}/installer-1.2.3.zip`, sha512: DIGEST },
    ]);
  });
});

describe('open on macOS', () => {
  it.each([
    {
      name: 'the installed path',
      installed: '/Users/me/Applications/Brindle Tune Forge.app',
      expected: '/Users/me/Applications/Brindle Tune Forge.app',
    },
    {
      name: 'the default path when install answered empty',
      installed: '',
      expected: '/Applications/Brindle Tune Forge.app',
    },
  ])('starts $name', async ({ installed, expected }) => {
    answers.install_mac = () => installed;
    const controller = new MacInstallerController();
    await controller.installer({ installerLang: 'ja' });
    await controller.open();
    expect(host.callsTo('mac_open_app').map(({ args }) => args)).toEqual([{ path: expected, lang: 'ja' }]);
  });

  it('starts the default path before any installation', async () => {
    await new MacInstallerController().open();
    expect(host.callsTo('mac_open_app')[0]?.args).toEqual({ path: '/Applications/Brindle Tune Forge.app', lang: 'en' });
  });

  it('keeps the previous language when a run gives none', async () => {
    const controller = new MacInstallerController();
    download.mockRejectedValueOnce('boom');
    await caught(controller.installer({ installerLang: 'fr' }));
    await controller.installer({ installerLang: '' });
    await controller.open();
    expect(host.callsTo('mac_open_app')[0]?.args).toMatchObject({ lang: 'fr' });
  });

  it('passes a launch failure to the caller', async () => {
    answers.mac_open_app = () => {
      throw 'No such file or directory (os error 2)';
    };
    await expect(new MacInstallerController().open()).rejects.toBe('No such file or directory (os error 2)');
  });

  it('has "/Applications" as its installation folder', () => {
    expect(new MacInstallerController().defaultInstallerPath).toBe('/Applications');
  });
});

describe('platform choice', () => {
  it('builds the macOS controller for "mac"', () => {
    expect(createInstallerController('mac')).toBeInstanceOf(MacInstallerController);
  });

  it.each(['windows', undefined])('refuses to install on %j, failing step "download"', async (os) => {
    const controller = createInstallerController(os);
    expect(controller).not.toBeInstanceOf(MacInstallerController);
    const error = await caught(controller.installer());
    expect(error.step).toBe('download');
    expect(error.message).toBe(`installing is not supported on the platform "${String(os)}"`);
    expect(download).not.toHaveBeenCalled();
  });
});
