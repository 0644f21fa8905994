// The road of one installation in the real window, shared by the road tests
// and the demo: the build's loopback servers, a default browser that only
// records what it is asked to open, the launched product's reports, and the
// user's steps through the screens.

import { randomBytes } from 'node:crypto';
import { chmodSync, existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { APP_NAME, LAUNCH_REPORT_VARIABLE, parseLaunchReport, startUpdateServer } from '../../tools/update-server.mjs';
import { CRASH_REPORT_PATH, startFeedbackServer } from '../../tools/feedback-server.mjs';
import { childEnv, createSession, freshUserDirs, startDriver, temporaryFolder, waitFor } from '../window/harness.mjs';

const bundleName = `${APP_NAME}.app`;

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
 * As root the installer writes "/Applications" first. Each road mounts a
 * folder of its own over it in a private mount namespace, which needs the
 * mount point: it is made here when missing and left for good, since removing
 * a folder another run's namespace has mounted over detaches that mount.
 */
export function makeApplicationsMountPoint() {
  if (process.getuid() === 0) mkdirSync('/Applications', { recursive: true });
}

/**
 * What run.sh hands a road test file: the installer `exe` with its build's
 * settings, the Parse Server it started, and the folder for pictures.
 */
export function roadSetup() {
  const exe = process.env.INSTALLER_EXE;
  if (!exe) throw new Error('INSTALLER_EXE must name the installer executable (run.sh sets it)');
  return {
    exe,
    settings: buildSettings(exe),
    parse: parseTestServer(),
    artifactsDir: fileURLToPath(new URL('./artifacts/', import.meta.url)),
  };
}

/** The Parse Server run.sh started (tools/parse-test-env.sh), as storedEvents takes it. */
export function parseTestServer() {
  const parse = {
    server: process.env.PARSE_TEST_SERVER,
    appId: process.env.PARSE_TEST_APP_ID,
    masterKey: process.env.PARSE_TEST_MASTER_KEY,
  };
  if (!parse.server || !parse.masterKey) throw new Error('PARSE_TEST_SERVER and PARSE_TEST_MASTER_KEY must be set (run.sh sets them)');
  return parse;
}

/**
 * A gate for the update server's files ending in `suffix`: while closed, their
 * requests wait unanswered. Closed on the package, the progress screen stays
 * long enough to be looked at; closed on the manifest, the server is silent.
 */
export function fileGate(suffix) {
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
    /** How many requests have reached the gate so far. */
    get held() {
      return held;
    },
    async beforeFile(filePath) {
      if (!filePath.endsWith(suffix)) return;
      held += 1;
      await opened;
    },
  };
}

export const packageGate = () => fileGate('.zip');

/**
 * Stalls package downloads for the update server, as a link that stops
 * carrying anything while the connection stays open: after once(at,
 * bytesPerSecond), the next package body goes out at that pace up to file
 * position `at` and then waits for release().
 */
export function packageStall() {
  let pending;
  let release = () => {};
  let began;
  return {
    once(at, bytesPerSecond) {
      began = undefined;
      pending = { at, bytesPerSecond, until: new Promise((resolve) => (release = resolve)) };
    },
    /** When the stall began (Date.now()), once everything before it was written; undefined before. */
    get began() {
      return began;
    },
    onStall() {
      began = Date.now();
    },
    release() {
      release();
    },
    stallBody(filePath) {
      if (!filePath.endsWith('.zip') || pending === undefined) return undefined;
      const stall = pending;
      pending = undefined;
      return stall;
    },
  };
}

/**
 * Paces the next package download for the update server, once armed: its
 * body stops at each tenth of the package's size (10% to 90%) and goes on
 * past one stop for each call of next().
 */
