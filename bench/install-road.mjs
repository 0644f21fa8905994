#!/usr/bin/env node
// The whole installation in the real window against the reference sequence
// `curl -o`, `openssl dgst -sha512`, `7z x`, `sync -f` on the same generated package, for
// each size, alternating. Run by bench/install, which builds the installer
// with loopback ports of its own and gives this script an /Applications of its
// own and a D-Bus session bus.
//
//   node bench/install-road.mjs EXECUTABLE WORK_DIR RUNS MODE SIZE_MB...
//
// MODE "reference": the installer's time runs from the click on Install to the
// finished screen, both taken on the page's clock; the reference runs from the
// start of curl to the end of the flush of what 7z unpacked. Memory growth is the web process's resident
// size at its highest during the installation less its size just before Install.
//
// MODE "retry-after-cut": every installation's first package download breaks
// off at 60%, and Retry is pressed. Alternating, Retry continues the package
// (resumed), or finds it changed on the server (its modification time moved,
// so its ETag no longer matches) and fetches it whole, as before resuming
// existed. Each time runs from the click on Retry to the finished screen.

import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, rmSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

import { median } from './median.mjs';
import { APP_NAME, MANIFEST_NAME, productScript } from '../tools/update-server.mjs';
import { childEnv, createSession, freshUserDirs, processTree, startDriver, startXvfb } from '../tests/window/harness.mjs';
import {
  buildSettings,
  failOnCrashReports,
  packageGate,
  packageRequests,
  pressInstall,
  pressRetry,
  startRoadServers,
  waitForElement,
  waitForScreen,
} from '../tests/road/road.mjs';

const modes = ['reference', 'retry-after-cut'];
const [exe, work, runsText, mode, ...sizeTexts] = process.argv.slice(2);
const runs = Number(runsText);
const sizes = sizeTexts.map(Number);
if (!exe || !work || !(runs >= 1) || !modes.includes(mode) || sizes.length === 0 || !sizes.every((size) => size >= 10)) {
  throw new Error(`usage: install-road.mjs EXECUTABLE WORK_DIR RUNS ${modes.join('|')} SIZE_MB...`);
}
// A run that takes longer than this has hung; the bench stops rather than waits.
const runLimitMs = 600000;
const memorySampleMs = 20;
const version = '9.0.0';
const bundleName = `${APP_NAME}.app`;
const systemTarget = join('/Applications', bundleName);
// Where the first package download of a retry-after-cut run breaks off.
const cutShare = 0.6;

const mib = 1024 * 1024;

/** Runs a program to its end without blocking this process, which serves the package. */
function runServed(program, args, options = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { stdio: ['ignore', 'ignore', 'pipe'], ...options });
    let stderr = '';
    child.stderr.on('data', (chunk) => (stderr += chunk));
    child.once('error', reject);
    child.once('exit', (code, signal) =>
      code === 0 ? resolve() : reject(new Error(`${program} ${args.join(' ')} failed with ${signal ?? `status ${code}`}: ${stderr}`)),
    );
  });
}

function run(program, args, options = {}) {
  const result = spawnSync(program, args, { stdio: ['ignore', 'ignore', 'pipe'], ...options });
  if (result.status !== 0) throw new Error(`${program} ${args.join(' ')} failed with status ${result.status}: ${result.stderr}`);
}

/**
 * A package near sizeMb megabytes holding the bundle at its top level. Up to
 * 300 MB it is like a real product: about 300 files, half of them random and
 * half text that deflates to three quarters, so it unpacks to nearly twice
 * its size. Larger ones are stored (no compression) random files of 4 MiB.
 */
