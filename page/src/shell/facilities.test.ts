import { afterEach, expect, it } from 'vitest';
import { getIdentifier } from './app';
import { writeText } from './clipboard';
import { ask, open, save } from './dialog';
import { installFakeHost, removeFakeHost } from './fakeHost';
import { openUrl } from './opener';
import { appCacheDir, basename, join, resolve } from './path';
import { getCurrentWindow } from './window';

afterEach(removeFakeHost);

// The shapes the host reads: a renamed key reaches it as a missing argument.
it.each([
  ['startDragging', () => getCurrentWindow().startDragging(), { cmd: 'window.start_dragging' }],
  ['getIdentifier', () => getIdentifier(), { cmd: 'app.identifier' }],
  ['appCacheDir', () => appCacheDir(), { cmd: 'path.resolve_directory', args: { directory: 'AppCache' } }],
  ['join', () => join('/opt', 'app', 'bin'), { cmd: 'path.join', args: { paths: ['/opt', 'app', 'bin'] } }],
  ['resolve', () => resolve('a', '..', 'b'), { cmd: 'path.resolve', args: { paths: ['a', '..', 'b'] } }],
  ['basename', () => basename('/x/setup.tar.gz', '.gz'), { cmd: 'path.basename', args: { path: '/x/setup.tar.gz', ext: '.gz' } }],
  ['basename without ext', () => basename('/x/a'), { cmd: 'path.basename', args: { path: '/x/a' } }],
  ['openUrl', () => openUrl(new URL('https://127.0.0.1/help')), { cmd: 'opener.open_url', args: { url: 'https://127.0.0.1/help' } }],
  ['writeText', () => writeText('copied'), { cmd: 'clipboard.write_text', args: { text: 'copied' } }],
  [
    'ask',
    () => ask({ title: 'Quit', message: 'Stop the installation?', kind: 'warning', okLabel: 'Stop', cancelLabel: 'Go on' }),
    {
      cmd: 'dialog.ask',
      args: { title: 'Quit', message: 'Stop the installation?', kind: 'warning', okLabel: 'Stop', cancelLabel: 'Go on' },
    },
  ],
  ['open', () => open({ directory: true }), { cmd: 'dialog.open', args: { directory: true } }],
  ['save without options', () => save(), { cmd: 'dialog.save', args: {} }],
] as [string, () => Promise<unknown>, object][])('%s sends the call the host reads', async (_, call, expected) => {
  const host = installFakeHost();
  await call();
  expect(host.calls).toEqual([expected]);
});
