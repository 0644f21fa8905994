import { invoke, listen } from './bridge';

export interface CloseRequestedEvent {
  /** Keeps the window open; the listener then owns closing it. */
  preventDefault(): void;
  readonly defaultPrevented: boolean;
}

export type CloseRequestedHandler = (event: CloseRequestedEvent) => void | Promise<void>;

export interface ShellWindow {
  /** Asks to close: close-requested listeners run first and may keep the window. */
  close(): Promise<void>;
  hide(): Promise<void>;
  /** Resolves with the function that removes this listener. */
  onCloseRequested(handler: CloseRequestedHandler): Promise<() => void>;
}

const closeHandlers = new Set<{ handler: CloseRequestedHandler }>();

// The host never closes the window on its own: it emits close-requested and
// waits for window.destroy, so this route must always end in a decision.
listen('close-requested', async () => {
  let defaultPrevented = false;
  const event: CloseRequestedEvent = {
    preventDefault: () => {
      defaultPrevented = true;
    },
    get defaultPrevented() {
      return defaultPrevented;
    },
  };
  for (const { handler } of [...closeHandlers]) {
    // A failing listener must not leave the window impossible to close.
    try {
      await handler(event);
    } catch (error) {
      console.error('close-requested listener failed:', error);
    }
  }
  if (!defaultPrevented) await invoke<null>('window.destroy');
});

const currentWindow: ShellWindow = {
  close: () => invoke('window.close'),
  hide: () => invoke('window.hide'),
  onCloseRequested: (handler) => {
    const entry = { handler };
    closeHandlers.add(entry);
    return Promise.resolve(() => {
      closeHandlers.delete(entry);
    });
  },
};

export function getCurrentWindow(): ShellWindow {
  return currentWindow;
}
