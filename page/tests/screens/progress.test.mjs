import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  eventually,
  hostResponse,
  installerWindows,
  MANIFEST,
  progressMessage,
  screen,
  startInstallation,
  texts,
  waitFor,
} from './harness.mjs';

const openInstaller = installerWindows();
const en = texts('en');

const isManifest = ({ url }) => url.endsWith('/latest-mac.yml');

/** What the live region for the percentage holds: the last tenth spoken, or nothing. */
function spokenPercentage(installer) {
  return installer.byTestId('spoken-percentage').innerText();
}

/** The test id of the element with the focus, or its tag name when it has none. */
function focusedElement(installer) {
  return installer.page.evaluate(() => document.activeElement?.dataset.testid ?? document.activeElement?.tagName);
}

const count = (installer, name) => installer.eventNames().filter((event) => event === name).length;

async function stepLabel(installer) {
  return installer.byTestId('step-label').innerText();
}

/** The bar's value, or null while it shows no value. */
function barValue(installer) {
  return installer.byTestId('progress').getAttribute('aria-valuenow');
}

/** The bar and its indicator: every attribute of each, the inline style among them. */
function barAttributes(installer) {
  return installer
    .byTestId('progress')
    .evaluate((bar) =>
      [bar, ...bar.children].map((element) =>
        Object.fromEntries([...element.attributes].map(({ name, value }) => [name, value])),
      ),
    );
}

describe('steps of a running installation', () => {
  test('each step shows its text under a bar, the header stays away until the end, and StartInstall names the folder', async (t) => {
    const holds = {};
    const installer = await openInstaller(t, {
      prepare: (host) => {
        // Held from the start, so the manifest is still missing when the installation begins.
        holds.info = host.hold('http.fetch', isManifest);
        holds.download = host.hold('download');
        holds.verify_file = host.hold('verify_file');
        holds.install = host.hold('install_mac');
        holds.clean = host.hold('fs_remove');
      },
    });
    assert.equal(await installer.byTestId('header').count(), 1);
    await startInstallation(installer);

    for (const step of ['info', 'download', 'verify_file', 'install', 'clean']) {
      await eventually(async () => assert.equal(await stepLabel(installer), en[`hint_installer_step_${step}`]));
      assert.equal(await installer.byTestId('header').count(), 0, `header during ${step}`);
      assert.equal(await installer.byTestId('progress').getAttribute('role'), 'progressbar');
      assert.equal(await barValue(installer), null, `no bar value during ${step} without a download message`);
      assert.equal(await installer.byTestId('speed').count(), step === 'download' ? 1 : 0, `speed during ${step}`);
      holds[step].release();
    }

    await installer.locator(screen('finish')).waitFor();
    assert.equal(await installer.byTestId('header').count(), 1);
    assert.equal(await installer.byTestId('progress').count(), 0);
    const started = await installer.waitForEvent('StartInstall');
    assert.equal(started.eventInfo, '/Applications');
    assert.equal(started.eventInfo1, 'no');
  });

  test('download: the bar follows the last message, the speed reads 0 B/s until one says otherwise', async (t) => {
    let download;
    const installer = await openInstaller(t, { prepare: (host) => (download = host.hold('download')) });
    await startInstallation(installer);
    const { onProgress } = await download.arrived();
    await eventually(async () => assert.equal(await installer.byTestId('speed').innerText(), '0 B/s'));
    assert.equal(await barValue(installer), null, 'no value before the first message');

    const total = 48_000_000;
    const messages = [
      { message: progressMessage(12_000_000, total, 1_572_864), value: '25', speed: '1.5 MB/s' },
      { message: progressMessage(32_000_000, total, 2048), value: '67', speed: '2.0 KB/s' },
      { message: progressMessage(32_500_000, total, 0), value: '68', speed: '0 B/s' },
      { message: { progress: 10, progressTotal: 32_500_010, total }, value: '68', speed: '0 B/s' },
      { message: progressMessage(40_000_000, 0, 900), value: null, speed: '900.0 B/s' },
    ];
    for (const { message, value, speed } of messages) {
      await installer.host.deliver(onProgress, message);
      await eventually(async () => {
        assert.equal(await barValue(installer), value, JSON.stringify(message));
        assert.equal(await installer.byTestId('speed').innerText(), speed, JSON.stringify(message));
      });
      if (value === '25') await installer.screenshot('progress');
    }
    download.release();
    await installer.locator(screen('finish')).waitFor();
  });

  test('a percentage written between renders reaches every attribute the bar renders for a value', async (t) => {
    let download;
    const installer = await openInstaller(t, { prepare: (host) => (download = host.hold('download')) });
    await startInstallation(installer);
    const { onProgress } = await download.arrived();
    // The first value is rendered (the bar leaves its no-value phase); the
    // next, in the same phase, is written into the rendered bar.
    await installer.host.deliver(onProgress, progressMessage(23, 100));
    await eventually(async () => assert.equal(await barValue(installer), '23'));
    const rendered = await barAttributes(installer);
    await installer.host.deliver(onProgress, progressMessage(37, 100));
    await eventually(async () => assert.equal(await barValue(installer), '37'));
    const written = await barAttributes(installer);
    const expected = JSON.parse(JSON.stringify(rendered).replace(/\b23\b/g, '37'));
    assert.notDeepEqual(expected, rendered, 'the rendered bar carries its value');
    assert.deepEqual(written, expected);
    download.release();
    await installer.locator(screen('finish')).waitFor();
  });
});

