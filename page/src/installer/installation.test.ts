// A whole installation through the page's real controller, manifest and
// network code, against the local update server (tools/update-server.mjs)
// serving a release built with 7z. The native side is a recording stand-in
// that does the real work in Node where it matters: HTTP, the download with
// its progress messages, the digest check and the cache folder.
import { createHash } from 'node:crypto';
import { createWriteStream } from 'node:fs';
import { access, mkdir, mkdtemp, readFile, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  makeRelease,
  type Release,
  type RunningUpdateServer,
  startUpdateServer,
} from '../../../tools/update-server.mjs';
import { type FakeHost, installFakeHost, removeFakeHost } from '../shell/fakeHost';

const hoisted = vi.hoisted(() => {
  // config.ts reads the host's chooser and the controller module the host's
  // operating system name while they load, before any test runs.
  window.byOs = <T>(_win: T, mac: T): T => mac;
  window.os = 'mac';
  // The configured server list, changed by the fail-over case.
  return { updateServers: [] as string[] };
});
vi.mock('./config', async (importOriginal) => {
  const original = await importOriginal<typeof import('./config')>();
  return {
    pageConfig: {
      ...original.pageConfig,
      get update_servers() {
        return hoisted.updateServers;
      },
    },
  };
});

const { createInstallerController, installerController, InstallError, MacInstallerController } =
  await import('./controller');
type InstallerController = import('./controller').InstallerController;
type InstallerStep = import('./controller').InstallerStep;
type ProgressMessage = import('./network').ProgressMessage;

const VERSION = '2.4.1';
const CACHE_FOLDER_NAME = 'brindle-tune-forge-installer';
const INSTALLED_APP = '/Applications/Brindle Tune Forge.app';

let workDir: string;
let releaseRoot: string;
let release: Release;
let packageBytes: Buffer;
let server: RunningUpdateServer;
let emptyServer: RunningUpdateServer;

// Per test
let appCache: string;
let host: FakeHost;
let events: { name: string; fields: Record<string, unknown> }[];
let installedZips: { zipPath: string; sha512: string }[];

function sha512Of(bytes: Buffer): string {
  return createHash('sha512').update(bytes).digest('base64');
}

async function exists(path: string): Promise<boolean> {
  return access(path).then(
    () => true,
    () => false,
  );
}

/** A 127.0.0.1 port nothing listens on: taken from the system, then let go. */
async function deadPort(): Promise<number> {
  const probe = createServer();
  await new Promise<void>((done) => probe.listen(0, '127.0.0.1', done));
  const address = probe.address();
  if (address === null || typeof address === 'string') throw new Error('no port');
  await new Promise<void>((done) => probe.close(() => done()));
  return address.port;
}

/** The host words every failure to reach a server this way. */
function sendFailure(url: string, error: unknown): string {
  return `error sending request for url (${url}): ${error instanceof Error ? error.message : String(error)}`;
}

type Args = Record<string, unknown>;

async function httpFetch(args: Args) {
  const url = String(args.url);
  const method = String(args.method);
  let response: Response;
  try {
    response = await fetch(url, {
      method,
      headers: args.headers as [string, string][],
      body: typeof args.body === 'string' ? args.body : undefined,
    });
  } catch (error) {
    throw sendFailure(url, error);
  }
  const body = Buffer.from(await response.arrayBuffer());
  return {
    status: response.status,
    statusText: response.statusText,
    url: response.url,
    headers: [...response.headers.entries()],
    bodyBase64: body.toString('base64'),
  };
}

async function nativeDownload(args: Args): Promise<null> {
  const url = String(args.url);
  const filePath = String(args.filePath);
  const channelId = (args.onProgress as { __channel: number }).__channel;
  const body = typeof args.body === 'string' ? args.body : undefined;
  let response: Response;
  try {
    response = await fetch(url, {
      method: body === undefined ? 'GET' : 'POST',
      headers: args.headers as Record<string, string>,
      body,
    });
  } catch (error) {
    throw sendFailure(url, error);
  }
  if (!response.ok || response.body === null) {
    throw `download failed: ${url} answered ${response.status} ${response.statusText}`;
  }
  const total = Number(response.headers.get('content-length') ?? 0);
  const started = performance.now();
  const file = createWriteStream(filePath);
  let progressTotal = 0;
  const reader = response.body.getReader();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      await new Promise<void>((written, failed) => file.write(value, (error) => (error ? failed(error) : written())));
      progressTotal += value.byteLength;
      const seconds = (performance.now() - started) / 1000;
      const message: ProgressMessage = {
        progress: value.byteLength,
        progressTotal,
        total,
        transferSpeed: seconds > 0 ? Math.round(progressTotal / seconds) : 0,
      };
      window.__shellBridge.deliver(JSON.stringify([[channelId, JSON.stringify(message)]]));
    }
  } finally {
    await new Promise<void>((closed) => file.end(() => closed()));
  }
  return null;
}

