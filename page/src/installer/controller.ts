import { buildSettings } from '../buildSettings';
import { invoke } from '../shell/bridge';
import { appCacheDir, join } from '../shell/path';
import { pageConfig } from './config';
import {
  fetchManifest,
  fetchPackage,
  queueServerUrls,
  type Release,
  releaseOf,
  type ReleaseManifest,
  type ServerOperation,
  serverUrls,
} from './manifest';
import { errorText } from './errorText';
import { BOUNDED_REQUEST_MS, downloadWithFallback, type ProgressMessage, requestWithFallback } from './network';

export type InstallerStep = 'none' | 'info' | 'download' | 'verify_file' | 'install' | 'clean' | 'installed';

export type SystemErrorKind = 'space';

/** A public site outside the product's own servers, only asked for its clock. */
export const SERVER_TIME_URL = buildSettings.timeServer;

/** Differences up to this many milliseconds are taken as clock noise, not corrected. */
const SERVER_TIME_TOLERANCE_MS = 6000;

export class InstallerBaseError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'InstallerBaseError';
  }

  /** The kind of operating-system trouble behind the message, so screens can name it. */
  getSystemError(): SystemErrorKind | undefined {
    // The native host words a full disk as the system's text plus "(os error 28)".
    return this.message.includes('(os error 28)') ? 'space' : undefined;
  }
}

export class InstallError extends InstallerBaseError {
  readonly step: InstallerStep;

  constructor(message: string, step: InstallerStep) {
    super(message);
    this.name = 'InstallError';
    this.step = step;
  }

  override toString(): string {
    return `InstallError {step: ${this.step}, message: ${this.message}}`;
  }
}

export interface DownloadResult {
  output: string;
  sha512: string;
}

export interface InstallerOptions {
  downloadProgress?: (message: ProgressMessage) => void;
  installerLang?: string;
}

/**
 * Failures in these steps may come from the manifest (a wrong digest, an
 * unusable field, a package it names wrongly): the next run reads it again,
 * so that a server mended meanwhile is seen.
 */
const MANIFEST_STEPS: ReadonlySet<InstallerStep> = new Set(['info', 'download', 'verify_file']);

/** "Brindle Tune Forge" → "brindle-tune-forge-installer". */
export function cacheFolderName(appName: string): string {
  return `${appName.replace(/\s+/g, '-')}-installer`.toLowerCase();
}

/**
 * The platform-neutral part of the installer: step bookkeeping, server time,
 * the manifest and the order of the installation steps. The platform's
 * download, installation and launch come from a subclass.
 */
export class InstallerController {
  private _info: ReleaseManifest | undefined;
  private _step: InstallerStep = 'none';
  private _installerStep: (step: InstallerStep) => void = () => {};
  private _inited: () => void = () => {};
  inited = false;
  private _timeOffset = 0;
  private _infoSuspect = false;

  /** `platform`: the host's name for the operating system, kept to name it in errors. */
  constructor(private readonly platform: string | undefined = window.os) {}

  get info(): ReleaseManifest | undefined {
    return this._info;
  }

  get step(): InstallerStep {
    return this._step;
  }

  get safeDate(): number {
    return Date.now() + this._timeOffset;
  }

  /** The folder the platform installs into; none where installing is not supported. */
  get defaultInstallerPath(): string | undefined {
    return undefined;
  }

  get serverUrls(): string[] {
    return serverUrls();
  }

  queueServerUrls<T>(label: ServerOperation, attempt: (url: string) => Promise<T>): Promise<T> {
    return queueServerUrls(label, attempt);
  }

  /** Reads the manifest and holds it; of overlapping calls, the last to finish wins. */
  async fetchInfo(): Promise<ReleaseManifest> {
    const manifest = await fetchManifest();
    this._info = manifest;
    return manifest;
  }

  setOnInstallerStep(listener: (step: InstallerStep) => void): void {
    this._installerStep = listener;
  }

  setOnInited(callback: () => void): void {
    this._inited = callback;
    if (this.inited) callback();
  }

  onInstallerStep(step: InstallerStep): void {
    this._step = step;
    this._installerStep(step);
  }

  async fetchServerTime(): Promise<void> {
    try {
      const response = await requestWithFallback(SERVER_TIME_URL, { method: 'OPTIONS', timeout: BOUNDED_REQUEST_MS });
      const date = response.headers.get('date');
      if (typeof date !== 'string') return;
      const serverTime = Date.parse(date);
      if (Number.isNaN(serverTime)) return;
      const localTime = Date.now();
      // The round trip is not subtracted; small differences are left alone.
      if (Math.abs(serverTime - localTime) > SERVER_TIME_TOLERANCE_MS) this._timeOffset = serverTime - localTime;
    } catch (error) {
      console.warn('fetch server time', error);
    }
  }

  async init(): Promise<void> {
    await this.fetchServerTime();
    try {
      await this.fetchInfo();
    } catch (error) {
      // The "info" step fetches again; a failure here costs nothing yet.
      console.warn('init fetchInfo ', error);
    }
    try {
      this._inited();
    } catch (error) {
      console.warn('inited callback', error);
    }
    this.inited = true;
  }

