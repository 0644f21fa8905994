import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  completeInstallation,
  eventually,
  INSTALLED_APP,
  installerWindows,
  screen,
  startInstallation,
  texts,
} from './harness.mjs';

const openInstaller = installerWindows();

describe('finished screen', () => {
  test('InstallSuccess carries the seconds the run took, unrounded', async (t) => {
    let install;
    const installer = await openInstaller(t, { clock: true, prepare: (host) => (install = host.hold('install_mac')) });
    await installer.byTestId('install').waitFor();
    await installer.pauseClock();
    await startInstallation(installer);
    await install.arrived();
    await installer.page.clock.runFor(83_500);
    install.release();
    await installer.locator(screen('finish')).waitFor();
    const success = await installer.waitForEvent('InstallSuccess');
    assert.equal(success.eventInfo, '83.5');
  });

  test('Start Now waits 1000 ms, reports OpenApp, hides the window, starts the product in the page’s language, then closes', async (t) => {
    const installer = await openInstaller(t, { clock: true });
    await installer.byTestId('language').click();
    await installer.locator('[data-testid="language-option"][data-value="fr"]').click();
    await completeInstallation(installer);
    const startNow = installer.byTestId('start-now');
    assert.equal(await startNow.innerText(), texts('fr').start_now);
    await installer.screenshot('finished');

    await installer.pauseClock();
    await startNow.click();
    await installer.page.clock.runFor(999);
    await installer.quiet();
    assert.equal(installer.host.hidden, false);
    assert.ok(!installer.eventNames().includes('OpenApp'));
    assert.equal(installer.host.callsTo('mac_open_app').length, 0);

    await installer.page.clock.runFor(1);
    await eventually(() => assert.equal(installer.host.destroyed, true));
    await installer.waitForEvent('OpenApp');
    assert.equal(installer.host.hidden, true);
    assert.deepEqual(installer.host.callsTo('mac_open_app'), [{ path: INSTALLED_APP, lang: 'fr' }]);
    const order = ['window.hide', 'mac_open_app', 'window.close', 'window.destroy'].map((cmd) =>
      installer.host.calls.findIndex((call) => call.cmd === cmd),
    );
    assert.deepEqual(
      [...order].sort((a, b) => a - b),
      order,
      `host calls in order: ${order}`,
    );
    assert.ok(!order.includes(-1), `every step happened: ${order}`);
    // The close passes the finished screen, which sends the user to the thank-you page.
    assert.equal(installer.host.openedUrls.length, 1);
    assert.match(installer.host.openedUrls[0], /\/thankyou\/install-tune-forge-mac\/$/);
  });

  const startFailures = [
    {
      what: 'a product that fails to start still ends the hidden installer',
      failing: 'mac_open_app',
      error: 'open: The application cannot be opened',
      hidden: true,
    },
    {
      what: 'a window that cannot be hidden still starts the product, and the installer ends',
      failing: 'window.hide',
      error: 'the window cannot be hidden',
      hidden: false,
    },
  ];
  for (const { what, failing, error, hidden } of startFailures) {
    test(`Start Now: ${what}`, async (t) => {
      const installer = await openInstaller(t, {
        prepare: (host) =>
          host.on(failing, () => {
            throw error;
          }),
      });
      await completeInstallation(installer);
      await installer.byTestId('start-now').click();
      await eventually(() => assert.equal(installer.host.destroyed, true));
      assert.equal(installer.host.hidden, hidden);
      assert.equal(installer.host.callsTo('window.hide').length, 1);
      assert.deepEqual(
        installer.host.callsTo('mac_open_app').map(({ path }) => path),
        [INSTALLED_APP],
      );
      assert.equal(installer.host.openedUrls.length, 1);
      assert.match(installer.host.openedUrls[0], /\/thankyou\/install-tune-forge-mac\/$/);
    });
  }
});
