import { FAILSAFE_SCHEMA, load } from 'js-yaml';
import { pageConfig } from './config';
import { sendEvent } from './events';
import { errorText } from './errorText';
import { MANIFEST_REQUEST_MS, requestWithFallback } from './network';
import { DEBUG_SERVER_URL_KEY, isDebugTestStored } from './testMode/testModeKeys';

/**
 * The parsed "latest-mac.yml". The fields an installation reads are text when
 * present; what they say is checked where they are used.
 */
export interface ReleaseManifest {
  version?: string;
  path?: string;
  sha512?: string;
  signature?: string;
  expires?: string;
  [key: string]: unknown;
}

const TEXT_FIELDS = ['version', 'path', 'sha512', 'signature', 'expires'] as const;

/** Label of a server operation, as the analytics events report it. */
export type ServerOperation = 'fetch_info' | 'download_zip';

export const MANIFEST_FILE = 'latest-mac.yml';

/**
 * The update servers to try, in order. Read anew on every call, so that the
 * hidden test mode's keys take effect with the next server operation.
 */
export function serverUrls(): string[] {
  if (isDebugTestStored()) {
    return [localStorage.getItem(DEBUG_SERVER_URL_KEY) ?? ''];
  }
  return [...pageConfig.update_servers];
}

/**
 * Runs `attempt` against each update server in turn until one succeeds.
 * Servers are tried one after another, once each; the caller receives the
 * last server's error when all fail.
 */
export async function queueServerUrls<T>(label: ServerOperation, attempt: (url: string) => Promise<T>): Promise<T> {
  const urls = serverUrls();
  let failure: { error: unknown } | undefined;
  for (const url of urls) {
    try {
      const result = await attempt(url);
      if (failure !== undefined) sendEvent('UseSpareServerRequestSuccess', { eventInfo: url, eventInfo1: label });
      return result;
    } catch (error) {
      failure = { error };
      sendEvent('ServerRequestFailed', { eventInfo: url, eventInfo1: label, eventInfo2: errorText(error) });
    }
  }
  // Only an empty configured list gets here without a recorded error.
  throw failure !== undefined ? failure.error : new Error('no update server is configured');
}

/**
 * Parses the manifest text. Every scalar is kept as text, so that a version
 * such as 1.10 is not read as the number 1.1. Several documents are an error
 * (js-yaml's `load` refuses them), and so is a top level other than a mapping,
 * which could not name a package, and a list or a mapping where an
 * installation reads text: taken as text, a one-item list would pass for its item.
 */
export function parseManifest(text: string): ReleaseManifest {
  const value: unknown = load(text, { schema: FAILSAFE_SCHEMA });
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    throw new Error(`${MANIFEST_FILE} is not a mapping`);
  }
  const fields = value as Record<string, unknown>;
  for (const name of TEXT_FIELDS) {
    const field = fields[name];
    if (typeof field === 'object' && field !== null) {
      const kind = Array.isArray(field) ? 'a list' : 'a mapping';
      throw new Error(`${MANIFEST_FILE} is malformed: "${name}" is ${kind}, not text`);
    }
  }
  return fields as ReleaseManifest;
}

/** Reads the manifest from one update server. */
export async function fetchManifestFrom(baseUrl: string): Promise<ReleaseManifest> {
  const response = await requestWithFallback(`${baseUrl}/${MANIFEST_FILE}`, {
    method: 'GET',
    headers: { 'User-Agent': navigator.userAgent },
    timeout: MANIFEST_REQUEST_MS,
  });
  if (response.status < 200 || response.status > 299) {
    throw new Error(`fetch info fail code ${response.status} url ${response.url} message ${response.statusText}`);
  }
  const manifest = parseManifest(await response.text());
  console.info('install info', manifest);
  return manifest;
}

/** Reads the manifest from the first update server that delivers it. */
export function fetchManifest(): Promise<ReleaseManifest> {
  return queueServerUrls('fetch_info', fetchManifestFrom);
}

/**
 * The package's address on one update server: `path` is appended as it is
 * (the base URL's own path stays), with one "/" between them when `path`
 * does not begin with one. Nothing else is normalised.
 */
export function packageUrlOn(baseUrl: string, path: string): string {
  return path.startsWith('/') ? `${baseUrl}${path}` : `${baseUrl}/${path}`;
}

/**
 * Fetches the package with `fetchFrom`: a complete address ("http...") once
 * and as it is, any other path through the update servers in order.
 */
export function fetchPackage(path: string, fetchFrom: (url: string) => Promise<void>): Promise<void> {
  if (path.startsWith('http')) return fetchFrom(path);
  return queueServerUrls('download_zip', (baseUrl) => fetchFrom(packageUrlOn(baseUrl, path)));
}

/**
 * The package's file name, "installer-" + version + ".zip". The version comes
 * from a server, so one that could lead the file out of the cache folder
 * (a path separator, "..", a control character such as NUL) is refused
 * rather than used.
 */
export function packageFileName(version: unknown): string {
  if (typeof version !== 'string' || version.trim() === '') {
    throw new Error(`${MANIFEST_FILE} names no version`);
  }
  // eslint-disable-next-line no-control-regex
  if (/[/\\\u0000-\u001f\u007f]|\.\./.test(version)) {
    throw new Error(`${MANIFEST_FILE} names an unsafe version: ${JSON.stringify(version)}`);
  }
  return `installer-${version}.zip`;
}

/** What an installation takes from a manifest, each field checked. */
export interface Release {
  path: string;
  sha512: string;
  /** The package's file name in the cache folder. */
  fileName: string;
}

/**
 * The release a manifest describes. Throws when the installer cannot use it
 * (no version, an unsafe one, no package path or no digest), so that such a
 * manifest fails before anything is downloaded.
 */
export function releaseOf(info: ReleaseManifest): Release {
  const fileName = packageFileName(info.version);
  if (typeof info.path !== 'string' || info.path === '') throw new Error(`${MANIFEST_FILE} names no package path`);
  if (typeof info.sha512 !== 'string' || info.sha512 === '') throw new Error(`${MANIFEST_FILE} names no sha512 digest`);
  return { path: info.path, sha512: info.sha512, fileName };
}
