import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { installerWindows, MANIFEST, screen, texts } from './harness.mjs';

const openInstaller = installerWindows();
const FIRST_OPEN_KEY = 'first_open_uninstaller';

describe('open events at start', () => {
  const starts = [
    { name: 'first start', stored: undefined, events: ['OpenInstallationPackage', 'FirstOpenInstallationPackage'] },
    {
      name: 'a flag of "true" is not "yes"',
      stored: 'true',
      events: ['OpenInstallationPackage', 'FirstOpenInstallationPackage'],
    },
    { name: 'second start', stored: 'yes', events: ['OpenInstallationPackage'] },
  ];
  for (const { name, stored, events } of starts) {
    test(`${name}: ${events.join(' then ')}, and the flag holds "yes"`, async (t) => {
      const installer = await openInstaller(t, { storage: stored === undefined ? {} : { [FIRST_OPEN_KEY]: stored } });
      // The last expected event first: on a busy machine the page can pause
      // longer than the quiet spell between the two events.
      await installer.waitForEvent(events.at(-1));
      await installer.quiet();
      assert.deepEqual(installer.eventNames(), events);
      assert.equal((await installer.localStorage())[FIRST_OPEN_KEY], 'yes');
      const [open] = installer.events;
      assert.equal(open.version, MANIFEST.version, 'sent after the manifest was read');
      assert.equal(open.os, 'mac');
    });
  }

  test('the welcome screen is usable while the start-up requests are still unanswered', async (t) => {
    const installer = await openInstaller(t, { prepare: (host) => host.hold('http.fetch') });
    await installer.locator(screen('config')).waitFor();
    assert.equal(await installer.byTestId('install').innerText(), texts('en').install);
    await installer.byTestId('agree').click();
    assert.equal(await installer.byTestId('install').isDisabled(), true);
    assert.deepEqual(installer.eventNames(), []);
  });
});

describe('what the webview would otherwise offer', () => {
  test('no context menu and no drag, on pictures, links, the header or buttons', async (t) => {
    const installer = await openInstaller(t);
    await installer.byTestId('product-icon').waitFor();
    const targets = ['product-icon', 'link-terms', 'header', 'install'];
    const allowed = {};
    for (const target of targets) {
      allowed[target] = await installer.byTestId(target).evaluate((node) => ({
        contextmenu: node.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2 })),
        dragstart: node.dispatchEvent(new DragEvent('dragstart', { bubbles: true, cancelable: true })),
      }));
    }
    const nothingAllowed = Object.fromEntries(
      targets.map((target) => [target, { contextmenu: false, dragstart: false }]),
    );
    assert.deepEqual(allowed, nothingAllowed);
  });
});

describe('the background of the frame', () => {
  test('once drawn as a bitmap, the bitmap covers the whole picture and the vector is dropped', async (t) => {
    const installer = await openInstaller(t);
    const main = installer.page.locator('main.page-main[data-background="bitmap"]');
    await main.waitFor();
    const shown = await main.evaluate((node) => {
      const canvas = node.querySelector('canvas.page-background');
      const pixels = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height).data;
      let seeThrough = 0;
      for (let alpha = 3; alpha < pixels.length; alpha += 4) if (pixels[alpha] !== 255) seeThrough += 1;
      const box = canvas.getBoundingClientRect();
      return {
        vector: getComputedStyle(node).backgroundImage,
        bitmap: [canvas.width, canvas.height],
        placed: [box.left, box.top, box.width, box.height],
        seeThrough,
      };
    });
    const scale = await installer.page.evaluate(() => devicePixelRatio);
    assert.deepEqual(shown, {
      vector: 'none',
      bitmap: [600 * scale, 400 * scale],
      placed: [0, 0, 600, 400],
      seeThrough: 0,
    });
  });
});
