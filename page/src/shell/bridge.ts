// The page's end of the native bridge. The host's "shell" message handler is
// only reachable from a script world of the host's own, which it sets up in the
// top frame of the installer's own document and nowhere else; a relay there
// takes the page's calls as events on the document and answers the same way.
// No other document, and no frame, can reach the host. Channel batches and
// events come back as calls into window.__shellBridge, which the host evaluates.

/** The relay's events. A stand-in host answers the same events. */
export const CALL_EVENT = 'installer-host-call';
export const REPLY_EVENT = 'installer-host-reply';
/** A call: the detail of a CALL_EVENT; a CALL_EVENT without one only asks whether a relay listens. */
export interface CallDetail {
  id: number;
  message: string;
}
/**
 * Its answer: the JSON text of the result, or the host's error text. A call the
 * relay cannot read is answered at once, while it is being dispatched, and
 * without an id when it had none to read.
 */
export interface ReplyDetail {
  id: number | null;
  ok: boolean;
  payload: string;
}

const pending = new Map<number, { resolve(text: string): void; reject(text: string): void }>();
let nextCallId = 1;
/** The call whose event is being dispatched; an answer without an id is its answer. */
let dispatching: number | undefined;

document.addEventListener(REPLY_EVENT, (event) => {
  const { id: repliedId, ok, payload } = (event as CustomEvent<ReplyDetail>).detail;
  const id = repliedId ?? dispatching;
  if (id === undefined) return;
  const call = pending.get(id);
  if (call === undefined) return;
  pending.delete(id);
  if (ok) call.resolve(payload);
  else call.reject(payload);
});

/** Whether a relay took the event: it cancels every call it receives. */
function relayed(detail?: CallDetail): boolean {
  return !document.dispatchEvent(new CustomEvent(CALL_EVENT, { detail, cancelable: true }));
}

export function isInHost(): boolean {
  return relayed();
}

/**
 * Calls a native command. Resolves with the parsed result; rejects with the
 * native error text as a plain string, so callers can match on its words.
 */
export async function invoke<T>(cmd: string, args?: object): Promise<T> {
  const id = nextCallId++;
  const reply = new Promise<string>((resolve, reject) => pending.set(id, { resolve, reject }));
  const message = JSON.stringify(args === undefined ? { cmd } : { cmd, args });
  dispatching = id;
  let taken: boolean;
  try {
    taken = relayed({ id, message });
  } finally {
    dispatching = undefined;
  }
  if (!taken) {
    pending.delete(id);
    throw `${cmd}: not running inside the installer host`;
  }
  const text = await reply;
  try {
    return JSON.parse(text) as T;
  } catch {
    throw `${cmd}: the host answered with text that is not JSON`;
  }
}

const channels = new Map<number, Channel<never>>();
let nextChannelId = 1;

/**
 * A stream of messages from native code, passed to a command inside its args.
 * It stays registered until close(), since the native side may keep sending
 * after the command that received it has answered.
 */
export class Channel<T> {
  readonly id = nextChannelId++;
  onmessage: ((message: T) => void) | undefined;

  constructor(onmessage?: (message: T) => void) {
    this.onmessage = onmessage;
    channels.set(this.id, this as Channel<never>);
  }

  close(): void {
    channels.delete(this.id);
  }

  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }
}

type EventHandler = (payload: unknown) => void | Promise<void>;
// Entries rather than bare handlers, so that unsubscribing removes exactly the
// registration it came from even when one handler is registered twice.
const eventHandlers = new Map<string, Set<{ handler: EventHandler }>>();

/** Subscribes to a named event from the host; returns the unsubscribe function. */
export function listen(name: string, handler: EventHandler): () => void {
  const entries = eventHandlers.get(name) ?? new Set();
  eventHandlers.set(name, entries);
  const entry = { handler };
  entries.add(entry);
  return () => {
    entries.delete(entry);
  };
}

export interface ShellBridge {
  /** A batch of channel messages: JSON text of [channelId, messageJsonText] pairs. */
  deliver(batch: string): void;
  /** A host event with the JSON text of its payload. */
  event(name: string, payload: string): void;
}

function deliver(batch: string): void {
  const pairs = JSON.parse(batch) as [number, string][];
  for (const [id, message] of pairs) {
    const channel = channels.get(id);
    if (channel === undefined) continue;
    // One faulty handler must not cost the messages queued behind it.
    try {
      channel.onmessage?.(JSON.parse(message) as never);
    } catch (error) {
      console.error(`channel ${id} handler failed:`, error);
    }
  }
}

function event(name: string, payload: string): void {
  const value: unknown = JSON.parse(payload);
  for (const { handler } of [...(eventHandlers.get(name) ?? [])]) {
    Promise.resolve()
      .then(() => handler(value))
      .catch((error: unknown) => console.error(`"${name}" handler failed:`, error));
  }
}

window.__shellBridge = { deliver, event };
