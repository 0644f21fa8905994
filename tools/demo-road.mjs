#!/usr/bin/env node
// The demo's driver: makes the demo release, serves it and the feedback server
// at the loopback ports the installer was built for, runs the installer, and
// tells what was installed and what the launched product reported.
//
//   node tools/demo-road.mjs EXECUTABLE            the user installs in the window on $DISPLAY
//   node tools/demo-road.mjs --headless EXECUTABLE  a virtual display; WebDriver walks the road
//
// DEMO_LANGUAGE=de (or en, fr, hk, ja) makes the headless road choose that
// language on the welcome screen. DEMO_RESUME=1 breaks the first package
// download off at 60%: the installer continues the package from there by
// itself.
// With DEMO_RELEASE_KEY naming a private key file, the release is signed with
// it. With PARSE_TEST_SERVER and its keys in the environment
// (tools/parse-test-env.sh), the stored analytics events are listed.

import { spawn } from 'node:child_process';
import { mkdirSync, statSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { LAUNCH_REPORT_VARIABLE, MANIFEST_NAME, makeRelease } from './update-server.mjs';
import { signManifest } from './release-sign.mjs';
import {
  childEnv,
  createSession,
  removeWhenUnused,
  startDriver,
  startXvfb,
  temporaryFolder,
  waitFor,
} from '../tests/window/harness.mjs';
import {
  buildSettings,
  chooseLanguage,
  launchReports,
  packageGate,
  packageRequests,
  pressInstall,
  pressStartNow,
  recordingBrowser,
  startRoadServers,
  storedEvents,
  waitForHeldDownload,
  waitForScreen,
} from '../tests/road/road.mjs';

const demoVersion = '1.0.0';
const artifactsDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'demo-artifacts');

function parseArgs(argv) {
  const headless = argv[0] === '--headless';
  const exe = headless ? argv[1] : argv[0];
  if (exe === undefined || argv.length !== (headless ? 2 : 1)) {
    throw new Error('usage: demo-road.mjs [--headless] INSTALLER_EXECUTABLE');
  }
  return { headless, exe };
}

/** The user installs in the window; resolves when the installer has ended. */
async function userRoad(exe, env) {
  console.log('The installer window is open: install, then press Start Now (or close it).');
  const installer = spawn(exe, [], { env, stdio: 'inherit' });
  const { code, signal } = await new Promise((resolve) => installer.once('exit', (exitCode, exitSignal) => resolve({ code: exitCode, signal: exitSignal })));
  console.log(`The installer ended with ${signal ?? `status ${code}`}.`);
}

/**
 * WebDriver walks the road on a virtual display, with fresh XDG folders (a
 * first start) and a default browser that only records addresses; HOME stays
 * the user's, where a user who is not root gets the product installed.
 */
async function drivenRoad(exe, env, gate) {
  const xvfb = await startXvfb();
  const userFolder = temporaryFolder('demo-user-');
  const userEnv = {
    XDG_CONFIG_HOME: join(userFolder.path, 'config'),
    XDG_DATA_HOME: join(userFolder.path, 'data'),
    XDG_CACHE_HOME: join(userFolder.path, 'cache'),
  };
  for (const folder of Object.values(userEnv)) mkdirSync(folder, { recursive: true });
  const browser = recordingBrowser(userEnv, userFolder.path);
  const driver = await startDriver({ ...env, ...userEnv, DISPLAY: xvfb.display, INSTALLER_ALLOW_AUTOMATION: '1' });
  const session = await createSession(driver, exe, { artifactsDir });
  const shots = [];
  const shoot = async (name) => shots.push(await session.screenshot(name));
  try {
    await waitForScreen(session, 'config');
    if (process.env.DEMO_LANGUAGE) await chooseLanguage(session, process.env.DEMO_LANGUAGE);
    await shoot('welcome.png');
    gate.close();
    const heldBefore = gate.held;
    await pressInstall(session);
    await waitForHeldDownload(session, gate, heldBefore);
    await shoot('progress.png');
    gate.open();
    await waitForScreen(session, 'finish', 120000);
    await shoot('finished.png');
    console.log(`The installer ended with status ${await pressStartNow(session)}.`);
    console.log(`Screenshots: ${shots.join(', ')}`);
    console.log(`Addresses opened in the browser: ${browser.opened().join(', ') || 'none'}`);
  } finally {
    await session.delete();
    await driver.stop();
    await xvfb.stop();
    await removeWhenUnused(userFolder, `XDG_CACHE_HOME=${userEnv.XDG_CACHE_HOME}`);
  }
}

