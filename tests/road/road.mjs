// The road of one installation in the real window, shared by the road tests
// and the demo: the build's loopback servers, a default browser that only
// records what it is asked to open, the launched product's reports, and the
// user's steps through the screens.

import { chmodSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';

import { LAUNCH_REPORT_VARIABLE, parseLaunchReport, startUpdateServer } from '../../tools/update-server.mjs';
import { startFeedbackServer } from '../../tools/feedback-server.mjs';
import { waitFor } from '../window/harness.mjs';

/**
 * The settings the installer was built with, read from the CMake cache of its
 * build folder (the executable sits in BUILD/<bundle>.app/Contents/MacOS/).
 */
export function buildSettings(exe) {
  const buildDir = join(dirname(exe), '..', '..', '..');
  const cache = readFileSync(join(buildDir, 'CMakeCache.txt'), 'utf8');
  const settings = new Map(Array.from(cache.matchAll(/^(INSTALLER_\w+):\w+=(.*)$/gm), (match) => [match[1], match[2]]));
  const setting = (name) => {
    const value = settings.get(name);
    if (value === undefined) throw new Error(`${name} is missing from ${buildDir}/CMakeCache.txt`);
    return value;
  };
  const update = new URL(setting('INSTALLER_UPDATE_SERVERS').split(';')[0]);
  const feedback = new URL(setting('INSTALLER_FEEDBACK_SERVER'));
  const parse = new URL(setting('INSTALLER_PARSE_SERVER'));
  for (const url of [update, feedback, parse]) {
    if (url.hostname !== '127.0.0.1' || url.port === '') {
      throw new Error(`the installer was built for ${url.href}, not a loopback port: build it with tools/build.sh`);
    }
  }
  return {
    updatePort: Number(update.port),
    updateBasePath: update.pathname,
    feedbackPort: Number(feedback.port),
    parsePort: Number(parse.port),
    parseAppId: setting('INSTALLER_PARSE_APP_ID'),
    germanWebsite: setting('INSTALLER_WEBSITE_GERMAN').replace(/\/+$/, ''),
  };
}

/**
 * A package gate for the update server: while closed, package downloads wait,
 * so the progress screen stays long enough to be looked at.
 */
export function packageGate() {
  let opened = Promise.resolve();
  let release = () => {};
  let held = 0;
  return {
    close() {
      opened = new Promise((resolve) => (release = resolve));
    },
    open() {
      release();
      opened = Promise.resolve();
    },
    /** How many package requests have reached the gate so far. */
    get held() {
      return held;
    },
    async beforeFile(filePath) {
      if (!filePath.endsWith('.zip')) return;
      held += 1;
      await opened;
    },
  };
}

/** Starts the update and feedback servers on the ports the installer was built for. */
export async function startRoadServers(settings, { releaseRoot, gate }) {
  const update = await startUpdateServer({
    root: releaseRoot,
    port: settings.updatePort,
    basePath: settings.updateBasePath,
    beforeFile: gate.beforeFile,
  });
  let feedback;
  try {
    feedback = await startFeedbackServer({ port: settings.feedbackPort });
  } catch (error) {
    await update.close();
    throw error;
  }
  return {
    update,
    feedback,
    async close() {
      gate.open();
      await Promise.all([update.close(), feedback.close()]);
    },
  };
}

/**
 * Makes a program that appends each address it is given to a file the default
 * browser for http and https, for a user whose XDG folders are userEnv's.
 */
export function recordingBrowser(userEnv, folder) {
  const log = join(folder, 'opened-addresses.txt');
  const program = join(folder, 'record-address');
  writeFileSync(log, '');
  writeFileSync(program, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`);
  chmodSync(program, 0o755);
  const applications = join(userEnv.XDG_DATA_HOME, 'applications');
  mkdirSync(applications, { recursive: true });
  writeFileSync(
    join(applications, 'recording-browser.desktop'),
    '[Desktop Entry]\nType=Application\nName=Recording browser\nNoDisplay=true\n' +
      `Exec=${program} %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n`,
  );
  mkdirSync(userEnv.XDG_CONFIG_HOME, { recursive: true });
  writeFileSync(
    join(userEnv.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=recording-browser.desktop\nx-scheme-handler/https=recording-browser.desktop\n',
  );
  return {
    /** The addresses opened so far, oldest first. */
    opened() {
      return readFileSync(log, 'utf8').split('\n').filter(Boolean);
    },
  };
}

/** The launched product's reports in file, oldest first. */
export function launchReports(file) {
  let text;
  try {
    text = readFileSync(file, 'utf8');
  } catch {
    return [];
  }
  return text
    .split('\n')
    .filter(Boolean)
    .map((line) => parseLaunchReport(line) ?? { unreadable: line });
}

/**
 * The analytics events stored since a moment, in the order they happened
 * (their eventTime, then their arrival), read with the master key; only those
 * of one machine identifier when userID is given.
 */
export async function storedEvents({ server, appId, masterKey }, since, userID) {
  const where = JSON.stringify({
    createdAt: { $gte: { __type: 'Date', iso: since.toISOString() } },
    ...(userID === undefined ? {} : { userID }),
  });
  const query = new URLSearchParams({ where, order: 'eventTime,createdAt', limit: '1000' });
  const response = await fetch(`${server}/classes/TfgEvent?${query}`, {
    headers: { 'X-Parse-Application-Id': appId, 'X-Parse-Master-Key': masterKey },
    signal: AbortSignal.timeout(10000),
  });
  if (!response.ok) throw new Error(`Parse Server answered ${response.status}: ${await response.text()}`);
  return (await response.json()).results;
}

// The user's steps, through the page's DOM contract.

/** The data-screen of the screen on display, or null before the page has rendered. */
export function currentScreen(session) {
  return session.execute('return document.querySelector("[data-screen]")?.getAttribute("data-screen") ?? null');
}

export function waitForScreen(session, screen, timeoutMs = 30000) {
  return waitFor(`the "${screen}" screen`, async () => (await currentScreen(session)) === screen, { timeoutMs });
}

export function waitForElement(session, selector, timeoutMs = 30000) {
  return waitFor(`${selector} to appear`, () => session.execute('return document.querySelector(arguments[0]) !== null', [selector]), {
    timeoutMs,
  });
}

export async function chooseLanguage(session, code) {
  await session.click('[data-testid="language"]');
  const option = `[data-testid="language-option"][data-value="${code}"]`;
  await waitForElement(session, option);
  // A pointer click lands where the option is drawn: not while the menu still
  // slides and scales in.
  await waitFor('the language menu to finish opening', () =>
    session.execute(
      `const menu = document.querySelector(arguments[0])?.closest('[role="menu"]');
       return !!menu && menu.getAnimations({ subtree: true }).every((animation) => animation.playState !== 'running');`,
      [option],
    ),
  );
  await session.click(option);
  await waitFor(`the page to switch to ${code}`, () => session.execute('return document.querySelector(arguments[0]) === null', [option]));
}

export async function pressInstall(session) {
  await waitFor('the Install button to be enabled', () => session.execute('return document.querySelector(\'[data-testid="install"]\')?.disabled === false'));
  await session.click('[data-testid="install"]');
  await waitForScreen(session, 'start');
}

/** Waits until the progress screen is in its download step and the download is held at gate. */
export async function waitForHeldDownload(session, gate, heldBefore) {
  await waitFor('the package request to reach the update server', () => gate.held > heldBefore, { timeoutMs: 30000 });
  await waitForElement(session, '[data-testid="speed"]', 10000);
}

export async function pressRetry(session) {
  await session.click('[data-testid="failure-dialog"] [data-testid="dialog-center"]');
}

/** Presses Start Now, which ends the installer; resolves with its exit status. */
export function pressStartNow(session) {
  return session.clickToEnd('[data-testid="start-now"]');
}
