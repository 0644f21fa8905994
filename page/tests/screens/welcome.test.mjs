import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { eventually, installerWindows, screen, systemInfo, texts } from './harness.mjs';

const openInstaller = installerWindows();
const en = texts('en');
const de = texts('de');

const checkbox = (installer) => installer.byTestId('agree');

describe('agreement box', () => {
  test('starts ticked; unticking disables Install and ticking enables it again', async (t) => {
    const installer = await openInstaller(t);
    const install = installer.byTestId('install');
    await install.waitFor();
    await installer.screenshot('welcome');
    assert.equal(await checkbox(installer).getAttribute('aria-checked'), 'true');
    assert.equal(await install.isEnabled(), true);

    await checkbox(installer).click();
    assert.equal(await checkbox(installer).getAttribute('aria-checked'), 'false');
    assert.equal(await install.isDisabled(), true);

    await checkbox(installer).click();
    assert.equal(await install.isEnabled(), true);
  });

  test('clicking the agreement text (not a link) toggles the box too', async (t) => {
    const installer = await openInstaller(t);
    await installer.page.getByText('I agree to the').click({ position: { x: 4, y: 4 } });
    assert.equal(await checkbox(installer).getAttribute('aria-checked'), 'false');
  });
});

describe('disk check before the installation starts', () => {
  const plenty = 200_000_000_000;
  const cases = [
    { name: 'the root volume has room', disks: [{ mount_point: '/', available_space: plenty }], starts: true },
    {
      name: 'exactly 500 MB free is enough',
      disks: [{ mount_point: '/', available_space: 524_288_000 }],
      starts: true,
    },
    { name: 'one byte short of 500 MB', disks: [{ mount_point: '/', available_space: 524_287_999 }], starts: false },
    {
      name: 'mount points compare without case',
      disks: [{ mount_point: '/APPLICATIONS', available_space: plenty }],
      starts: true,
    },
    {
      name: 'the first matching volume wins, not the longest',
      disks: [
        { mount_point: '/', available_space: 1000 },
        { mount_point: '/Applications', available_space: plenty },
      ],
      starts: false,
    },
    {
      name: 'a volume that does not hold the folder does not count',
      disks: [
        { mount_point: '/Volumes/Backup', available_space: plenty },
        { mount_point: '/', available_space: plenty },
      ],
      starts: true,
    },
    {
      name: 'no volume holds the folder',
      disks: [{ mount_point: '/Volumes/Data', available_space: plenty }],
      starts: false,
    },
    { name: 'no volumes at all', disks: [], starts: false },
  ];

  for (const { name, disks, starts } of cases) {
    test(`${name}: ${starts ? 'progress screen' : 'disk-space dialog'}`, async (t) => {
      const installer = await openInstaller(t, {
        prepare: (host) => host.on('get_system_info', () => systemInfo(disks)),
      });
      await installer.byTestId('install').click();
      if (starts) {
        await installer.locator(screen('start')).waitFor();
      } else {
        await installer.byTestId('disk-dialog').waitFor();
        assert.equal(await installer.locator(screen('start')).count(), 0);
      }
    });
  }

  test('a failing system query counts as no room; the dialog names 500 MB and the installation does not start', async (t) => {
    const installer = await openInstaller(t, {
      prepare: (host) => {
        host.on('get_system_info', () => {
          throw 'sysinfo: permission denied';
        });
      },
    });
    await installer.byTestId('install').click();
    const dialog = installer.byTestId('disk-dialog');
    await dialog.waitFor();
    assert.equal(await dialog.getAttribute('role'), 'alertdialog');
    assert.match(await dialog.innerText(), /500 MB/);
    assert.ok((await dialog.innerText()).includes(en.hint_error_sapce_mb.replace('{{size}}', '500 MB')));
    assert.equal(await installer.byTestId('dialog-right').innerText(), en.ok);

    await installer.byTestId('dialog-right').click();
    await dialog.waitFor({ state: 'detached' });
    await installer.quiet();
    assert.equal(await installer.locator(screen('config')).count(), 1);
    assert.equal(installer.host.callsTo('download').length, 0);
    assert.ok(!installer.eventNames().includes('StartInstall'));
  });

  test('every press asks the system again, so freeing space lets the next press start', async (t) => {
    let disks = [{ mount_point: '/', available_space: 10 }];
    const installer = await openInstaller(t, {
      prepare: (host) => host.on('get_system_info', () => systemInfo(disks)),
    });
    await installer.byTestId('install').click();
    await installer.byTestId('disk-dialog').waitFor();
    await installer.byTestId('dialog-right').click();
    await installer.byTestId('disk-dialog').waitFor({ state: 'detached' });

    disks = [{ mount_point: '/', available_space: 10_000_000_000 }];
    await installer.byTestId('install').click();
    await installer.locator(screen('start')).waitFor();
  });

  test('from the keyboard: the dialog takes the focus on OK, keeps it, and Return gives it back to Install', async (t) => {
    const installer = await openInstaller(t, {
      prepare: (host) => host.on('get_system_info', () => systemInfo([{ mount_point: '/', available_space: 10 }])),
    });
    const focused = () => installer.page.evaluate(() => document.activeElement?.getAttribute('data-testid') ?? null);
    await installer.byTestId('install').focus();
    await installer.page.keyboard.press('Enter');
    await installer.byTestId('disk-dialog').waitFor();
    await eventually(async () => assert.equal(await focused(), 'dialog-right'));
    // Its one button is the dialog's only stop.
    for (const key of ['Tab', 'Shift+Tab']) {
      await installer.page.keyboard.press(key);
      assert.equal(await focused(), 'dialog-right', key);
    }
    await installer.page.keyboard.press('Enter');
    await installer.byTestId('disk-dialog').waitFor({ state: 'detached' });
    await eventually(async () => assert.equal(await focused(), 'install'));
  });
});