function makePackage(root, sizeMb) {
  const staging = join(work, 'staging');
  rmSync(staging, { recursive: true, force: true });
  const contents = join(staging, bundleName, 'Contents');
  mkdirSync(join(contents, 'MacOS'), { recursive: true });
  const executable = join(contents, 'MacOS', APP_NAME);
  writeFileSync(executable, productScript(version), { mode: 0o755 });
  const resources = join(contents, 'Resources');
  mkdirSync(resources);
  const bytes = sizeMb * 1000 * 1000;
  const stored = sizeMb > 300;
  if (stored) {
    const fileBytes = 4 * mib;
    for (let index = 0; index * fileBytes < bytes; index += 1) {
      run('openssl', ['rand', '-out', join(resources, `part-${index}.bin`), String(Math.min(fileBytes, bytes - index * fileBytes))]);
    }
  } else {
    // One random MiB and one MiB of text (as Base64 of random bytes) deflate to
    // about 1 + 1.6 × 0.75 MB: 150 pairs make a 300 MB package.
    const pairs = Math.max(1, Math.round(sizeMb / 2.2));
    for (let index = 0; index < pairs; index += 1) {
      run('openssl', ['rand', '-out', join(resources, `media-${index}.bin`), String(mib)]);
      run('sh', ['-c', `openssl rand -base64 ${Math.round(1.2 * mib)} > '${join(resources, `text-${index}.txt`)}'`]);
    }
  }
  const zipPath = join(root, `${APP_NAME.replaceAll(' ', '-')}-${version}.zip`);
  rmSync(zipPath, { force: true });
  run('7z', ['a', '-tzip', stored ? '-mx=0' : '-mx=1', zipPath, bundleName], { cwd: staging });
  const unpacked = Number(execFileSync('du', ['-sb', staging], { encoding: 'utf8' }).split('\t')[0]);
  rmSync(staging, { recursive: true, force: true });
  const sha512 = execFileSync('sh', ['-c', `openssl dgst -sha512 -binary '${zipPath}' | base64 -w0`], { encoding: 'utf8' });
  const path = zipPath.slice(root.length + 1);
  writeFileSync(join(root, MANIFEST_NAME), `version: '${version}'\npath: '${path}'\nsha512: '${sha512}'\n`);
  return { zipPath, url: path, size: Number(execFileSync('stat', ['-c', '%s', zipPath], { encoding: 'utf8' })), unpacked };
}

/** The resident size of a process in bytes, 0 once it has gone. */
function residentBytes(pid) {
  try {
    const match = /^VmRSS:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return match ? Number(match[1]) * 1024 : 0;
  } catch {
    return 0;
  }
}

async function webProcessOf(installerPid) {
  for (const pid of await processTree(installerPid)) {
    const name = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
    if (name.startsWith('WebKitWebProces')) return pid;
  }
  throw new Error(`the installer ${installerPid} has no web process`);
}

// Notes on the page's clock when Install is clicked, when Retry is, when each
// step's label first shows (after Retry, when it was clicked) and when the
// finished screen appears.
const stopwatchScript = `
  window.__bench = { steps: [] };
  document.querySelector('[data-testid="install"]').addEventListener('click', () => {
    window.__bench.start = performance.now();
  }, { capture: true, once: true });
  document.addEventListener('click', (event) => {
    if (event.target.closest?.('[data-testid="failure-dialog"] [data-testid="dialog-center"]')) {
      // The steps count from here: the label showing goes on as the first.
      window.__bench.retry = performance.now();
      const label = document.querySelector('[data-testid="step-label"]')?.textContent;
      window.__bench.steps = label ? [{ label, at: window.__bench.retry }] : [];
    }
  }, { capture: true });
  new MutationObserver((changes, observer) => {
    const label = document.querySelector('[data-testid="step-label"]')?.textContent;
    const steps = window.__bench.steps;
    if (label && steps.at(-1)?.label !== label) steps.push({ label, at: performance.now() });
    if (document.querySelector('[data-screen="finish"]') === null) return;
    window.__bench.end = performance.now();
    observer.disconnect();
  }).observe(document.body, { childList: true, subtree: true, characterData: true });`;

// The steps' labels in the page's English texts, by step name.
const stepLabels = (() => {
  const texts = JSON.parse(readFileSync(new URL('../page/src/texts/en.json', import.meta.url), 'utf8'));
  return new Map(
    ['info', 'download', 'verify_file', 'install', 'clean'].map((step) => [texts[`hint_installer_step_${step}`], step]),
  );
})();

/** How long each step's label showed, by step name; the last one until the finished screen. */
function stepTimes({ steps, end }) {
  return Object.fromEntries(
    steps.map(({ label, at }, index) => [stepLabels.get(label) ?? label, (steps[index + 1]?.at ?? end) - at]),
  );
}

const referenceDownload = join(work, 'reference.zip');
const referenceOutput = join(work, 'reference-out');

function removeOutputs() {
  for (const path of [systemTarget, referenceDownload, referenceOutput]) rmSync(path, { recursive: true, force: true });
}

// Whether this user may empty the page cache (root may).
let mayDropCaches = true;

/**
 * Each run starts from the same state: nothing of either program's output on
 * disk or in memory, nothing waiting to be written back, and the package (as
 * the server reads it) in the page cache. Otherwise the run that follows the
 * other program's pays for its gigabytes: written back, or evicted from memory
 * that the machine has to find again. On a virtual machine that hands freed
 * memory back to its host, that alone made `7z x` 1.9 to 3.3 s instead of
 * 0.6 to 1.4 s on the same 1 GiB package.
 */
function settle(packagePath) {
  removeOutputs();
  run('sync', []);
  if (mayDropCaches) {
    try {
      writeFileSync('/proc/sys/vm/drop_caches', '3');
    } catch {
      mayDropCaches = false;
      console.log('  (the page cache cannot be emptied by this user: runs start with what it holds)');
    }
  }
  run('cat', [packagePath]);
}

