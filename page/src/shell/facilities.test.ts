import { afterEach, expect, it } from 'vitest';
import { getVersion } from './app';
import { installFakeHost, removeFakeHost } from './fakeHost';
import { openUrl } from './opener';
import { appCacheDir, join } from './path';
import { getCurrentWindow } from './window';

afterEach(removeFakeHost);

// The shapes the host reads: a renamed key reaches it as a missing argument.
it.each([
  ['hide', () => getCurrentWindow().hide(), { cmd: 'window.hide' }],
  ['getVersion', () => getVersion(), { cmd: 'app.version' }],
  ['appCacheDir', () => appCacheDir(), { cmd: 'path.resolve_directory', args: { directory: 'AppCache' } }],
  ['join', () => join('/opt', 'app', 'bin'), { cmd: 'path.join', args: { paths: ['/opt', 'app', 'bin'] } }],
  [
    'openUrl',
    () => openUrl(new URL('https://127.0.0.1/help')),
    { cmd: 'opener.open_url', args: { url: 'https://127.0.0.1/help' } },
  ],
] as [string, () => Promise<unknown>, object][])('%s sends the call the host reads', async (_, call, expected) => {
  const host = installFakeHost();
  await call();
  expect(host.calls).toEqual([expected]);
});
