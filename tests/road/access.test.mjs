// The installation road as a screen-reader user and a keyboard-only user walk
// it, in the real window: the accessibility tree and events read through
// AT-SPI on the session's accessibility bus, keys typed into the X server with
// xdotool. Run through run.sh (see CMakeLists), which passes the executable and
// provides the D-Bus session bus with its accessibility bus.

import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import {
  accessibles,
  accessibleTree,
  doAction,
  focusedAccessible,
  isSpoken,
  listenToAccessibility,
  pressKeys,
  waitForFocus,
} from '../window/atspi.mjs';
import { waitFor, windowsOf } from '../window/harness.mjs';
import { roadFixture } from './fixture.mjs';
import { launchReports, packagePace, startRoad as startRoadFor, waitForScreen } from './road.mjs';

const limit = { timeout: 240000 };
const texts = (language) =>
  JSON.parse(readFileSync(new URL(`../../page/src/texts/${language}.json`, import.meta.url), 'utf8'));
const en = texts('en');
const de = texts('de');

const pace = packagePace();
const frame = roadFixture({ version: '2.0.1', pace });
// The package as the release made it, read when first broken.
let goodPackage;

/** A package of the right size that does not match the manifest's digest: the installation fails after the download. */
function breakPackage() {
  goodPackage ??= readFileSync(frame.packagePath);
  writeFileSync(frame.packagePath, Buffer.alloc(goodPackage.length, 0x5a));
}

function mendPackage() {
  writeFileSync(frame.packagePath, goodPackage);
}

/** Takes the manifest off the update server, which then answers 404 at once; putManifestBack() undoes it. */
function removeManifest() {
  renameSync(frame.manifestPath, `${frame.manifestPath}.away`);
}

function putManifestBack() {
  if (existsSync(`${frame.manifestPath}.away`)) renameSync(`${frame.manifestPath}.away`, frame.manifestPath);
}

/** The road's installer with its window, the tree's reader and a keyboard. */
async function startRoad() {
  const { xvfb } = frame;
  const road = await startRoadFor({ exe: frame.exe, xvfb, servers: frame.servers, artifactsDir: frame.artifactsDir });
  const { pid } = road.session;
  const [window] = await waitFor('the installer window', () =>
    windowsOf(xvfb.display, pid).then((list) => list.length === 1 && list),
  );
  return {
    ...road,
    tree: () => accessibleTree(xvfb.display, pid),
    keys: (...keys) => pressKeys(xvfb.display, window.id, ...keys),
    focusOn: (role, name) => waitForFocus(xvfb.display, pid, role, name),
    act: (role, name, action) => doAction(xvfb.display, pid, role, name, action),
  };
}

function find(tree, role, name) {
  return accessibles(tree).find((node) => node.role === role && (name === undefined || node.name === name));
}

/** The one text of the page's carousel that assistive technology reads. */
function carouselTexts(tree) {
  const slides = [1, 2, 3].map((index) => en[`hint_install_carousel_${index}`]);
  const read = accessibles(tree)
    .filter((node) => node.above.includes('document web'))
    .map((node) => `${node.name}\n${node.text ?? ''}`)
    .join('\n');
  return slides.filter((slide) => read.includes(slide));
}