function answer(cmd: string, args: Args): unknown {
  switch (cmd) {
    case 'http.fetch':
      return httpFetch(args);
    case 'download':
      return nativeDownload(args);
    case 'verify_file':
      return readFile(String(args.filepath)).then((bytes) => sha512Of(bytes) === args.sha512);
    case 'install_mac':
      return readFile(String(args.zipPath)).then((bytes) => {
        installedZips.push({ zipPath: String(args.zipPath), sha512: sha512Of(bytes) });
        return INSTALLED_APP;
      });
    case 'path.resolve_directory':
      if (args.directory !== 'AppCache') throw `unexpected directory ${String(args.directory)}`;
      return appCache;
    case 'path.join':
      return join(...(args.paths as string[]));
    case 'fs_mkdir':
      return mkdir(String(args.path), { recursive: args.recursive === true }).then(() => null);
    case 'fs_remove':
      return rm(String(args.dir), { recursive: true, force: true }).then(() => null);
    case 'fs_exists':
      return exists(String(args.path));
    case 'get_system_proxy':
      return null;
    default:
      throw `command ${cmd} not found`;
  }
}

function recordSteps(controller: InstallerController): InstallerStep[] {
  const steps: InstallerStep[] = [];
  controller.setOnInstallerStep((step) => steps.push(step));
  return steps;
}

const cmds = () => host.calls.map((call) => call.cmd);

const expectedCommands = [
  'http.fetch',
  'path.resolve_directory',
  'path.join',
  'fs_mkdir',
  'path.join',
  'download',
  'verify_file',
  'install_mac',
  'path.resolve_directory',
  'path.join',
  'fs_remove',
];

beforeAll(async () => {
  workDir = await mkdtemp(join(tmpdir(), 'installation-test-'));
  releaseRoot = join(workDir, 'release');
  release = await makeRelease(releaseRoot, VERSION);
  packageBytes = await readFile(join(releaseRoot, release.path));
  server = await startUpdateServer({ root: releaseRoot, port: 0 });
  const emptyRoot = join(workDir, 'empty');
  await mkdir(emptyRoot);
  emptyServer = await startUpdateServer({ root: emptyRoot, port: 0 });
}, 60_000);

afterAll(async () => {
  await server?.close();
  await emptyServer?.close();
  if (workDir !== undefined) await rm(workDir, { recursive: true, force: true });
});

beforeEach(async () => {
  localStorage.clear();
  hoisted.updateServers = [];
  appCache = await mkdtemp(join(workDir, 'app-cache-'));
  events = [];
  installedZips = [];
  window.sendParse = (name, fields) => {
    events.push({ name, fields: fields ?? {} });
  };
  host = installFakeHost((cmd, args) => answer(cmd, (args ?? {}) as Args));
  vi.spyOn(console, 'info').mockImplementation(() => {});
  vi.spyOn(console, 'log').mockImplementation(() => {});
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});

afterEach(() => {
  removeFakeHost();
  delete window.sendParse;
});