export function packagePace() {
  let armed = false;
  let passed = 0;
  const waiting = new Set();
  return {
    arm() {
      armed = true;
      passed = 0;
    },
    next() {
      passed += 1;
      for (const wake of waiting) wake();
    },
    paceBody(filePath) {
      if (!filePath.endsWith('.zip') || !armed) return undefined;
      armed = false;
      const size = statSync(filePath).size;
      const stops = Array.from({ length: 9 }, (_, index) => Math.floor((size * (index + 1)) / 10));
      const pass = (stop) =>
        new Promise((resolve) => {
          const wake = () => {
            if (passed < stops.indexOf(stop) + 1) return;
            waiting.delete(wake);
            resolve();
          };
          waiting.add(wake);
          wake();
        });
      return { stops, pass };
    },
  };
}

/** The first byte a request's Range asks for; 0 without one. */
function rangeStart(request) {
  return Number(/^bytes=(\d+)-/.exec(request.headers.range ?? '')?.[1] ?? 0);
}

/**
 * Breaks package downloads off for the update server, as a failing connection
 * would: after once(...bytes), the next package bodies end at those file
 * positions, one each, in order; while stayDown() holds, until mend(), every
 * later package body ends before its first byte, as a link that stays down.
 * `bodies` has, for each package body, when it began and when its
 * connection closed (Date.now()).
 */
export function packageCut() {
  let pending = [];
  let down = false;
  const bodies = [];
  return {
    once(...bytes) {
      pending = bytes;
    },
    stayDown() {
      down = true;
    },
    mend() {
      down = false;
    },
    bodies,
    cutBody(filePath, request) {
      if (!filePath.endsWith('.zip')) return undefined;
      const body = { began: Date.now(), closed: undefined };
      bodies.push(body);
      request.socket.once('close', () => (body.closed = Date.now()));
      if (pending.length > 0) return pending.shift();
      return down ? rangeStart(request) : undefined;
    },
  };
}

/** Whether the update server honours Range headers on the package: ignore() until honour(). */
export function packageRanges() {
  let honoured = true;
  return {
    ignore() {
      honoured = false;
    },
    honour() {
      honoured = true;
    },
    ranges: (filePath) => honoured || !filePath.endsWith('.zip'),
  };
}

/** The package requests among the update server's requests, oldest first. */
export function packageRequests(requests) {
  return requests.filter((request) => request.path.endsWith('.zip'));
}

/**
 * Runs `steps` and answers what they made the road's update server (`servers`,
 * startRoadServers) see of the package: its requests and the cut's record of
 * their bodies (packageCut), oldest first.
 */
export async function packageTraffic(servers, steps) {
  const requestsBefore = servers.update.requests.length;
  const bodiesBefore = servers.cut.bodies.length;
  await steps();
  return { requests: packageRequests(servers.update.requests.slice(requestsBefore)), bodies: servers.cut.bodies.slice(bodiesBefore) };
}

/**
 * Starts the update and feedback servers on the ports the installer was built
 * for. `gate` holds the package, `manifestGate` the manifest; `stall` and
 * `cut` misbehave on the package, `ranges` may ignore its ranges, `pace`
 * holds it at each tenth.
 */
