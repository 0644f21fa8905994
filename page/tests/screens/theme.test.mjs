// The page ships the component kit's theme pruned to what it uses. Here every
// element of every screen and dialog must come out styled exactly as under the
// kit's whole theme: the same computed value for every property, on the
// element and on its ::before and ::after.

import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { basename, join } from 'node:path';
import { describe, test } from 'node:test';
import { installerWindows, progressMessage, screen, startInstallation } from './harness.mjs';

const openInstaller = installerWindows();
let wholeThemeText;

/**
 * The stylesheet as it would be without pruning: the kit's whole theme, then
 * the page's own style sheets, their pictures at the built names. The page's
 * sheets style classes of their own, so their order among themselves does not
 * matter; index.css comes first, as in the build.
 */
function wholeTheme() {
  const assets = join(process.env.PAGE_DIST, 'assets');
  const builtPicture = (name) => {
    const dot = name.lastIndexOf('.');
    const file = readdirSync(assets).find((candidate) =>
      new RegExp(`^${name.slice(0, dot)}-[\\w-]+\\${name.slice(dot)}$`).test(candidate),
    );
    assert.ok(file, `the built page has the picture ${name}`);
    return `/assets/${file}`;
  };
  const sources = new URL('../../src/', import.meta.url).pathname;
  const own = readdirSync(sources, { recursive: true })
    .filter((path) => path.endsWith('.css'))
    .sort((a, b) => (a === 'index.css' ? -1 : b === 'index.css' ? 1 : a.localeCompare(b)))
    .map((path) =>
      readFileSync(join(sources, path), 'utf8').replace(
        /url\(['"]?([^'")]+)['"]?\)/g,
        (_match, address) => `url(${builtPicture(basename(address))})`,
      ),
    );
  const kit = readFileSync(new URL('../../node_modules/@radix-ui/themes/styles.css', import.meta.url), 'utf8');
  return [kit, ...own].join('\n');
}
const WHOLE_THEME_PATH = '/whole-theme.css';

/**
 * Every element's computed style, keyed by its position in the document. Custom
 * properties are left out (the whole theme defines hundreds nobody reads; what
 * they change shows in the real properties), and so are the properties that an
 * endless animation (the indeterminate bar) keeps changing; which animations
 * run is compared instead.
 */
function computedStyles() {
  const camel = (name) => name.replace(/-([a-z])/g, (_match, letter) => letter.toUpperCase());
  // Per element and pseudo-element: the names of its animations and
  // transitions, and the properties they change.
  const animated = new Map();
  for (const animation of document.getAnimations()) {
    const { target, pseudoElement } = animation.effect;
    if (!animated.has(target)) animated.set(target, new Map());
    const byPseudo = animated.get(target);
    const entry = byPseudo.get(pseudoElement ?? '') ?? { names: [], properties: new Set() };
    entry.names.push(animation.animationName ?? `transition of ${animation.transitionProperty}`);
    for (const name of animation.effect.getKeyframes().flatMap(Object.keys)) entry.properties.add(name);
    byPseudo.set(pseudoElement ?? '', entry);
  }
  // The swapped-in stylesheet's own element would shift every later key.
  const elements = [document.documentElement, ...document.documentElement.querySelectorAll('*')].filter(
    (element) => !element.matches('link[data-whole-theme]'),
  );
  const styles = {};
  elements.forEach((element, index) => {
    const key = `${index} ${element.tagName.toLowerCase()}${element.dataset.testid ? `[${element.dataset.testid}]` : ''}`;
    for (const pseudo of ['', '::before', '::after']) {
      const style = getComputedStyle(element, pseudo || null);
      if (pseudo && style.content === 'none') continue;
      const moving = animated.get(element)?.get(pseudo) ?? { names: [], properties: new Set() };
      // An animation whose keyframes are missing does not run at all: compare which ones run.
      const values = { animations: moving.names.sort().join(', ') };
      for (const name of style) {
        if (!name.startsWith('--') && !moving.properties.has(camel(name))) values[name] = style.getPropertyValue(name);
      }
      styles[key + pseudo] = values;
    }
  });
  return styles;
}

/**
 * Waits until the animations that are running and will end (a dialog fading
 * in) have ended; endless ones and those still waiting out a delay stay. An
 * animation just created is pending, without a progress yet: it is waited
 * for until it runs, so that it is not taken for one waiting out a delay.
 */
async function animationsSettled() {
  await Promise.all(document.getAnimations().map((animation) => animation.ready));
  const ending = document.getAnimations().filter((animation) => {
    const timing = animation.effect.getComputedTiming();
    return timing.endTime !== Infinity && timing.progress !== null;
  });
  await Promise.all(ending.map((animation) => animation.finished));
}

