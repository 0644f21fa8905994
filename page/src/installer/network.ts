import { Channel, invoke } from '../shell/bridge';
import { hostFetch, type HostRequestInit } from '../shell/http';
import { pageConfig } from './config';
import { errorText } from './errorText';

// Requests and downloads run in the host's HTTP client, which follows the
// system's proxy settings. A broken system proxy must not stop the
// installation, so a send failure through a proxy is repeated once without
// it. A failure without a proxy would only be repeated as it was.

/** Method (GET when absent), headers, body and an optional explicit proxy, passed to the shell's HTTP facility as they are. */
export type RequestOptions = HostRequestInit;

/** A download the network broke off, about to continue by itself from the bytes on disk. */
export interface DownloadContinuation {
  /** 1 for the download's first continuation, and so on. */
  attempt: number;
  /** How long the host waits before it asks for the rest. */
  pauseMs: number;
  /** What broke the download off. */
  error: string;
}

/** One progress record of the native download, sent per body chunk. */
export interface ProgressMessage {
  /** Bytes of the chunk just written. */
  progress: number;
  /** Bytes written so far in this download, this chunk included. */
  progressTotal: number;
  /** Declared body length, 0 when the response declared none. */
  total: number;
  /** Current rate in bytes per second, 0 until the first measuring window closes. */
  transferSpeed: number;
  /** Only on the message that announces a continuation, whose rate is 0 and whose total is the bytes on disk. */
  continuation?: DownloadContinuation;
}

export interface DownloadOptions {
  progressHandler?: (message: ProgressMessage) => void;
  headers?: Map<string, string> | Record<string, string>;
  /** Its presence makes the native download a POST. */
  body?: string;
  /** true: the native download uses no proxy at all, system ones included. */
  noProxy?: boolean;
  /**
   * true: continue the partial file a broken download left, when the server
   * still has the same package; otherwise the download starts over.
   */
  resume?: boolean;
}

/** Both the HTTP facility and the download command word a failure to send this way. */
export const SEND_FAILURE_TEXT = 'sending request for url';
/** ...and end it this way when the request went through a proxy. */
export const THROUGH_PROXY_TEXT = ' through a proxy';

/**
 * Time limit of the manifest request, from sending it to its last byte: a
 * server that takes the request and says nothing is given up in seconds.
 */
export const MANIFEST_REQUEST_MS = 30_000;

/**
 * Time limit of the requests no user action waits for (the server time, the
 * proxy test, error reports and the failure log): a server that never answers
 * must not hold them, nor the host's workers, for long.
 */
export const BOUNDED_REQUEST_MS = 10_000;

/** Explicit proxy for the request fall-back; the request's own host is exempt from it, so it is never used. */
export const LOOPBACK_PROXY = 'http://127.0.0.1:8080';

/** A failure to send that went through a proxy: only that may fare better without one. */
function isProxySendFailure(error: unknown): boolean {
  const text = errorText(error);
  return text.includes(SEND_FAILURE_TEXT) && text.endsWith(THROUGH_PROXY_TEXT);
}

/**
 * Host and, when the URL names one, port: the text between the second and the
 * third "/". A query or fragment right after the authority is not part of it.
 */
export function urlAuthority(url: string): string {
  return (url.split('/')[2] ?? '').split(/[?#]/)[0] ?? '';
}

/**
 * Sends a request through the shell; after a send failure through the
 * system's proxy (the caller chose none), repeats it once with an explicit proxy configuration
 * whose exemption list holds the request's own host. That replaces the
 * system's settings and so makes the second request go straight to the host.
 */
export async function requestWithFallback(url: string, options: RequestOptions = {}): Promise<Response> {
  // Decided on the options as given, before anything is sent.
  const callerChoseProxy = options.proxy !== undefined;
  try {
    return await hostFetch(url, options);
  } catch (error) {
    if (callerChoseProxy || !isProxySendFailure(error)) throw error;
    return hostFetch(url, { ...options, proxy: { all: { url: LOOPBACK_PROXY, noProxy: urlAuthority(url) } } });
  }
}

function headerRecord(headers: DownloadOptions['headers']): Record<string, string> {
  if (headers === undefined) return {};
  // A Map would reach the host as an empty JSON object.
  return headers instanceof Map ? Object.fromEntries(headers) : { ...headers };
}

function randomDownloadId(): number {
  const [id] = crypto.getRandomValues(new Uint32Array(1));
  return id ?? 0;
}

/**
 * Downloads url into filePath with the native `download` command; after a
 * send failure through a proxy, and only when noProxy was not given, repeats
 * it once with no proxy at all. Each attempt has its own id and channel, so its progress
 * messages never mix with another download's.
 */
export async function downloadWithFallback(url: string, filePath: string, options: DownloadOptions): Promise<void> {
  const { progressHandler } = options;
  const channel = new Channel<ProgressMessage>(progressHandler);
  try {
    await invoke<null>('download', {
      id: randomDownloadId(),
      url,
      filePath,
      onProgress: channel,
      headers: headerRecord(options.headers),
      body: options.body,
      noProxy: options.noProxy,
      resume: options.resume,
    });
  } catch (error) {
    if (options.noProxy !== undefined || !isProxySendFailure(error)) throw error;
    return downloadWithFallback(url, filePath, { ...options, noProxy: true });
  } finally {
    channel.close();
  }
}

/**
 * The proxy URL the system uses for a request to url (for web requests in
 * general when absent), or nothing; never rejects.
 */
export async function getSystemProxy(url?: string): Promise<string | null> {
  try {
    return await invoke<string | null>('get_system_proxy', url === undefined ? undefined : { url });
  } catch (error) {
    console.warn('get_system_proxy', error);
    return null;
  }
}

/**
 * Tries the system proxy against the first configured update server and
 * writes the outcome to the console, whose capture goes with a failure
 * report. Changes no state and never rejects.
 */
export async function testSystemProxy(): Promise<void> {
  try {
    // Always the configured list, even while the hidden test mode points the
    // installer elsewhere: the probe is about the real network path. The
    // system is asked about that address, since its answer may differ by host.
    const server = pageConfig.update_servers[0];
    const url = server === undefined ? undefined : `${server}/latest-mac.yml`;
    const proxy = await getSystemProxy(url);
    console.log('system proxy', proxy);
    if (!proxy) return;
    if (url === undefined) throw new Error('no update server is configured');
    const response = await requestWithFallback(url, {
      method: 'HEAD',
      headers: { 'User-Agent': navigator.userAgent },
      proxy: { all: { url: proxy } },
      timeout: BOUNDED_REQUEST_MS,
    });
    console.log('proxy test end, url', url, 'response code', response.status);
  } catch (error) {
    console.warn('proxy test error', error);
  }
}
