import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  completeInstallation,
  eventually,
  installerWindows,
  screen,
  startInstallation,
  systemInfo,
  texts,
  waitFor,
} from './harness.mjs';

const openInstaller = installerWindows();
const en = texts('en');

const dialogs = (installer) => installer.locator('[role="alertdialog"]');
const cancelEvents = (installer) => installer.eventNames().filter((name) => name.startsWith('QuitDialog'));

describe('closing the window on the welcome screen', () => {
  test('a close request opens the quit dialog and keeps the window', async (t) => {
    const installer = await openInstaller(t);
    await installer.byTestId('install').waitFor();
    await installer.requestClose();
    const dialog = installer.byTestId('quit-dialog');
    await dialog.waitFor();
    const text = await dialog.innerText();
    assert.ok(text.includes(en.quit_install), text);
    assert.ok(text.includes(en.hint_quit_install), text);
    assert.equal(await dialog.locator('[data-testid="dialog-center"]').innerText(), en.quit);
    assert.equal(await dialog.locator('[data-testid="dialog-right"]').innerText(), en.continue);
    assert.equal(await dialog.locator('[data-testid="dialog-close"]').count(), 1);
    assert.equal(installer.host.destroyed, false);
  });

  test('the header’s close button asks the same way', async (t) => {
    const installer = await openInstaller(t);
    await installer.byTestId('header-close').click();
    await installer.byTestId('quit-dialog').waitFor();
    assert.equal(installer.host.callsTo('window.close').length, 1);
    assert.equal(installer.host.destroyed, false);
  });

  test('Quit reports QuitDialogClickQuit, then QuitDialogClickCnacel as the dialog closes, and the window closes', async (t) => {
    const installer = await openInstaller(t);
    await installer.byTestId('install').waitFor();
    await installer.requestClose();
    await installer.byTestId('quit-dialog').waitFor();
    await installer.byTestId('dialog-center').click();
    await eventually(() => assert.equal(installer.host.destroyed, true));
    await eventually(() => assert.deepEqual(cancelEvents(installer), ['QuitDialogClickQuit', 'QuitDialogClickCnacel']));
  });

  const keepOpenWays = {
    Continue: (installer) => installer.byTestId('dialog-right').click(),
    'the close cross': (installer) => installer.byTestId('dialog-close').click(),
    Escape: (installer) => installer.page.keyboard.press('Escape'),
  };
  for (const [way, dismiss] of Object.entries(keepOpenWays)) {
    test(`${way} closes the dialog, reports only QuitDialogClickCnacel and keeps the window; a new request asks again`, async (t) => {
      const installer = await openInstaller(t);
      await installer.byTestId('install').waitFor();
      await installer.requestClose();
      await installer.byTestId('quit-dialog').waitFor();
      await dismiss(installer);
      await installer.byTestId('quit-dialog').waitFor({ state: 'detached' });
      await installer.waitForEvent('QuitDialogClickCnacel');
      await installer.quiet();
      assert.deepEqual(cancelEvents(installer), ['QuitDialogClickCnacel']);
      assert.equal(installer.host.destroyed, false);

      await installer.requestClose();
      await installer.byTestId('quit-dialog').waitFor();
    });
  }
});

describe('closing the window while the disk check runs', () => {
  /**
   * Presses Install with the disk check held, asks to close while it runs, and
   * returns the window with the quit dialog open and the held check.
   */
  async function closeDuringCheck(t) {
    const installer = await openInstaller(t);
    // The events' machine description is in the cache: the next ask is the check's.
    await installer.waitForEvent('OpenInstallationPackage');
    const check = installer.host.hold('get_system_info');
    await installer.byTestId('install').click();
    await check.arrived();
    await installer.requestClose();
    await installer.byTestId('quit-dialog').waitFor();
    return { installer, check };
  }

  /** Lets the held check answer and waits until the page has acted on it. */
  async function finishCheck(installer, check) {
    check.release();
    await waitFor(
      () =>
        installer.page.evaluate(() => {
          const install = document.querySelector('[data-testid="install"]');
          return install === null || !install.disabled;
        }),
      'the end of the disk check',
    );
    await installer.quiet();
  }

  function assertNothingStarted(installer) {
    assert.deepEqual(
      installer.eventNames().filter((name) => ['StartInstall', 'InstallingClickQuit'].includes(name)),
      [],
    );
    for (const cmd of ['fs_mkdir', 'download']) assert.equal(installer.host.callsTo(cmd).length, 0, cmd);
  }

  test('a check that passes behind the open dialog starts nothing, and Quit then closes the window', async (t) => {
    const { installer, check } = await closeDuringCheck(t);
    await finishCheck(installer, check);
    assertNothingStarted(installer);
    assert.equal(await installer.locator(screen('config')).count(), 1);
    assert.equal(await installer.byTestId('quit-dialog').isVisible(), true);

    await installer.byTestId('dialog-center').click();
    await eventually(() => assert.equal(installer.host.destroyed, true));
    await installer.quiet();
    assert.deepEqual(cancelEvents(installer), ['QuitDialogClickQuit', 'QuitDialogClickCnacel']);
    assertNothingStarted(installer);
  });

  test('Continue goes on with the Install that was pressed, once, after a check that passed behind the dialog', async (t) => {
    const { installer, check } = await closeDuringCheck(t);
    await finishCheck(installer, check);
    assertNothingStarted(installer);
    await installer.byTestId('dialog-right').click();
    await installer.byTestId('quit-dialog').waitFor({ state: 'detached' });
    await installer.locator(screen('finish')).waitFor();
    await installer.waitForEvent('InstallSuccess');
    assert.equal(installer.eventNames().filter((name) => name === 'StartInstall').length, 1);
    assert.equal(installer.host.destroyed, false);
  });

  test('Quit before the check ends closes the window, and the check then starts nothing', async (t) => {
    const { installer, check } = await closeDuringCheck(t);
    await installer.byTestId('dialog-center').click();
    await eventually(() => assert.equal(installer.host.destroyed, true));
    await finishCheck(installer, check);
    assertNothingStarted(installer);
  });
});