async function printReports(reportFile) {
  const reports = await waitFor('the product to report its start', () => {
    const lines = launchReports(reportFile);
    return lines.length > 0 && lines;
  }, { timeoutMs: 10000 }).catch(() => []);
  if (reports.length === 0) {
    console.log('The product was not started.');
    return;
  }
  for (const report of reports) {
    if (report.unreadable !== undefined) {
      console.log(`The product reported something unreadable: ${report.unreadable}`);
      continue;
    }
    console.log(`Installed: ${report.path.replace(/\/Contents\/MacOS\/[^/]*$/, '')}`);
    console.log(`The launched product reported: path ${report.path}, version ${report.version}, START_LANG=${report.startLang}`);
  }
}

/** What the update server was asked for the package and what it sent of it. */
function printPackageRequests(requests, packageSize) {
  for (const { range, status, sent } of packageRequests(requests)) {
    const asked = range === null ? 'for the whole package' : `for ${range}`;
    console.log(`Package request ${asked}: answered ${status}, sent ${sent} of its ${packageSize} bytes`);
  }
}

async function printEvents(since) {
  const { PARSE_TEST_SERVER: server, PARSE_TEST_APP_ID: appId, PARSE_TEST_MASTER_KEY: masterKey } = process.env;
  if (!server || !masterKey) return;
  const events = await storedEvents({ server, appId, masterKey }, since).catch((error) => {
    console.log(`Analytics events could not be read: ${error.message}`);
    return [];
  });
  console.log(`Analytics events stored in Parse Server: ${events.map((event) => event.event).join(', ') || 'none'}`);
}

async function main() {
  const { headless, exe } = parseArgs(process.argv.slice(2));
  const settings = buildSettings(exe);
  const release = temporaryFolder('demo-release-');
  const made = await makeRelease(release.path, demoVersion);
  const packageSize = statSync(join(release.path, made.path)).size;
  // The demo's build carries the public half of this key (tools/demo.sh).
  const releaseKey = process.env.DEMO_RELEASE_KEY;
  if (releaseKey) {
    const { expires } = await signManifest(releaseKey, join(release.path, MANIFEST_NAME), undefined, { expiresInDays: 30 });
    console.log(`Release ${demoVersion} signed with the demo's release key, expires ${expires}`);
  }
  const gate = packageGate();
  const servers = await startRoadServers(settings, { releaseRoot: release.path, gate });
  console.log(`Update server: ${servers.update.url} (release ${demoVersion}); feedback server: ${servers.feedback.url}`);
  if (process.env.DEMO_RESUME === '1') {
    const cut = Math.floor(packageSize * 0.6);
    servers.cut.once(cut);
    console.log(`The first package download breaks off at byte ${cut} of ${packageSize}: the installer continues it.`);
  }
  const reports = temporaryFolder('demo-report-');
  const reportFile = join(reports.path, 'launch-report.txt');
  const env = childEnv({ [LAUNCH_REPORT_VARIABLE]: reportFile });
  const since = new Date();
  try {
    await (headless ? drivenRoad(exe, env, gate) : userRoad(exe, env));
    printPackageRequests(servers.update.requests, packageSize);
    await printReports(reportFile);
    await printEvents(since);
  } finally {
    await servers.close();
    reports.remove();
    release.remove();
  }
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(error instanceof Error ? error.message : error);
    process.exit(1);
  },
);
