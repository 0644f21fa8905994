// The page's end of the native bridge. Calls go out through WebKit's script
// message handler "shell"; channel batches and events come back as calls into
// window.__shellBridge, which the host evaluates.

type HostHandler = { postMessage(text: string): Promise<string> };

function hostHandler(): HostHandler | undefined {
  return window.webkit?.messageHandlers?.shell;
}

export function isInHost(): boolean {
  return hostHandler() !== undefined;
}

/**
 * Calls a native command. Resolves with the parsed result; rejects with the
 * native error text as a plain string, so callers can match on its words.
 */
export async function invoke<T>(cmd: string, args?: object): Promise<T> {
  const handler = hostHandler();
  if (handler === undefined) throw `${cmd}: not running inside the installer host`;
  let reply: string;
  try {
    reply = await handler.postMessage(JSON.stringify(args === undefined ? { cmd } : { cmd, args }));
  } catch (error) {
    throw error instanceof Error ? error.message : String(error);
  }
  try {
    return JSON.parse(reply) as T;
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