describe('the road for assistive technology and the keyboard', () => {
  test('a download is spoken: each step and tenth once, the failure, and a Retry that fails at once; the progress screen is read as it is seen', limit, async () => {
    breakPackage();
    const road = await startRoad();
    const bus = await listenToAccessibility(frame.xvfb.display);
    try {
      const welcome = await road.tree();
      assert.ok(find(welcome, 'combo box', 'Language: English'), 'the language button says what it chooses');
      assert.deepEqual(
        ['push button', 'check box', 'link'].map((role) => Boolean(find(welcome, role))),
        [true, true, true],
      );

      pace.arm();
      await road.act('push button', en.install, 'press');
      const spoken = (text) => bus.waitFor(`"${text}" to be announced`, (event) => isSpoken(event, text));
      await spoken(en.hint_installer_step_download);
      for (let tenth = 10; tenth <= 90; tenth += 10) {
        await spoken(`${tenth}%`);
        if (tenth === 50) {
          const progress = await road.focusOn('progress bar', en.hint_installer_step_download);
          assert.equal(find(progress, 'progress bar').value, 50);
          const speed = accessibles(progress).find((node) => /^[\d.]+ [KMG]?B\/s$/.test(node.text ?? ''));
          assert.equal(speed?.role, 'paragraph', `the speed is a readable element in ${JSON.stringify(progress)}`);
          assert.equal(carouselTexts(progress).length, 1, 'only the slide on display is read');
          // Nothing on this screen to Tab to: the focus stays on the bar.
          await road.keys('Tab', 'Tab');
          await road.focusOn('progress bar', en.hint_installer_step_download);
        }
        pace.next();
      }
      // The steps after the download pass in a moment here: their regions'
      // paragraphs are gone before anyone could ask for their text. The
      // failure comes as the dialog's text, and as the focus on Retry inside
      // an assertive region.
      await bus.waitFor('the failure to be put on the bus', (event) =>
        event.type === 'object:children-changed:add' &&
        (event.data?.text ?? '').startsWith(`${en.install_faild}\n${en.hint_error_step_verify_file}`),
      );
      await bus.waitFor('the focus to move to Retry in the failure alert', (event) =>
        event.type === 'object:state-changed:focused' &&
        event.detail1 === 1 &&
        event.source.name === en.retry &&
        event.source.live === 'assertive',
      );
      await road.focusOn('push button', en.retry);

      // The download's step as its bar's name, and each tenth, once; the
      // steps after it pass in a moment here, so each is spoken once at most.
      const timesSpoken = (text) => bus.events.filter((event) => isSpoken(event, text)).length;
      const tenths = [10, 20, 30, 40, 50, 60, 70, 80, 90].map((tenth) => `${tenth}%`);
      const downloadTexts = [en.hint_installer_step_download, ...tenths];
      assert.deepEqual(
        downloadTexts.map((text) => [text, timesSpoken(text)]),
        downloadTexts.map((text) => [text, 1]),
      );
      for (const step of ['info', 'verify_file', 'install', 'clean']) {
        const text = en[`hint_installer_step_${step}`];
        assert.ok(timesSpoken(text) <= 1, `"${text}" spoken ${timesSpoken(text)} times`);
      }

      // A Retry that fails at once (the manifest gone, a 404 in a moment): the
      // new failure comes while the last dialog still fades out, and is a new
      // alert with the focus on its Retry all the same.
      removeManifest();
      const retried = bus.events.length;
      await road.keys('Return');
      await bus.waitFor(
        'the second failure to be put on the bus as a new alert',
        (event) =>
          event.type === 'object:children-changed:add' &&
          (event.data?.text ?? '').startsWith(`${en.install_faild}\n${en.hint_error_step_info}`),
        { from: retried },
      );
      await bus.waitFor(
        'the focus to move to Retry in the second failure alert',
        (event) =>
          event.type === 'object:state-changed:focused' &&
          event.detail1 === 1 &&
          event.source.name === en.retry &&
          event.source.live === 'assertive',
        { from: retried },
      );
      await road.focusOn('push button', en.retry);

      putManifestBack();
      mendPackage();
      await road.keys('Return');
      await waitForScreen(road.session, 'finish', 60000);
      await road.focusOn('push button', en.start_now);
    } finally {
      // What the installation put on the bus, for the record.
      mkdirSync(frame.artifactsDir, { recursive: true });
      writeFileSync(join(frame.artifactsDir, 'accessibility-events.json'), JSON.stringify(bus.events, null, 1));
      putManifestBack();
      mendPackage();
      await bus.stop();
      await road.end();
    }
  });

  test('the quit dialog takes the focus on Continue, keeps it while open and gives it back; Tab stays in the page', limit, async () => {
    const road = await startRoad();
    try {
      await road.keys('Tab');
      await road.focusOn('push button', en.quit);
      await road.keys('Return');
      await road.focusOn('push button', en.continue);
      for (const name of [en.cancel, en.quit, en.continue]) {
        await road.keys('Tab');
        const tree = await road.focusOn('push button', name);
        assert.ok(find(tree, 'push button', en.continue), 'the dialog is still open');
      }
      await road.keys('Return');
      await road.focusOn('push button', en.quit);

      // Once round the welcome screen and back to where it began.
      const stops = [
        ['push button', en.install],
        ['check box', 'I agree to the Brindle End User License Agreement · Privacy Policy'],
        ['link', 'End User License Agreement'],
        ['link', 'Privacy Policy'],
        ['combo box', 'Language: English'],
        ['push button', en.quit],
      ];
      for (const [role, name] of stops) {
        await road.keys('Tab');
        const tree = await road.focusOn(role, name);
        assert.equal(focusedAccessible(tree).inPage, true);
      }
      assert.equal(await waitForScreen(road.session, 'config'), true);
    } finally {
      await road.end();
    }
  });

  test('keys only: welcome, language, Install, a failure, Retry, finished, Return starts the product', limit, async () => {
    breakPackage();
    const road = await startRoad();
    try {
      // The language button through its accessibility action, as a screen reader opens it.
      await road.act('combo box', 'Language: English', await actionOf(road, 'combo box', 'Language: English'));
      await waitFor('the language menu to open', async () => find(await road.tree(), 'radio menu item', 'Deutsch'));
      await road.keys('Escape');
      await road.focusOn('combo box', 'Language: English');

      await road.keys('Return');
      await road.focusOn('radio menu item', 'English');
      await road.keys('Down');
      await road.focusOn('radio menu item', 'Deutsch');
      await road.keys('Return');
      await road.focusOn('combo box', 'Sprache: Deutsch');

      await road.keys('Tab');
      await road.focusOn('push button', de.quit);
      await road.keys('Tab');
      await road.focusOn('push button', de.install);
      await road.keys('Return');

      await road.focusOn('push button', de.retry);
      mendPackage();
      await road.keys('Return');
      await waitForScreen(road.session, 'finish', 60000);
      await road.focusOn('push button', de.start_now);
      await road.keys('Return');
      assert.equal(await road.session.exitStatus(30000), 0);
      const reports = await waitFor('the product to report its start', () => {
        const lines = launchReports(road.reportFile);
        return lines.length > 0 && lines;
      });
      assert.equal(reports[0].startLang, 'de');
    } finally {
      mendPackage();
      await road.end();
    }
  });
});

/** The one action the accessible with role and name offers. */
async function actionOf(road, role, name) {
  const node = find(await road.tree(), role, name);
  assert.ok(node, `no ${role} named ${name}`);
  assert.equal(node.actions?.length, 1, `${role} ${name} offers ${JSON.stringify(node.actions)}`);
  return node.actions[0];
}