describe('a whole installation against the local update server', () => {
  it('the release under test is a real package named by its manifest', () => {
    expect(release.version).toBe(VERSION);
    expect(packageBytes.subarray(0, 2).toString('latin1')).toBe('PK');
    expect(sha512Of(packageBytes)).toBe(release.sha512);
  });

  it('runs every step through the hidden test mode and leaves no cache behind', async () => {
    localStorage.setItem('debug_test', 'true');
    localStorage.setItem('debug_server_url', server.url);
    const controller = installerController;
    expect(controller).toBeInstanceOf(MacInstallerController);
    const steps = recordSteps(controller);
    const progress: ProgressMessage[] = [];
    const cacheFolder = join(appCache, CACHE_FOLDER_NAME);
    const zipPath = join(cacheFolder, `installer-${VERSION}.zip`);

    await controller.installer({ downloadProgress: (message) => progress.push(message) });

    expect(steps).toEqual(['info', 'download', 'verify_file', 'install', 'clean', 'installed']);
    expect(controller.step).toBe('installed');
    expect(controller.info).toMatchObject({ version: VERSION, path: release.path, sha512: release.sha512 });
    expect(cmds()).toEqual(expectedCommands);

    // The manifest came from the test server, asked with a GET.
    const manifestCall = host.callsTo('http.fetch')[0]?.args as Args;
    expect(manifestCall).toMatchObject({ method: 'GET', url: `${server.url}/latest-mac.yml`, proxy: null });

    // The package went from the test server into the cache folder, byte for byte.
    const downloadCall = host.callsTo('download')[0]?.args as Args;
    expect(downloadCall).toMatchObject({ url: `${server.url}/${release.path}`, filePath: zipPath });
    expect(downloadCall.headers).toEqual({ 'User-Agent': navigator.userAgent });
    expect(host.callsTo('fs_mkdir')[0]?.args).toEqual({ path: cacheFolder, recursive: true });

    // The check compared the file with the manifest's digest, and it held.
    expect(host.callsTo('verify_file')[0]?.args).toEqual({ filepath: zipPath, sha512: release.sha512 });

    // The installation got the cache folder's package, which was the released one.
    expect(installedZips).toEqual([{ zipPath, sha512: release.sha512 }]);

    // Progress reached the handler and adds up to the package.
    expect(progress.length).toBeGreaterThan(0);
    expect(progress.reduce((sum, message) => sum + message.progress, 0)).toBe(packageBytes.length);
    const last = progress[progress.length - 1];
    expect(last).toMatchObject({ progressTotal: packageBytes.length, total: packageBytes.length });
    for (let i = 1; i < progress.length; i++) {
      expect(progress[i]!.progressTotal).toBeGreaterThan(progress[i - 1]!.progressTotal);
    }

    // Clean removed the whole cache folder, and nothing else.
    expect(host.callsTo('fs_remove')[0]?.args).toEqual({ dir: cacheFolder });
    expect(await exists(cacheFolder)).toBe(false);
    expect(await exists(appCache)).toBe(true);

    // One server that worked: nothing to report.
    expect(events).toEqual([]);
  });

  it.each([
    {
      name: 'a dead port',
      first: async () => `http://127.0.0.1:${await deadPort()}/tune-forge-update-mac`,
      infoFailure: 'error sending request for url',
    },
    {
      name: 'a server without the release',
      first: async () => emptyServer.url,
      infoFailure: 'fetch info fail code 404',
    },
  ])('falls over from $name to the working server', async ({ first, infoFailure }) => {
    const firstUrl = await first();
    hoisted.updateServers = [firstUrl, server.url];
    const controller = createInstallerController('mac');
    const steps = recordSteps(controller);
    const zipPath = join(appCache, CACHE_FOLDER_NAME, `installer-${VERSION}.zip`);

    await controller.installer();

    expect(steps).toEqual(['info', 'download', 'verify_file', 'install', 'clean', 'installed']);
    expect(installedZips).toEqual([{ zipPath, sha512: release.sha512 }]);
    expect(await exists(join(appCache, CACHE_FOLDER_NAME))).toBe(false);

    // Both the manifest and the package were asked of the first server, then of the second.
    const fetchedUrls = host.callsTo('http.fetch').map((call) => (call.args as Args).url);
    expect(fetchedUrls[0]).toBe(`${firstUrl}/latest-mac.yml`);
    expect(fetchedUrls[fetchedUrls.length - 1]).toBe(`${server.url}/latest-mac.yml`);
    const downloadUrls = host.callsTo('download').map((call) => (call.args as Args).url);
    expect(downloadUrls[0]).toBe(`${firstUrl}/${release.path}`);
    expect(downloadUrls[downloadUrls.length - 1]).toBe(`${server.url}/${release.path}`);

    // Per operation: exactly one failure on the first server, then one success on the spare.
    for (const operation of ['fetch_info', 'download_zip']) {
      const reported = events.filter((event) => event.fields.eventInfo1 === operation);
      expect(reported.map((event) => event.name)).toEqual(['ServerRequestFailed', 'UseSpareServerRequestSuccess']);
      expect(reported[0]?.fields).toMatchObject({ eventInfo: firstUrl });
      expect(String(reported[0]?.fields.eventInfo2)).not.toBe('');
      expect(reported[1]?.fields).toEqual({ eventInfo: server.url, eventInfo1: operation });
    }
    expect(String(events.find((event) => event.fields.eventInfo1 === 'fetch_info')?.fields.eventInfo2)).toContain(
      infoFailure,
    );
    expect(events).toHaveLength(4);
  });

  it('stops at the digest check when the manifest names a different package', async () => {
    const badRoot = join(workDir, 'bad-release');
    const bad = await makeRelease(badRoot, VERSION);
    const wrongDigest = sha512Of(Buffer.from('not the package'));
    await writeFile(
      join(badRoot, 'latest-mac.yml'),
      `version: '${bad.version}'\npath: '${bad.path}'\nsha512: '${wrongDigest}'\n`,
    );
    const badServer = await startUpdateServer({ root: badRoot, port: 0 });
    try {
      localStorage.setItem('debug_test', 'true');
      localStorage.setItem('debug_server_url', badServer.url);
      const controller = createInstallerController('mac');
      const steps = recordSteps(controller);
      const zipPath = join(appCache, CACHE_FOLDER_NAME, `installer-${VERSION}.zip`);

      const error = await controller.installer().then(
        () => undefined,
        (reason: unknown) => reason,
      );

      expect(error).toBeInstanceOf(InstallError);
      expect((error as InstanceType<typeof InstallError>).step).toBe('verify_file');
      expect((error as Error).message).toBe('File validation failed, data inconsistent');
      expect(steps).toEqual(['info', 'download', 'verify_file', 'none']);
      expect(controller.step).toBe('none');
      // The package that failed goes with its cache folder, so that a Retry cannot continue it.
      expect(cmds()).toEqual([
        ...expectedCommands.slice(0, expectedCommands.indexOf('verify_file') + 1),
        'path.resolve_directory',
        'path.join',
        'fs_remove',
      ]);
      expect(host.callsTo('verify_file')[0]?.args).toEqual({ filepath: zipPath, sha512: wrongDigest });
      expect(await exists(join(appCache, CACHE_FOLDER_NAME))).toBe(false);
      expect(installedZips).toEqual([]);
    } finally {
      await badServer.close();
    }
  });
});