export async function startRoadServers(
  settings,
  {
    releaseRoot,
    gate,
    manifestGate = fileGate('.yml'),
    stall = packageStall(),
    cut = packageCut(),
    ranges = packageRanges(),
    pace,
  },
) {
  const update = await startUpdateServer({
    root: releaseRoot,
    port: settings.updatePort,
    basePath: settings.updateBasePath,
    ranges: ranges.ranges,
    beforeFile: async (filePath) => {
      await manifestGate.beforeFile(filePath);
      await gate.beforeFile(filePath);
    },
    cutBody: cut.cutBody,
    stallBody: stall.stallBody,
    onStall: stall.onStall,
    paceBody: pace?.paceBody,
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
    cut,
    ranges,
    stall,
    manifestGate,
    async close() {
      gate.open();
      manifestGate.open();
      stall.release();
      cut.mend();
      ranges.honour();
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

/**
 * Where this road's installer puts the product and how it is started. As
 * root, in a private mount namespace with a folder of the road's own over
 * "/Applications", and a machine id file of its own over the system's: other
 * installers on this machine built for the same loopback ports reach the same
 * servers, and the machine identifier the installer reports (read from that
 * file) tells this road's events and uploads apart from theirs. Not root,
 * "/Applications" cannot be written, so the installer falls back to the user
 * folder under the temporary HOME, and the road's reports are not told apart.
 */
function installationPlace(exe, scratch, home) {
  if (process.getuid() !== 0) {
    const bundle = join(home, 'Applications', bundleName);
    return { command: [exe], installed: { seen: bundle, onDisk: bundle }, userID: undefined };
  }
  const applications = join(scratch, 'Applications');
  mkdirSync(applications);
  const installed = { seen: join('/Applications', bundleName), onDisk: join(applications, bundleName) };
  const unshare = ['unshare', '--mount', '--propagation', 'private', 'sh', '-c'];
  // The first of these that exists is the one the installer reads.
  const systemMachineIdFile = ['/etc/machine-id', '/var/lib/dbus/machine-id'].find((file) => existsSync(file));
  if (systemMachineIdFile === undefined) {
    return { command: [...unshare, 'mount --bind "$0" /Applications && exec "$@"', applications, exe], installed, userID: undefined };
  }
  const machineId = randomBytes(16).toString('hex');
  const machineIdFile = join(scratch, 'machine-id');
  writeFileSync(machineIdFile, `${machineId}\n`);
  const mounts = 'mount --bind "$0" /Applications && mount --bind "$1" "$2" && shift 2 && exec "$@"';
  return {
    command: [...unshare, mounts, applications, machineIdFile, systemMachineIdFile, exe],
    installed,
    // The form the installer reports: 8-4-4-4-12, lower case.
    userID: machineId.replace(/^(.{8})(.{4})(.{4})(.{4})/, '$1-$2-$3-$4-'),
  };
}

/**
 * One first start of the installer `exe` for a new user: fresh HOME and XDG
 * folders (so a fresh local storage), a recording default browser, a private
 * place to install into and a file for the launched product's report. `xvfb`
 * is the display, `servers` the road's servers (startRoadServers). Given
 * `userDirs` (freshUserDirs), the installer starts again for that user, whose
 * folders the caller removes.
 */
export async function startRoad({ exe, xvfb, servers, artifactsDir, userDirs: sameUser, installerEnv = {} }) {
  const userDirs = sameUser ?? freshUserDirs('road-home-');
  const scratch = temporaryFolder('road-scratch-');
  const browser = recordingBrowser(userDirs.env, scratch.path);
  const reportFile = join(scratch.path, 'launch-report.txt');
  const place = installationPlace(exe, scratch.path, userDirs.env.HOME);
  const { installed, userID } = place;
  // Variables for the installer alone: the driver that starts it must not
  // follow, say, a proxy meant for the installer, nor must the installer's
  // own connection back to the driver (its inspector server, named in
  // WEBKIT_INSPECTOR_SERVER), which is exempted from any proxy by port.
  const assignments = Object.entries(installerEnv).map(([name, value]) => `${name}=${value}`);
  const command =
    assignments.length > 0
      ? ['sh', '-c', 'export NO_PROXY="$WEBKIT_INSPECTOR_SERVER"; exec env "$@"', 'sh', ...assignments, ...place.command]
      : place.command;
  const env = childEnv({
    ...userDirs.env,
    DISPLAY: xvfb.display,
    INSTALLER_ALLOW_AUTOMATION: '1',
    [LAUNCH_REPORT_VARIABLE]: reportFile,
  });
  const driver = await startDriver(env);
  const since = new Date();
  servers.feedback.clear();
  let session;
  try {
    session = await createSession(driver, exe, { command, artifactsDir });
    await waitForScreen(session, 'config');
  } catch (error) {
    await session?.delete();
    await driver.stop();
    throw error;
  }
  return {
    session,
    browser,
    installed,
    reportFile,
    since,
    userID,
    async end() {
      await session.delete();
      await driver.stop();
      // The user folders wait for every process that lives in them.
      if (sameUser === undefined) await userDirs.remove();
      scratch.remove();
      // No road crashes the installer: a crash that the test's own checks did
      // not see (one while quitting, say) fails the test here, with its report.
      failOnCrashReports(servers.feedback);
    },
  };
}

/** Throws, with what they said, when the installer sent crash reports to `feedback` (startFeedbackServer). */
export function failOnCrashReports(feedback) {
  const crashes = feedback.requests
    .filter((request) => request.method === 'POST' && request.path === CRASH_REPORT_PATH)
    .map((request) => request.decoded?.content ?? request.body);
  if (crashes.length > 0) throw new Error(`the installer crashed:\n${crashes.join('\n')}`);
}

/** Waits for `count` analytics events of `road` in the Parse Server `parse` ({server, appId, masterKey}). */
export function waitForEvents(parse, road, count, timeoutMs = 30000) {
  return waitFor(
    `${count} analytics events in Parse Server`,
    async () => {
      const events = await storedEvents(parse, road.since, road.userID);
      return events.length >= count && events;
    },
    { timeoutMs },
  );
}

// The user's steps, through the page's DOM contract.

/** The data-screen of the screen on display, or null before the page has rendered. */
export function currentScreen(session) {
  return session.execute('return document.querySelector("[data-screen]")?.getAttribute("data-screen") ?? null');
}

// What the user would see when a wait fails: the screen, its step and Install
// button, and the dialogs that are open.
const pageStateScript = `
  const install = document.querySelector('[data-testid="install"]');
  return {
    screen: document.querySelector('[data-screen]')?.getAttribute('data-screen') ?? null,
    step: document.querySelector('[data-testid="step-label"]')?.textContent ?? null,
    installDisabled: install === null ? null : install.disabled,
    dialogs: [...document.querySelectorAll('[role="dialog"], [role="alertdialog"]')].map(
      (dialog) => dialog.getAttribute('data-testid') ?? dialog.textContent.slice(0, 80),
    ),
  };`;

/**
 * Waits for a screen. When it does not come, the error says what the page
 * shows instead and where a picture of the window was saved, so that a rare
 * failure can be read after the run.
 */
export async function waitForScreen(session, screen, timeoutMs = 30000) {
  try {
    return await waitFor(`the "${screen}" screen`, async () => (await currentScreen(session)) === screen, { timeoutMs });
  } catch (error) {
    const state = await session.execute(pageStateScript).then(JSON.stringify, (reason) => `unreadable: ${reason.message}`);
    const picture = await session.screenshot(`no-${screen}-screen-${Date.now()}.png`).catch((reason) => `none: ${reason.message}`);
    throw new Error(`${error.message}; the page shows ${state}; picture of the window: ${picture}`);
  }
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

// Notes when the page first shows a screen other than the welcome screen. A
// small package takes the installation through the progress screen to the
// finished one (or to a failure) between two looks from outside, so the
// progress screen is not waited for itself.
const leftWelcomeScript = `
  window.__leftWelcome = false;
  const look = () => {
    const screen = document.querySelector('[data-screen]')?.getAttribute('data-screen');
    window.__leftWelcome = window.__leftWelcome || (screen !== undefined && screen !== 'config');
    return window.__leftWelcome;
  };
  if (!look()) {
    new MutationObserver((changes, observer) => {
      if (look()) observer.disconnect();
    }).observe(document.body, { childList: true, subtree: true, attributes: true, attributeFilter: ['data-screen'] });
  }`;

/** Presses Install and waits until the installation has started. */
export async function pressInstall(session) {
  await waitFor('the Install button to be enabled', () => session.execute('return document.querySelector(\'[data-testid="install"]\')?.disabled === false'));
  await session.execute(leftWelcomeScript);
  await session.click('[data-testid="install"]');
  await waitFor('the installation to start', () => session.execute('return window.__leftWelcome === true'));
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
