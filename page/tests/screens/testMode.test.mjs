import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { eventually, installerWindows, MACHINE_ID, startInstallation, waitFor } from './harness.mjs';

const openInstaller = installerWindows();
const TEST_SERVER = 'http://127.0.0.1:47999/tune-forge-test';
const testModeOn = { debug_test: 'true' };

describe('gesture on the product icon', () => {
  // "S": a Shift-click, "C": a plain click, a number: that many ms without a click.
  const series = [
    { clicks: ['S', 'S', 'S', 'S', 'S'], on: true },
    { clicks: ['S', 'S', 'S', 'S'], on: false },
    { clicks: ['S', 199, 'S', 199, 'S', 199, 'S', 199, 'S'], on: true },
    { clicks: ['S', 'S', 'S', 201, 'S', 'S'], on: false },
    { clicks: ['S', 'S', 'S', 201, 'S', 'S', 'S', 'S', 'S'], on: true },
    { clicks: ['S', 'S', 'S', 'S', 'C', 'S'], on: false },
    { clicks: ['S', 'S', 'S', 'S', 'C', 'S', 'S', 'S', 'S', 'S'], on: true },
  ];

  for (const { clicks, on } of series) {
    test(`${clicks.join(' ')} turns the test mode ${on ? 'on and opens its dialog' : 'not on'}`, async (t) => {
      const installer = await openInstaller(t, { clock: true });
      const icon = installer.byTestId('product-icon');
      await icon.waitFor();
      await installer.pauseClock();
      for (const click of clicks) {
        if (typeof click === 'number') await installer.page.clock.runFor(click);
        else await icon.click({ modifiers: click === 'S' ? ['Shift'] : [] });
      }
      if (on) {
        await installer.byTestId('debug-dialog').waitFor();
        assert.equal(await installer.byTestId('debug-button').isVisible(), true);
      } else {
        await installer.quiet();
        assert.equal(await installer.byTestId('debug-dialog').count(), 0);
        assert.equal(await installer.byTestId('debug-button').count(), 0);
      }
      assert.equal((await installer.localStorage()).debug_test, on ? 'true' : undefined);
    });
  }
});

/** Opens the test dialog of a window that starts in test mode. */
async function openTestDialog(installer) {
  await installer.byTestId('debug-button').click();
  await installer.byTestId('debug-dialog').waitFor();
}

/** Presses a dialog button that reloads the page and waits for the new page. */
async function pressAndReload(installer, button) {
  await Promise.all([installer.page.waitForEvent('load'), installer.byTestId(button).click()]);
  await installer.byTestId('product-icon').waitFor();
}

describe('test dialog', () => {
  test('"确定" stores the address, reloads, and the manifest then comes from the test server', async (t) => {
    const installer = await openInstaller(t, { storage: testModeOn });
    await openTestDialog(installer);
    assert.equal(await installer.byTestId('debug-url').inputValue(), '');
    await installer.byTestId('debug-url').fill(TEST_SERVER);
    await pressAndReload(installer, 'debug-confirm');

    assert.deepEqual(
      await installer.localStorage().then(({ debug_test, debug_server_url }) => ({ debug_test, debug_server_url })),
      {
        debug_test: 'true',
        debug_server_url: TEST_SERVER,
      },
    );
    assert.equal(await installer.byTestId('debug-button').isVisible(), true, 'the mode outlasts the reload');
    await installer.waitForCall('http.fetch', ({ url }) => url === `${TEST_SERVER}/latest-mac.yml`);
    await openTestDialog(installer);
    assert.equal(await installer.byTestId('debug-url').inputValue(), TEST_SERVER);
  });

  test('"确定" with an empty field removes the address, reloads and stays in test mode', async (t) => {
    const installer = await openInstaller(t, { storage: { ...testModeOn, debug_server_url: TEST_SERVER } });
    await openTestDialog(installer);
    assert.equal(await installer.byTestId('debug-url').inputValue(), TEST_SERVER);
    await installer.byTestId('debug-url').fill('');
    await pressAndReload(installer, 'debug-confirm');

    const stored = await installer.localStorage();
    assert.equal(stored.debug_test, 'true');
    assert.equal('debug_server_url' in stored, false);
    assert.equal(await installer.byTestId('debug-button').isVisible(), true);
  });

  test('"退出测试" removes both keys, reloads, and the page is back on its own servers', async (t) => {
    const installer = await openInstaller(t, { storage: { ...testModeOn, debug_server_url: TEST_SERVER } });
    await openTestDialog(installer);
    const callsBefore = installer.host.calls.length;
    await pressAndReload(installer, 'debug-leave');

    const stored = await installer.localStorage();
    assert.equal('debug_test' in stored, false);
    assert.equal('debug_server_url' in stored, false);
    assert.equal(await installer.byTestId('debug-button').count(), 0);
    const manifestUrls = () =>
      installer.host.calls
        .slice(callsBefore)
        .filter(({ cmd, args }) => cmd === 'http.fetch' && args.url.endsWith('/latest-mac.yml'))
        .map(({ args }) => args.url);
    const [url] = await waitFor(
      () => manifestUrls().length > 0 && manifestUrls(),
      'the manifest fetch after the reload',
    );
    assert.ok(!url.startsWith(TEST_SERVER), url);
  });

  test('shows UserID 0000-0000-0000-0000 until the machine identifier is known', async (t) => {
    let machineId;
    const installer = await openInstaller(t, {
      storage: testModeOn,
      prepare: (host) => (machineId = host.hold('machine_uid')),
    });
    await openTestDialog(installer);
    assert.equal(await installer.byTestId('debug-user-id').innerText(), 'UserID: 0000-0000-0000-0000');
    machineId.release();
    await eventually(async () =>
      assert.equal(await installer.byTestId('debug-user-id').innerText(), `UserID: ${MACHINE_ID}`),
    );
  });

  test('the controls leave while an installation runs', async (t) => {
    let download;
    const installer = await openInstaller(t, {
      storage: testModeOn,
      prepare: (host) => (download = host.hold('download')),
    });
    await installer.byTestId('debug-button').waitFor();
    await startInstallation(installer);
    await download.arrived();
    assert.equal(await installer.byTestId('debug-button').count(), 0);
    download.release();
  });
});
