declare const __BUILD_SETTINGS__: import('./buildSettings').BuildSettings;

interface Window {
  /** Defined by the host. */
  os: string;
  byOs<T>(win: T, mac: T): T;
  __shellBridge: import('./shell/bridge').ShellBridge;
  /** The page's analytics entry point; absent until the bootstrap publishes it. Never awaited. */
  sendParse?: (eventName: string, extras?: Record<string, unknown>) => unknown;
}
