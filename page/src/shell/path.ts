import { invoke } from './bridge';

// Paths are computed natively so that they follow the host's platform rules,
// not the browser's idea of a URL path.

export type BaseDirectory =
  | 'AppCache'
  | 'AppData'
  | 'AppLocalData'
  | 'AppConfig'
  | 'Cache'
  | 'Data'
  | 'Home'
  | 'Temp';

export function resolveDirectory(directory: BaseDirectory): Promise<string> {
  return invoke('path.resolve_directory', { directory });
}

export function appCacheDir(): Promise<string> {
  return resolveDirectory('AppCache');
}

export function appDataDir(): Promise<string> {
  return resolveDirectory('AppData');
}

export function join(...paths: string[]): Promise<string> {
  return invoke('path.join', { paths });
}

export function normalize(path: string): Promise<string> {
  return invoke('path.normalize', { path });
}

export function resolve(...paths: string[]): Promise<string> {
  return invoke('path.resolve', { paths });
}

export function dirname(path: string): Promise<string> {
  return invoke('path.dirname', { path });
}

export function extname(path: string): Promise<string> {
  return invoke('path.extname', { path });
}

/** With ext, that suffix is removed from the result when present. */
export function basename(path: string, ext?: string): Promise<string> {
  return invoke('path.basename', { path, ext });
}

export function isAbsolute(path: string): Promise<boolean> {
  return invoke('path.is_absolute', { path });
}
