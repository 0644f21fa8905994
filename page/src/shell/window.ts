import { invoke, listen } from './bridge';

export interface Size {
  width: number;
  height: number;
}

export interface Position {
  x: number;
  y: number;
}

export type Theme = 'light' | 'dark';

export interface CloseRequestedEvent {
  /** Keeps the window open; the listener then owns closing it (destroy()). */
  preventDefault(): void;
  readonly defaultPrevented: boolean;
}

export type CloseRequestedHandler = (event: CloseRequestedEvent) => void | Promise<void>;

export interface ShellWindow {
  /** Asks to close: close-requested listeners run first and may keep the window. */
  close(): Promise<void>;
  /** Closes at once, without asking the close-requested listeners. */
  destroy(): Promise<void>;
  hide(): Promise<void>;
  startDragging(): Promise<void>;
  toggleMaximize(): Promise<void>;
  title(): Promise<string>;
  innerSize(): Promise<Size>;
  outerSize(): Promise<Size>;
  innerPosition(): Promise<Position>;
  outerPosition(): Promise<Position>;
  scaleFactor(): Promise<number>;
  isFocused(): Promise<boolean>;
  isVisible(): Promise<boolean>;
  isMaximized(): Promise<boolean>;
  isMinimized(): Promise<boolean>;
  theme(): Promise<Theme>;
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
  destroy: () => invoke('window.destroy'),
  hide: () => invoke('window.hide'),
  startDragging: () => invoke('window.start_dragging'),
  toggleMaximize: () => invoke('window.toggle_maximize'),
  title: () => invoke('window.title'),
  innerSize: () => invoke('window.inner_size'),
  outerSize: () => invoke('window.outer_size'),
  innerPosition: () => invoke('window.inner_position'),
  outerPosition: () => invoke('window.outer_position'),
  scaleFactor: () => invoke('window.scale_factor'),
  isFocused: () => invoke('window.is_focused'),
  isVisible: () => invoke('window.is_visible'),
  isMaximized: () => invoke('window.is_maximized'),
  isMinimized: () => invoke('window.is_minimized'),
  theme: () => invoke('window.theme'),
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
