import { Channel, invoke } from './bridge';

// HTTP through the host rather than the engine: no CORS, and the host's own
// TLS and proxy handling. It has a name of its own so that a reader never
// mistakes it for the engine's fetch, which some requests use on purpose.

export interface ProxyConfig {
  all: { url: string; noProxy?: string };
}

/**
 * `timeout`: milliseconds the whole request may take in the host before it
 * fails as unsent; without it only a stalled transfer is given up.
 */
export type HostRequestInit = RequestInit & { proxy?: ProxyConfig; timeout?: number };

interface HostResponse {
  status: number;
  statusText: string;
  url: string;
  headers: [string, string][];
  /** How many bytes of body the host sent in pieces before this answer. */
  bodyBytes: number;
}

let nextRequestId = 1;

function headerPairs(headers: HeadersInit | undefined): [string, string][] {
  if (headers === undefined) return [];
  if (headers instanceof Headers) return [...headers.entries()];
  if (Array.isArray(headers)) {
    return headers.map((pair) => {
      const [name, value] = pair;
      if (pair.length !== 2 || name === undefined || value === undefined) {
        throw new TypeError('fetch: each header must be a [name, value] pair');
      }
      return [name, value];
    });
  }
  return Object.entries(headers);
}

/** What the engine's fetch declares for a text body whose caller names no type. */
const TEXT_BODY_TYPE = 'text/plain;charset=UTF-8';

/**
 * The headers to send: the caller's, and, as the engine's fetch does, a
 * Content-Type for a text body that has none. The host's HTTP client adds no
 * header of its own, so without this a server would get a body of no declared type.
 */
function requestHeaders(headers: HeadersInit | undefined, body: string | null): [string, string][] {
  const pairs = headerPairs(headers);
  if (body !== null && !pairs.some(([name]) => name.toLowerCase() === 'content-type')) {
    pairs.push(['Content-Type', TEXT_BODY_TYPE]);
  }
  return pairs;
}

function requestBody(body: BodyInit | null | undefined): string | null {
  if (body === undefined || body === null) return null;
  if (typeof body === 'string') return body;
  throw new TypeError(`fetch: only string bodies are supported, not ${Object.prototype.toString.call(body)}`);
}

// Standard Base64 in groups of four, padded; atob alone also takes text with
// spaces, or without its padding.
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;

/** The bytes of a piece; none when it is not Base64 (or not text at all). */
function decodeBase64(piece: unknown): Uint8Array<ArrayBuffer> | undefined {
  if (typeof piece !== 'string' || !BASE64.test(piece)) return undefined;
  const binary = atob(piece);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/**
 * The body as the host sends it: Base64 pieces on a channel, before the
 * answer, each of whole three-byte groups, so that no one message carries it all.
 */
class BodyPieces {
  private readonly pieces: Uint8Array<ArrayBuffer>[] = [];
  private undecodable = 0;
  readonly channel = new Channel<unknown>((piece) => {
    const bytes = decodeBase64(piece);
    if (bytes === undefined) this.undecodable += 1;
    else this.pieces.push(bytes);
  });

  /** The body, once the host has answered that it sent `answer.bodyBytes`; throws unless it came whole. */
  whole(url: string, answer: HostResponse): Uint8Array<ArrayBuffer> {
    const received = this.pieces.reduce((size, piece) => size + piece.length, 0);
    if (this.undecodable > 0) throw new Error(`fetch ${url}: a piece of the body is not Base64`);
    if (received !== answer.bodyBytes) {
      throw new Error(`fetch ${url}: the body arrived incomplete, ${received} of ${String(answer.bodyBytes)} bytes`);
    }
    const declared = declaredLength(answer.headers);
    if (declared !== undefined && declared !== received) {
      throw new Error(`fetch ${url}: the body is ${received} bytes, but its Content-Length is ${declared}`);
    }
    const whole = new Uint8Array(received);
    let at = 0;
    for (const piece of this.pieces) {
      whole.set(piece, at);
      at += piece.length;
    }
    return whole;
  }
}

/** The body length the answer declares; none when it declares none it keeps to (a transfer coding). */
function declaredLength(headers: [string, string][]): number | undefined {
  const value = (name: string) => headers.find(([header]) => header.toLowerCase() === name)?.[1];
  const length = value('content-length')?.trim();
  if (length === undefined || value('transfer-encoding') !== undefined || !/^\d+$/.test(length)) return undefined;
  return Number(length);
}

const nullBodyStatuses = new Set([101, 204, 205, 304]);

function toResponse(method: string, answer: HostResponse, pieces: BodyPieces): Response {
  const body = nullBodyStatuses.has(answer.status) || method === 'HEAD' ? null : pieces.whole(answer.url, answer);
  // The constructor only takes final statuses (200-599); anything else, such
  // as 101, is built as 200 and then shows its real status.
  const constructible = answer.status >= 200 && answer.status <= 599;
  const response = new Response(body, {
    status: constructible ? answer.status : 200,
    statusText: answer.statusText,
    headers: answer.headers,
  });
  if (!constructible) {
    Object.defineProperty(response, 'status', { value: answer.status });
    Object.defineProperty(response, 'ok', { value: false });
  }
  Object.defineProperty(response, 'url', { value: answer.url });
  return response;
}

function abortReason(signal: AbortSignal): unknown {
  return signal.reason ?? new DOMException('The operation was aborted.', 'AbortError');
}

/** What the host's HTTP facility is asked to send. */
export interface HostFetchArgs {
  method: string;
  url: string;
  headers: [string, string][];
  body: string | null;
  proxy: ProxyConfig | null;
  requestId: number;
  timeout?: number;
  /** Where the host sends the body. */
  onBody: Channel<unknown>;
}

/**
 * A fetch() carried out by the host. Rejections keep the host's error text as a
 * plain string (for example "error sending request for url (...)"); an abort
 * rejects with the signal's reason, an AbortError unless the caller gave one;
 * a body that did not arrive whole (a piece missing or late, one that is not
 * Base64, fewer or more bytes than its Content-Length) rejects with an Error
 * that says so.
 */
export async function hostFetch(input: string | URL, init: HostRequestInit = {}): Promise<Response> {
  const method = (init.method ?? 'GET').toUpperCase();
  const body = requestBody(init.body);
  const pieces = new BodyPieces();
  try {
    const args: HostFetchArgs = {
      method,
      url: input.toString(),
      headers: requestHeaders(init.headers, body),
      body,
      proxy: init.proxy ?? null,
      requestId: nextRequestId++,
      ...(init.timeout === undefined ? {} : { timeout: init.timeout }),
      onBody: pieces.channel,
    };
    return toResponse(method, await hostAnswer(args, init.signal), pieces);
  } finally {
    pieces.channel.close();
  }
}

/** The host's answer to args; once signal aborts, the abort's rejection. */
async function hostAnswer(args: HostFetchArgs, signal: AbortSignal | null | undefined): Promise<HostResponse> {
  if (signal == null) return invoke<HostResponse>('http.fetch', args);
  if (signal.aborted) throw abortReason(signal);

  let onAbort!: () => void;
  const aborted = new Promise<never>((_, reject) => {
    onAbort = () => {
      // The request may have finished natively in the meantime; then there is
      // nothing left to cancel and the host's answer does not matter.
      invoke('http.fetch_cancel', { requestId: args.requestId }).catch(() => {});
      reject(abortReason(signal));
    };
  });
  signal.addEventListener('abort', onAbort, { once: true });
  try {
    return await Promise.race([invoke<HostResponse>('http.fetch', args), aborted]);
  } finally {
    signal.removeEventListener('abort', onAbort);
  }
}
