// Test support: stands in for the host's relay the way the host answers it,
// with JSON text on success and the native error text on failure.

import { CALL_EVENT, type CallDetail, REPLY_EVENT, type ReplyDetail } from './bridge';

export interface HostCall {
  cmd: string;
  args?: unknown;
}

/** Returns (or resolves with) the result; throws (or rejects with) the error text. */
export type HostAnswer = (cmd: string, args: unknown) => unknown;

export interface FakeHost {
  /** The raw texts the page posted, in order. */
  messages: string[];
  calls: HostCall[];
  callsTo(cmd: string): HostCall[];
}

let relay: ((event: Event) => void) | undefined;

/** Answers each call's text with what post resolves to, or its rejection's text. */
export function installRelay(post: (message: string) => Promise<string>): void {
  removeFakeHost();
  relay = (event) => {
    event.preventDefault();
    const call = (event as CustomEvent<CallDetail | null>).detail;
    if (!call) return;
    const reply = (ok: boolean, payload: string) =>
      document.dispatchEvent(new CustomEvent<ReplyDetail>(REPLY_EVENT, { detail: { id: call.id, ok, payload } }));
    post(call.message).then(
      (text) => reply(true, text),
      (error: unknown) => reply(false, String(error)),
    );
  };
  document.addEventListener(CALL_EVENT, relay);
}

/**
 * An http.fetch answer may carry its body as `bodyBase64`: it reaches the page
 * as the host sends a body, on the call's onBody channel before the answer,
 * which says how many bytes that was (unless the answer given says otherwise).
 */
function sendFetchBody(call: HostCall, result: unknown): unknown {
  if (call.cmd !== 'http.fetch' || typeof result !== 'object' || result === null) return result;
  const { bodyBase64 = '', ...answer } = result as { bodyBase64?: string };
  const channel = (call.args as { onBody?: { __channel: number } }).onBody?.__channel;
  if (channel !== undefined && bodyBase64 !== '') {
    window.__shellBridge.deliver(JSON.stringify([[channel, JSON.stringify(bodyBase64)]]));
  }
  return 'bodyBytes' in answer ? answer : { bodyBytes: atob(bodyBase64).length, ...answer };
}

export function installFakeHost(answer: HostAnswer = () => null): FakeHost {
  const messages: string[] = [];
  const calls: HostCall[] = [];
  installRelay(async (text) => {
    messages.push(text);
    const call = JSON.parse(text) as HostCall;
    calls.push(call);
    return JSON.stringify(sendFetchBody(call, await answer(call.cmd, call.args)) ?? null);
  });
  return { messages, calls, callsTo: (cmd) => calls.filter((call) => call.cmd === cmd) };
}

export function removeFakeHost(): void {
  if (relay !== undefined) document.removeEventListener(CALL_EVENT, relay);
  relay = undefined;
}

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets every pending promise callback run. */
export function settle(): Promise<void> {
  return new Promise((done) => setTimeout(done, 0));
}
