import { invoke } from './bridge';

// Paths are computed natively so that they follow the host's platform rules,
// not the browser's idea of a URL path.

/** The installer's own cache folder. */
export function appCacheDir(): Promise<string> {
  return invoke('path.resolve_directory', { directory: 'AppCache' });
}

export function join(...paths: string[]): Promise<string> {
  return invoke('path.join', { paths });
}