describe('failed installation: dialog text, InstallFail and the failure log', () => {
  const noSpace = 'No space left on device (os error 28)';
  const failures = [
    {
      step: 'info',
      prepare: (host) =>
        host.on('http.fetch', ({ url }) => hostResponse(url, { status: 503, statusText: 'Service Unavailable' })),
      shows: en.hint_error_step_info,
      // Without a manifest the event still goes out, with an empty version.
      error: /^fetch info fail code 503 url \S+\/latest-mac\.yml message Service Unavailable$/,
      version: '',
    },
    {
      step: 'download',
      prepare: (host) =>
        host.on('download', () => {
          throw 'HTTP status client error (404 Not Found) for url (http://127.0.0.1:47801/x.zip)';
        }),
      shows: en.hint_error_step_download,
      error: 'HTTP status client error (404 Not Found) for url (http://127.0.0.1:47801/x.zip)',
    },
    {
      step: 'verify_file',
      prepare: (host) => host.on('verify_file', () => false),
      shows: en.hint_error_step_verify_file,
      error: 'File validation failed, data inconsistent',
    },
    {
      step: 'install',
      prepare: (host) =>
        host.on('install_mac', () => {
          throw 'ditto exited with status 1';
        }),
      shows: en.hint_error_step_install,
      error: 'ditto exited with status 1',
    },
    {
      step: 'install',
      prepare: (host) =>
        host.on('install_mac', () => {
          throw noSpace;
        }),
      shows: en.hint_error_sapce,
      error: noSpace,
    },
    {
      step: 'download',
      prepare: (host) =>
        host.on('download', () => {
          throw `write ${'/Users/tester/Library/Caches/x.zip'}: ${noSpace}`;
        }),
      shows: en.hint_error_sapce,
      error: `write /Users/tester/Library/Caches/x.zip: ${noSpace}`,
    },
  ];

  for (const { step, prepare, shows, error, version = MANIFEST.version } of failures) {
    test(`at ${step} with "${error}" the dialog says "${shows}"`, async (t) => {
      const installer = await openInstaller(t, { prepare });
      await startInstallation(installer);
      const dialog = installer.byTestId('failure-dialog');
      await dialog.waitFor();
      const text = await dialog.innerText();
      assert.ok(text.includes(en.install_faild), text);
      assert.ok(text.includes(shows), text);
      assert.equal(await dialog.locator('[data-testid="dialog-center"]').innerText(), en.retry);
      assert.equal(await dialog.locator('[data-testid="dialog-right"]').innerText(), en.quit);
      assert.equal(await dialog.locator('[data-testid="dialog-close"]').count(), 0);
      assert.equal(await installer.byTestId('header').count(), 1, 'the header is back after a failure');
      if (step === 'install' && error === noSpace) await installer.screenshot('failure');
      const failed = await installer.waitForEvent('InstallFail');
      if (error instanceof RegExp) assert.match(failed.error, error);
      else assert.equal(failed.error, error);
      assert.equal(failed.setp, step);
      assert.equal(failed.version, version);
      await waitFor(
        () =>
          installer.outsideRequests.find(({ method, url }) => method === 'POST' && url.endsWith('/feedback/software/')),
        'the failure log upload',
      );
    });
  }

  test('Retry runs again from the last percentage, with no speed, until the new download reports, and can finish', async (t) => {
    let download;
    const installer = await openInstaller(t, { prepare: (host) => (download = host.hold('download')) });
    await startInstallation(installer);
    const first = await download.arrived();
    await installer.host.deliver(first.onProgress, progressMessage(30, 100, 2048));
    await eventually(async () => assert.equal(await barValue(installer), '30'));
    assert.equal(await spokenPercentage(installer), '30%');
    download.fail('connection reset by peer');
    await installer.byTestId('failure-dialog').waitFor();

    download = installer.host.hold('download');
    await installer.byTestId('dialog-center').click();
    await installer.byTestId('failure-dialog').waitFor({ state: 'detached' });
    const second = await download.arrived();
    await eventually(async () => assert.equal(await stepLabel(installer), en.hint_installer_step_download));
    assert.equal(await barValue(installer), '30', 'the last run’s percentage until a new message');
    assert.equal(await installer.byTestId('speed').innerText(), '0 B/s', 'no speed before the new run’s bytes');
    assert.equal(await spokenPercentage(installer), '', 'the kept percentage is not spoken again');

    // Started over, the download says nothing until it passes the tenth already spoken.
    await installer.host.deliver(second.onProgress, progressMessage(5, 100, 4096));
    await eventually(async () => assert.equal(await barValue(installer), '5'));
    assert.equal(await spokenPercentage(installer), '');
    await installer.host.deliver(second.onProgress, progressMessage(60, 100, 4096));
    await eventually(async () => assert.equal(await barValue(installer), '60'));
    assert.equal(await installer.byTestId('speed').innerText(), '4.0 KB/s');
    assert.equal(await spokenPercentage(installer), '60%');
    download.release();
    await installer.locator(screen('finish')).waitFor();
    await eventually(() => assert.equal(installer.eventNames().filter((name) => name === 'StartInstall').length, 2));
  });

  // The gap between the two presses is the user's, not a wait for the page:
  // the second lands on the dialog while it fades out, or after it has gone.
  for (const gap of [0, 100, 300]) {
    test(`Retry pressed twice ${gap} ms apart starts one run`, async (t) => {
      const installer = await openInstaller(t, { prepare: (host) => host.on('verify_file', () => false) });
      await startInstallation(installer);
      await installer.byTestId('failure-dialog').waitFor();
      const download = installer.host.hold('download');
      const box = await installer.byTestId('dialog-center').boundingBox();
      const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
      await installer.page.mouse.click(x, y);
      if (gap > 0) await new Promise((done) => setTimeout(done, gap));
      await installer.page.mouse.click(x, y);

      await download.arrived();
      const startInstalls = () => installer.eventNames().filter((name) => name === 'StartInstall').length;
      await eventually(() => assert.equal(startInstalls(), 2));
      await installer.quiet();
      assert.equal(startInstalls(), 2, 'one StartInstall for the first run and one for the retry');
      assert.equal(
        installer.host.callsTo('download').length,
        2,
        'one download for the first run and one for the retry',
      );

      // The one retried run goes on to the end.
      installer.host.on('verify_file', () => true);
      download.release();
      await installer.locator(screen('finish')).waitFor();
      assert.equal(installer.host.callsTo('install_mac').length, 1);
    });
  }

  test('Quit pressed while the dialog fades out after Retry is refused, and the next Retry runs', async (t) => {
    const installer = await openInstaller(t, { prepare: (host) => host.on('verify_file', () => false) });
    await startInstallation(installer);
    await installer.byTestId('failure-dialog').waitFor();
    const download = installer.host.hold('download');
    const centre = async (id) => {
      const box = await installer.byTestId(id).boundingBox();
      return [box.x + box.width / 2, box.y + box.height / 2];
    };
    const [retry, quit] = [await centre('dialog-center'), await centre('dialog-right')];
    await installer.page.mouse.click(...retry);
    await installer.page.mouse.click(...quit);
    await installer.waitForEvent('InstallingClickQuit');
    download.release();
    await eventually(() => assert.equal(count(installer, 'InstallFail'), 2));

    await installer.byTestId('dialog-center').click();
    await eventually(() => assert.equal(count(installer, 'StartInstall'), 3));
    assert.equal(installer.host.destroyed, false);
  });

  test('Quit in the failure dialog closes the window', async (t) => {
    const installer = await openInstaller(t, {
      prepare: (host) => host.on('verify_file', () => false),
    });
    await startInstallation(installer);
    await installer.byTestId('failure-dialog').waitFor();
    await installer.byTestId('dialog-right').click();
    await eventually(() => assert.equal(installer.host.destroyed, true));
  });
});