/**
 * One first start for a new user (fresh HOME and XDG folders): `drive` takes
 * it from the welcome screen to where it runs on to the finished screen; the
 * time is from the last click on Install or Retry to that screen. A crash of
 * the installer, at any moment of the run, ends the bench with the report it
 * sent to `servers`' feedback server.
 */
async function installerRun(display, servers, serverUrl, packagePath, drive = pressInstall) {
  const user = freshUserDirs('bench-install-user-');
  const driver = await startDriver(childEnv({ ...user.env, DISPLAY: display, INSTALLER_ALLOW_AUTOMATION: '1' }));
  let session;
  try {
    session = await createSession(driver, exe, { artifactsDir: join(work, 'artifacts') });
    await waitForScreen(session, 'config');
    await session.execute(stopwatchScript);
    const webPid = await webProcessOf(session.pid);
    const before = residentBytes(webPid);
    let highest = before;
    const sampler = setInterval(() => (highest = Math.max(highest, residentBytes(webPid))), memorySampleMs);
    try {
      settle(packagePath);
      await drive(session);
      await waitForScreen(session, 'finish', runLimitMs);
    } finally {
      clearInterval(sampler);
    }
    highest = Math.max(highest, residentBytes(webPid));
    const bench = await session.execute('return window.__bench');
    const installed = spawnSync('test', ['-x', join(systemTarget, 'Contents', 'MacOS', APP_NAME)]).status === 0;
    if (!installed) throw new Error(`the installer did not install ${systemTarget} from ${serverUrl}`);
    return { ms: bench.end - (bench.retry ?? bench.start), growth: highest - before, steps: stepTimes(bench) };
  } finally {
    await session?.delete();
    await driver.stop();
    await user.remove();
    failOnCrashReports(servers.feedback);
  }
}

async function referenceRun(url, packagePath) {
  settle(packagePath);
  const parts = {};
  const timed = async (name, program, args, options) => {
    const started = process.hrtime.bigint();
    await runServed(program, args, options);
    parts[name] = Number(process.hrtime.bigint() - started) / 1e6;
  };
  await timed('curl', 'curl', ['-sS', '-f', '-o', referenceDownload, url], { env: childEnv({}) });
  await timed('openssl', 'openssl', ['dgst', '-sha512', referenceDownload]);
  await timed('7z', '7z', ['x', '-y', referenceDownload, `-o${referenceOutput}`]);
  // The installer flushes the unpacked tree before it swaps it in: the
  // reference pays for the same durability.
  await timed('sync', 'sync', ['-f', referenceOutput]);
  return { ms: parts.curl + parts.openssl + parts['7z'] + parts.sync, parts };
}

/** "name 123, other 45" in whole milliseconds. */
const brokenDown = (parts) =>
  Object.entries(parts)
    .map(([name, ms]) => `${name} ${ms.toFixed(0)}`)
    .join(', ');

/** A package of sizeMb megabytes made and served; `url` is the package's address. */
async function servedPackage(settings, sizeMb) {
  const releaseRoot = join(work, `release-${sizeMb}`);
  rmSync(releaseRoot, { recursive: true, force: true });
  mkdirSync(releaseRoot, { recursive: true });
  console.log(`${sizeMb} MB: making the package...`);
  const made = makePackage(releaseRoot, sizeMb);
  const servers = await startRoadServers(settings, { releaseRoot, gate: packageGate() });
  return { releaseRoot, made, servers, url: `${servers.update.url}/${made.url}` };
}

async function benchSize(settings, display, sizeMb) {
  const { releaseRoot, made, servers, url } = await servedPackage(settings, sizeMb);
  const ours = [];
  const reference = [];
  try {
    console.log(`${sizeMb} MB: package ${made.size} bytes, ${made.unpacked} unpacked; one uncounted run of each, then ${runs} each, alternating`);
    await installerRun(display, servers, url, made.zipPath);
    await referenceRun(url, made.zipPath);
    for (let index = 0; index < runs; index += 1) {
      const one = await installerRun(display, servers, url, made.zipPath);
      const other = await referenceRun(url, made.zipPath);
      ours.push(one);
      reference.push(other.ms);
      console.log(
        `  run ${index + 1}: installer ${one.ms.toFixed(0)} ms (${brokenDown(one.steps)}; web process ` +
          `+${(one.growth / mib).toFixed(1)} MiB), reference ${other.ms.toFixed(0)} ms (${brokenDown(other.parts)}), ` +
          `ratio ${(one.ms / other.ms).toFixed(2)}`,
      );
    }
  } finally {
    await servers.close();
    rmSync(releaseRoot, { recursive: true, force: true });
    removeOutputs();
  }
  const ratios = ours.map((one, index) => one.ms / reference[index]);
  return {
    sizeMb,
    packageBytes: made.size,
    installer: median(ours.map((one) => one.ms)),
    reference: median(reference),
    ratioLow: Math.min(...ratios),
    ratioHigh: Math.max(...ratios),
    growth: Math.max(...ours.map((one) => one.growth)),
  };
}