describe('agreement links', () => {
  for (const { link, event, key } of [
    { link: 'link-terms', event: 'ClickLicenseAgreement', key: 'terms-and-conditions' },
    { link: 'link-privacy', event: 'ClickPrivacyPolicy', key: 'privacy-policy' },
  ]) {
    test(`${link} opens its address in the browser, reports ${event} and leaves the page where it is`, async (t) => {
      const installer = await openInstaller(t);
      const href = await installer.byTestId(link).getAttribute('href');
      assert.match(href, new RegExp(`^https?://.+/${key}/$`));
      const before = installer.page.url();

      await installer.byTestId(link).click();
      const sent = await installer.waitForEvent(event);
      assert.equal(sent.eventInfo, href);
      assert.deepEqual(installer.host.openedUrls, [href]);
      assert.equal(installer.page.url(), before);
      assert.equal(await checkbox(installer).getAttribute('aria-checked'), 'true', 'the link is not the box');
    });
  }
});

describe('language choice', () => {
  test('choosing German switches the texts at once and reports SelectLanguage with the code', async (t) => {
    const installer = await openInstaller(t);
    const language = installer.byTestId('language');
    assert.match(await language.innerText(), /English/);

    await language.click();
    const options = installer.byTestId('language-option');
    assert.deepEqual(await options.evaluateAll((items) => items.map((item) => item.dataset.value)), [
      'en',
      'de',
      'fr',
      'hk',
      'ja',
    ]);
    await installer.locator('[data-testid="language-option"][data-value="de"]').click();

    await eventually(async () => assert.equal(await installer.byTestId('install').innerText(), de.install));
    assert.match(await language.innerText(), /Deutsch/);
    const sent = await installer.waitForEvent('SelectLanguage');
    assert.equal(sent.eventInfo, 'de');
    assert.match(
      await installer.byTestId('link-terms').getAttribute('href'),
      /^https?:\/\/.+\/terms-and-conditions\/$/,
    );
  });

  // The stored choice keeps the page's code; the document names a language tag.
  for (const [code, tag] of [
    ['en', 'en'],
    ['de', 'de'],
    ['fr', 'fr'],
    ['hk', 'zh-HK'],
    ['ja', 'ja'],
  ]) {
    test(`choosing ${code} names the document ${tag}, stores "${code}", and the next start does the same`, async (t) => {
      const installer = await openInstaller(t, { storage: { lang: code === 'en' ? 'de' : 'en' } });
      const documentLanguage = () => installer.page.evaluate(() => document.documentElement.lang);
      await installer.byTestId('language').click();
      await installer.locator(`[data-testid="language-option"][data-value="${code}"]`).click();
      await eventually(async () => assert.equal(await documentLanguage(), tag));
      assert.equal((await installer.localStorage()).lang, code);

      await installer.page.reload();
      await installer.byTestId('install').waitFor();
      assert.equal(await documentLanguage(), tag);
    });
  }

  test('the button opens the menu on its accessibility action, whatever the pointer did before', async (t) => {
    const installer = await openInstaller(t);
    const button = installer.byTestId('language');
    const box = await button.boundingBox();
    // Pressed on the button and let go elsewhere: the press opens the menu, no click follows.
    await installer.page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await installer.page.mouse.down();
    await installer.page.mouse.move(20, 20);
    await installer.page.mouse.up();
    await installer.byTestId('language-option').first().waitFor();
    await installer.page.keyboard.press('Escape');
    await installer.byTestId('language-option').first().waitFor({ state: 'detached' });

    // What assistive technology's action does: a click that no pointer made.
    await button.evaluate((element) => element.click());
    await installer.byTestId('language-option').first().waitFor();
  });

  test('later events carry the chosen language', async (t) => {
    const installer = await openInstaller(t);
    await installer.byTestId('language').click();
    await installer.locator('[data-testid="language-option"][data-value="fr"]').click();
    await installer.byTestId('link-privacy').click();
    const sent = await installer.waitForEvent('ClickPrivacyPolicy');
    assert.equal(sent.language, 'fr');
  });
});