describe('a Retry that fails again', () => {
  const dateAnswer = (url) => hostResponse(url, { headers: [['date', new Date().toUTCString()]] });
  /** The update server refusing the manifest, not before the time (ms) `at` gives; the clock check is answered. */
  const manifestRefused =
    (at = () => 0) =>
    async ({ url }) => {
      if (!isManifest({ url })) return dateAnswer(url);
      const wait = at() - Date.now();
      if (wait > 0) await new Promise((done) => setTimeout(done, wait));
      return hostResponse(url, { status: 503, statusText: 'Service Unavailable' });
    };

  // The delay is the server's, counted from the press of Retry (or as soon as
  // the page asks, when that is later): the second failure comes while the
  // dialog of the first fades out for 100 ms (0 and 50 ms), or once it has gone (400 ms).
  for (const delay of [0, 50, 400]) {
    test(`${delay} ms after Retry: a new alert, the focus on Retry, and Return runs again`, async (t) => {
      const installer = await openInstaller(t, { prepare: (host) => host.on('http.fetch', manifestRefused()) });
      await startInstallation(installer);
      const dialog = installer.byTestId('failure-dialog');
      await eventually(async () => assert.equal(await focusedElement(installer), 'dialog-center'));
      await dialog.evaluate((element) => (element.dataset.shownBefore = 'true'));

      const pressed = Date.now();
      installer.host.on(
        'http.fetch',
        manifestRefused(() => pressed + delay),
      );
      await installer.page.keyboard.press('Enter');
      await eventually(() => assert.equal(count(installer, 'InstallFail'), 2));
      await eventually(async () => {
        assert.equal(await focusedElement(installer), 'dialog-center');
        assert.deepEqual(
          await dialog.evaluateAll((dialogs) =>
            dialogs.map((element) => [element.dataset.state, element.dataset.shownBefore]),
          ),
          [['open', undefined]],
          'one dialog, open, and not the one shown before',
        );
      });
      assert.equal(await dialog.getAttribute('role'), 'alertdialog');

      await installer.page.keyboard.press('Enter');
      await eventually(() => assert.equal(count(installer, 'StartInstall'), 3));
    });
  }
});

describe('carousel', () => {
  test('starts at the first slide and moves on every 2000 ms, round and round', async (t) => {
    let download;
    const installer = await openInstaller(t, { clock: true, prepare: (host) => (download = host.hold('download')) });
    await installer.byTestId('install').waitFor();
    await installer.pauseClock();
    await startInstallation(installer);
    await download.arrived();

    const activeSlide = () =>
      installer
        .byTestId('carousel-slide')
        .evaluateAll((slides) => slides.findIndex((slide) => slide.dataset.active === 'true'));
    assert.equal(await installer.byTestId('carousel-slide').count(), 3);
    assert.equal(await activeSlide(), 0);
    for (const [advance, expected] of [
      [1999, 0],
      [1, 1],
      [2000, 2],
      [2000, 0],
    ]) {
      await installer.page.clock.runFor(advance);
      await eventually(async () => assert.equal(await activeSlide(), expected, `after ${advance} ms more`));
    }
    download.release();
  });
});
