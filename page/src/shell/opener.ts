import { invoke } from './bridge';

/** Opens the address in the user's default browser. */
export function openUrl(url: string | URL): Promise<void> {
  return invoke('opener.open_url', { url: url.toString() });
}