describe('closing the window while installing', () => {
  test('during the download the request is refused, reported as InstallingClickQuit, and nothing is shown', async (t) => {
    let download;
    const installer = await openInstaller(t, { prepare: (host) => (download = host.hold('download')) });
    await startInstallation(installer);
    await download.arrived();
    await installer.requestClose();
    await installer.waitForEvent('InstallingClickQuit');
    await installer.quiet();
    assert.equal(await dialogs(installer).count(), 0);
    assert.equal(installer.host.destroyed, false);
    assert.equal(await installer.byTestId('header-close').count(), 0);
    download.release();
  });

  test('after a failure the quit dialog opens over the failure dialog; Continue leaves the failure dialog', async (t) => {
    const installer = await openInstaller(t, {
      prepare: (host) =>
        host.on('download', () => {
          throw 'HTTP status server error (502 Bad Gateway) for url (http://127.0.0.1:47801/p.zip)';
        }),
    });
    await startInstallation(installer);
    await installer.byTestId('failure-dialog').waitFor();
    await installer.requestClose();
    await installer.byTestId('quit-dialog').waitFor();
    assert.equal(await installer.byTestId('failure-dialog').isVisible(), true);

    // A click only lands on the topmost dialog.
    await installer.locator('[data-testid="quit-dialog"] [data-testid="dialog-right"]').click();
    await installer.byTestId('quit-dialog').waitFor({ state: 'detached' });
    assert.equal(await installer.byTestId('failure-dialog').isVisible(), true);
    assert.equal(installer.host.destroyed, false);
  });

  test('after a failure, Quit in the quit dialog closes the window', async (t) => {
    const installer = await openInstaller(t, { prepare: (host) => host.on('verify_file', () => false) });
    await startInstallation(installer);
    await installer.byTestId('failure-dialog').waitFor();
    await installer.requestClose();
    await installer.locator('[data-testid="quit-dialog"] [data-testid="dialog-center"]').click();
    await eventually(() => assert.equal(installer.host.destroyed, true));
  });
});

describe('closing the window when finished', () => {
  test('a close request closes at once, without a dialog, and opens the thank-you address', async (t) => {
    const installer = await openInstaller(t);
    await completeInstallation(installer);
    await installer.requestClose();
    await eventually(() => assert.equal(installer.host.destroyed, true));
    assert.equal(await dialogs(installer).count(), 0);
    assert.equal(installer.host.openedUrls.length, 1);
    assert.match(installer.host.openedUrls[0], /^https?:\/\/.+\/thankyou\/install-tune-forge-mac\/$/);
  });
});

describe('dismissing dialogs', () => {
  const openers = {
    'disk-dialog': async (installer) => {
      installer.host.on('get_system_info', () => systemInfo([]));
      await installer.byTestId('install').click();
    },
    'quit-dialog': async (installer) => {
      await installer.byTestId('install').waitFor();
      await installer.requestClose();
    },
    'failure-dialog': async (installer) => {
      installer.host.on('verify_file', () => false);
      await startInstallation(installer);
    },
  };

  for (const [dialog, open] of Object.entries(openers)) {
    test(`clicking outside the ${dialog} leaves it open`, async (t) => {
      const installer = await openInstaller(t);
      await open(installer);
      await installer.byTestId(dialog).waitFor();
      await installer.page.mouse.click(8, 392);
      await installer.quiet();
      assert.equal(await installer.byTestId(dialog).isVisible(), true);
    });
  }

  for (const [dialog, closes] of [
    ['disk-dialog', true],
    ['quit-dialog', true],
    ['failure-dialog', false],
  ]) {
    test(`Escape ${closes ? 'closes' : 'does not close'} the ${dialog}`, async (t) => {
      const installer = await openInstaller(t);
      await openers[dialog](installer);
      await installer.byTestId(dialog).waitFor();
      await installer.page.keyboard.press('Escape');
      if (closes) {
        await installer.byTestId(dialog).waitFor({ state: 'detached' });
      } else {
        await installer.quiet();
        assert.equal(await installer.byTestId(dialog).isVisible(), true);
      }
    });
  }
});