function printReferenceTable(results) {
  console.log('\n| package | installer median | reference median | ratio of medians | run ratios | web process growth (max) |');
  console.log('| --- | --- | --- | --- | --- | --- |');
  for (const result of results) {
    console.log(
      `| ${result.sizeMb} MB (${result.packageBytes} bytes) | ${result.installer.toFixed(0)} ms | ${result.reference.toFixed(0)} ms | ` +
        `${(result.installer / result.reference).toFixed(2)} | ${result.ratioLow.toFixed(2)}–${result.ratioHigh.toFixed(2)} | ` +
        `${(result.growth / mib).toFixed(1)} MiB |`,
    );
  }
}

/**
 * Install, the first package download broken off at the cut, Retry. Resumed:
 * the package is as it was. Otherwise it changes on the server meanwhile (only
 * its modification time, so its bytes and digest stay) and is fetched whole.
 */
function retryAfterCut(servers, made, resumed) {
  return async (session) => {
    servers.cut.once(Math.floor(made.size * cutShare));
    await pressInstall(session);
    await waitForElement(session, '[data-testid="failure-dialog"]', runLimitMs);
    if (!resumed) {
      const now = new Date();
      utimesSync(made.zipPath, now, now);
    }
    await pressRetry(session);
  };
}

async function benchRetrySize(settings, display, sizeMb) {
  const { releaseRoot, made, servers, url } = await servedPackage(settings, sizeMb);
  const runOnce = async (resumed) => {
    const one = await installerRun(display, servers, url, made.zipPath, retryAfterCut(servers, made, resumed));
    return { ...one, bytes: packageRequests(servers.update.requests).at(-1).sent };
  };
  const resumed = [];
  const whole = [];
  try {
    console.log(`${sizeMb} MB: package ${made.size} bytes, cut at ${(cutShare * 100).toFixed(0)}%; one uncounted run of each, then ${runs} each, alternating`);
    await runOnce(true);
    await runOnce(false);
    for (let index = 0; index < runs; index += 1) {
      const one = await runOnce(true);
      const other = await runOnce(false);
      resumed.push(one);
      whole.push(other);
      console.log(
        `  run ${index + 1}: Retry resumed ${one.ms.toFixed(0)} ms (${one.bytes} bytes; ${brokenDown(one.steps)}), ` +
          `Retry whole ${other.ms.toFixed(0)} ms (${other.bytes} bytes; ${brokenDown(other.steps)}), ratio ${(one.ms / other.ms).toFixed(2)}`,
      );
    }
  } finally {
    await servers.close();
    rmSync(releaseRoot, { recursive: true, force: true });
    removeOutputs();
  }
  return {
    sizeMb,
    packageBytes: made.size,
    resumed: median(resumed.map((one) => one.ms)),
    whole: median(whole.map((one) => one.ms)),
    resumedBytes: median(resumed.map((one) => one.bytes)),
    wholeBytes: median(whole.map((one) => one.bytes)),
  };
}

function printRetryTable(results) {
  console.log('\n| package | Retry resumed: median, bytes sent | Retry whole: median, bytes sent | ratio of medians | saved |');
  console.log('| --- | --- | --- | --- | --- |');
  for (const result of results) {
    console.log(
      `| ${result.sizeMb} MB (${result.packageBytes} bytes) | ${result.resumed.toFixed(0)} ms, ${result.resumedBytes} | ` +
        `${result.whole.toFixed(0)} ms, ${result.wholeBytes} | ${(result.resumed / result.whole).toFixed(2)} | ` +
        `${(result.whole - result.resumed).toFixed(0)} ms, ${result.wholeBytes - result.resumedBytes} bytes |`,
    );
  }
}

async function main() {
  const settings = buildSettings(exe);
  const xvfb = await startXvfb();
  const [benchOne, printTable] = mode === 'reference' ? [benchSize, printReferenceTable] : [benchRetrySize, printRetryTable];
  const results = [];
  try {
    for (const size of sizes) results.push(await benchOne(settings, xvfb.display, size));
  } finally {
    await xvfb.stop();
  }
  printTable(results);
}

main().then(
  () => process.exit(0),
  (error) => {
    console.error(error instanceof Error ? error.message : error);
    process.exit(1);
  },
);
