// Test support: stands in for WebKit's "shell" message handler the way the
// host answers it, with JSON text on success and an Error carrying the native
// error text on failure.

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

export function installFakeHost(answer: HostAnswer = () => null): FakeHost {
  const messages: string[] = [];
  const calls: HostCall[] = [];
  window.webkit = {
    messageHandlers: {
      shell: {
        async postMessage(text: string): Promise<string> {
          messages.push(text);
          const call = JSON.parse(text) as HostCall;
          calls.push(call);
          try {
            return JSON.stringify((await answer(call.cmd, call.args)) ?? null);
          } catch (error) {
            throw new Error(String(error));
          }
        },
      },
    },
  };
  return { messages, calls, callsTo: (cmd) => calls.filter((call) => call.cmd === cmd) };
}

export function removeFakeHost(): void {
  delete window.webkit;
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