  /** The folder that holds the downloaded package until the clean step. */
  async cacheDir(): Promise<string> {
    return join(await appCacheDir(), cacheFolderName(pageConfig.app_name));
  }

  /**
   * Refuses a manifest that none of the build's release keys signed, or that
   * the host will not take (older than its oldest accepted release, expired),
   * before any byte of its package is fetched. The host answers with the
   * reason; the installation then fails in the "verify_file" step, as a bad
   * digest does.
   */
  async verifyRelease(info: ReleaseManifest): Promise<void> {
    try {
      await invoke('verify_release', {
        version: info.version ?? '',
        sha512: info.sha512 ?? '',
        // Optional: null when the manifest does not carry them.
        signature: info.signature ?? null,
        expires: info.expires ?? null,
      });
    } catch (error) {
      this.onInstallerStep('verify_file');
      throw error;
    }
  }

  async verifyFile(path: string, sha512: string): Promise<void> {
    const matches = await invoke<boolean>('verify_file', { filepath: path, sha512 });
    if (matches !== true) throw new Error('File validation failed, data inconsistent');
  }

  /** Never fails: a cache left behind does not spoil a finished installation. */
  async clean(): Promise<void> {
    try {
      await invoke('fs_remove', { dir: await this.cacheDir() });
    } catch (error) {
      console.warn('clean cache', error);
    }
  }

  download(_progressHandler?: (message: ProgressMessage) => void, _release?: Release): Promise<DownloadResult> {
    return Promise.reject(this.unsupported());
  }

  install(_zipPath: string): Promise<void> {
    return Promise.reject(this.unsupported());
  }

  open(): Promise<void> {
    return Promise.reject(this.unsupported());
  }

  private unsupported(): Error {
    return new Error(`installing is not supported on the platform "${String(this.platform)}"`);
  }

  /**
   * Runs the steps in order. Any failure becomes an InstallError naming the
   * step it happened in; the listener sees "none" before the caller sees it.
   */
  async installer(options: InstallerOptions = {}): Promise<void> {
    try {
      this.onInstallerStep('info');
      const held = this._infoSuspect ? undefined : this._info;
      const info = held ?? (await this.fetchInfo());
      const release = releaseOf(info);
      if (buildSettings.releaseSigned) await this.verifyRelease(info);
      this.onInstallerStep('download');
      // The release checked here travels with the run: a manifest fetched
      // meanwhile (analytics, page start) cannot change what is verified.
      const { output, sha512 } = await this.download(options.downloadProgress, release);
      this.onInstallerStep('verify_file');
      try {
        await this.verifyFile(output, sha512);
      } catch (error) {
        // A package that is not the release must not be continued by the next run.
        await this.clean();
        throw error;
      }
      this.onInstallerStep('install');
      await this.install(output);
      this.onInstallerStep('clean');
      await this.clean();
      this.onInstallerStep('installed');
    } catch (error) {
      const installError = new InstallError(errorText(error), this._step);
      this._infoSuspect = MANIFEST_STEPS.has(this._step);
      this.onInstallerStep('none');
      throw installError;
    }
  }
}

export class MacInstallerController extends InstallerController {
  private _installerFilePath: string | undefined;
  private readonly _installerPath = '/Applications';
  private _language = 'en';

  override get defaultInstallerPath(): string {
    return this._installerPath;
  }

  override installer(options: InstallerOptions = {}): Promise<void> {
    if (options.installerLang) this._language = options.installerLang;
    return super.installer(options);
  }

  /**
   * Downloads the package of `release`, or of the held manifest. A partial
   * package left in the cache folder, by an earlier run of this page or of an
   * installer that ended half-way, is continued when the server still has the
   * same package; the digest check after it decides whether it is whole.
   */
  override async download(
    progressHandler?: (message: ProgressMessage) => void,
    release?: Release,
  ): Promise<DownloadResult> {
    const cacheDir = await this.cacheDir();
    await invoke('fs_mkdir', { path: cacheDir, recursive: true });
    const { fileName, path, sha512 } = release ?? releaseOf(this.info ?? (await this.fetchInfo()));
    const output = await join(cacheDir, fileName);
    console.log('download output', output);
    const headers = new Map([['User-Agent', navigator.userAgent]]);
    await fetchPackage(path, (url) => downloadWithFallback(url, output, { progressHandler, headers, resume: true }));
    return { output, sha512 };
  }

  override async install(zipPath: string): Promise<void> {
    const installedPath = await invoke<string>('install_mac', { zipPath });
    console.log('install path', installedPath);
    this._installerFilePath = installedPath;
  }

  override async open(): Promise<void> {
    const path = this._installerFilePath || (await join(this.defaultInstallerPath, `${pageConfig.app_name}.app`));
    await invoke('mac_open_app', { path, lang: this._language });
  }
}

/** The controller for the platform the host names. */
export function createInstallerController(os: string | undefined): InstallerController {
  return os === 'mac' ? new MacInstallerController(os) : new InstallerController(os);
}

/** The page's one controller. */
export const installerController: InstallerController = createInstallerController(window.os);