/** The page's own stylesheet swapped for `href` (or back, for null). */
async function useStylesheet(page, href) {
  await page.evaluate(async (href) => {
    const own = [...document.querySelectorAll('link[rel="stylesheet"]:not([data-whole-theme])')];
    document.querySelector('link[data-whole-theme]')?.remove();
    if (href) {
      const whole = Object.assign(document.createElement('link'), { rel: 'stylesheet', href });
      whole.dataset.wholeTheme = '';
      await new Promise((loaded, failed) => {
        whole.onload = loaded;
        whole.onerror = () => failed(new Error(`${href} did not load`));
        document.head.append(whole);
      });
    }
    // The sheet, not the link: a link enabled again would load its file anew, later.
    for (const link of own) link.sheet.disabled = Boolean(href);
  }, href);
}

async function assertStyledLikeWholeTheme(installer, what) {
  const { page } = installer;
  await page.evaluate(animationsSettled);
  const pruned = await page.evaluate(computedStyles);
  await useStylesheet(page, WHOLE_THEME_PATH);
  await page.evaluate(animationsSettled);
  const whole = await page.evaluate(computedStyles);
  await useStylesheet(page, null);

  const differences = [];
  for (const key of new Set([...Object.keys(pruned), ...Object.keys(whole)])) {
    for (const name of new Set([...Object.keys(pruned[key] ?? {}), ...Object.keys(whole[key] ?? {})])) {
      const [mine, theirs] = [pruned[key]?.[name], whole[key]?.[name]];
      if (mine !== theirs) differences.push(`${key} ${name}: ${mine} (pruned) vs ${theirs} (whole theme)`);
    }
  }
  assert.ok(Object.keys(pruned).length > 20, `${what}: the page has its elements`);
  assert.deepEqual(differences.slice(0, 20), [], `${what}: ${differences.length} values differ`);
}

async function openWithWholeThemeAtHand(t, options) {
  const installer = await openInstaller(t, { clock: true, ...options });
  await installer.page.route(`${installer.origin}${WHOLE_THEME_PATH}`, (route) =>
    route.fulfill({ status: 200, contentType: 'text/css', body: (wholeThemeText ??= wholeTheme()) }),
  );
  // The carousel and other timers wait for the test, so nothing moves between the two looks.
  await installer.pauseClock();
  return installer;
}

describe('the pruned theme styles every screen like the whole theme', () => {
  test('welcome screen, quit dialog, language menu and test-mode dialog', async (t) => {
    const installer = await openWithWholeThemeAtHand(t, { storage: { debug_test: 'true' } });
    await installer.byTestId('install').waitFor();
    await assertStyledLikeWholeTheme(installer, 'welcome screen');

    await installer.requestClose();
    await installer.byTestId('quit-dialog').waitFor();
    await assertStyledLikeWholeTheme(installer, 'quit dialog');
    await installer.byTestId('dialog-right').click();
    await installer.byTestId('quit-dialog').waitFor({ state: 'detached' });

    await installer.byTestId('language').click();
    await installer.byTestId('language-option').first().waitFor();
    await assertStyledLikeWholeTheme(installer, 'language menu');
    await installer.page.keyboard.press('Escape');

    await installer.byTestId('debug-button').click();
    await installer.byTestId('debug-dialog').waitFor();
    await assertStyledLikeWholeTheme(installer, 'test-mode dialog');
  });

  test('progress screen with a value, with the indeterminate bar, and finished screen', async (t) => {
    let download;
    let verification;
    const installer = await openWithWholeThemeAtHand(t, {
      prepare: (host) => {
        download = host.hold('download');
        verification = host.hold('verify_file');
      },
    });
    await startInstallation(installer);
    const { onProgress } = await download.arrived();
    await installer.host.deliver(onProgress, progressMessage(12_000_000, 48_000_000, 1_572_864));
    // The page draws progress on the next frame, and frames follow the paused clock.
    await installer.page.clock.runFor(100);
    await installer.locator('[data-testid="progress"][aria-valuenow]').waitFor();
    await assertStyledLikeWholeTheme(installer, 'progress screen');

    download.release();
    await verification.arrived();
    await installer.locator('[data-testid="progress"]:not([aria-valuenow])').waitFor();
    await assertStyledLikeWholeTheme(installer, 'indeterminate bar');

    verification.release();
    await installer.locator(screen('finish')).waitFor();
    await assertStyledLikeWholeTheme(installer, 'finished screen');
  });

  test('failure dialog', async (t) => {
    const installer = await openWithWholeThemeAtHand(t, { prepare: (host) => host.on('verify_file', () => false) });
    await startInstallation(installer);
    await installer.byTestId('failure-dialog').waitFor();
    await assertStyledLikeWholeTheme(installer, 'failure dialog');
  });
});
