// Drives the real installer executable under Xvfb through WebKitWebDriver.
// Every process started here is remembered by pid and ended by pid, and every
// wait is bounded, so a hung window or driver fails a test instead of the run.

import { spawn, spawnSync, execFile } from 'node:child_process';
import { closeSync, mkdtempSync, mkdirSync, openSync, readFileSync, realpathSync, rmSync } from 'node:fs';
import { readdir, readFile, readlink } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const here = dirname(fileURLToPath(import.meta.url));
const run = promisify(execFile);

const windowArtifactsDir = join(here, 'artifacts');

// Everything this module started and has not yet seen end, and the folders it
// made and has not yet removed.
const started = new Set();
const folders = new Set();

function cleanUp() {
  for (const pid of started) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
  started.clear();
  for (const folder of folders) rmSync(folder, { recursive: true, force: true });
  folders.clear();
}

// A run cut short (the runner's time limit, Ctrl-C) must not leave an X server,
// a window or temporary folders behind.
process.on('exit', cleanUp);
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.on(signal, () => {
    cleanUp();
    process.exit(128 + (signal === 'SIGINT' ? 2 : 15));
  });
}

/** A new temporary folder, removed by remove() or at the latest when the process ends. */
export function temporaryFolder(prefix) {
  const path = mkdtempSync(join(tmpdir(), prefix));
  folders.add(path);
  return {
    path,
    remove() {
      // The engine's helper processes can still be writing their caches for a
      // moment after the installer has ended.
      rmSync(path, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
      folders.delete(path);
    },
  };
}

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** Polls until check() returns a truthy value, which it returns; throws after timeoutMs. */
export async function waitFor(what, check, { timeoutMs = 30000, intervalMs = 100 } = {}) {
  const deadline = Date.now() + timeoutMs;
  let last;
  while (Date.now() < deadline) {
    last = await check();
    if (last) return last;
    await sleep(intervalMs);
  }
  throw new Error(`timed out after ${timeoutMs} ms waiting for ${what} (last: ${JSON.stringify(last)})`);
}

function track(child) {
  started.add(child.pid);
  const exited = new Promise((resolve) => {
    child.once('exit', (code, signal) => {
      started.delete(child.pid);
      resolve({ code, signal });
    });
  });
  return { child, pid: child.pid, exited };
}

/** Settles as promise does, or rejects once timeoutMs have passed first. */
export async function within(promise, timeoutMs, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`timed out after ${timeoutMs} ms waiting for ${what}`)), timeoutMs);
  });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

/** Resolves with {code, signal} of a child started here, or throws after timeoutMs. */
export function waitForExit(handle, timeoutMs, what = `process ${handle.pid} to exit`) {
  return within(handle.exited, timeoutMs, what);
}

async function stop(handle, timeoutMs = 5000) {
  if (!started.has(handle.pid)) return;
  handle.child.kill('SIGTERM');
  try {
    await waitForExit(handle, timeoutMs);
  } catch {
    handle.child.kill('SIGKILL');
    await waitForExit(handle, timeoutMs);
  }
}

/** Whether a pid names a live process (a zombie counts as ended). */
export function alive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

async function childPids(pid) {
  const tasks = await readdir(`/proc/${pid}/task`).catch(() => []);
  const lists = await Promise.all(
    tasks.map((task) => readFile(`/proc/${pid}/task/${task}/children`, 'utf8').catch(() => '')),
  );
  return lists.flatMap((list) => list.split(/\s+/).filter(Boolean).map(Number));
}

/** pid and every process below it, as they are now. */
export async function processTree(pid) {
  const below = await Promise.all((await childPids(pid)).map((child) => processTree(child)));
  return [pid, ...below.flat()];
}

function parentPid(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
}

/** The first descendant of pid whose executable is exe, or undefined. */
async function findDescendant(pid, exe) {
  for (const child of await childPids(pid)) {
    if ((await readlink(`/proc/${child}/exe`).catch(() => '')) === exe) return child;
    const deeper = await findDescendant(child, exe);
    if (deeper !== undefined) return deeper;
  }
  return undefined;
}

// React mounts after the load event that ends a WebDriver navigation.
export function pageRendered(session) {
  return waitFor('the page to render', () =>
    session.execute('return document.querySelector("#root")?.childElementCount > 0'),
  );
}

/**
 * Runs the calling script (its file: script) again inside a D-Bus session bus
 * of its own, where single-instance detection finds no installer the user has
 * open, and with a runtime folder of its own for the session's accessibility
 * bus (see tests/helpers/private-runtime.sh). Returns only inside that session.
 */
export function ensurePrivateSession(script) {
  const marker = 'INSTALLER_PRIVATE_SESSION';
  if (process.env[marker]) return;
  const runtime = mkdtempSync(join(tmpdir(), 'runtime-'));
  const child = spawnSync('dbus-run-session', ['--', process.execPath, script, ...process.argv.slice(2)], {
    stdio: 'inherit',
    env: { ...process.env, [marker]: '1', XDG_RUNTIME_DIR: runtime },
  });
  rmSync(runtime, { recursive: true, force: true });
  process.exit(child.status ?? 1);
}

/** A fresh HOME and XDG folders, so a run neither reads nor leaves per-user state. */
export function freshUserDirs(prefix) {
  const folder = temporaryFolder(prefix);
  const home = folder.path;
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_CACHE_HOME: join(home, '.cache'),
  };
  for (const dir of [env.XDG_CONFIG_HOME, env.XDG_DATA_HOME, env.XDG_CACHE_HOME]) {
    mkdirSync(dir, { recursive: true });
  }
  return {
    env,
    remove: () => removeWhenUnused(folder, `HOME=${home}`),
  };
}

/**
 * Removes a temporary folder once no process whose environment holds entry
 * ("NAME=value", the variable that points into the folder) is left: the
 * engine's helpers outlive an installer that ended (orphans, no longer in its
 * process tree) and write their caches there until they end.
 */
export async function removeWhenUnused(folder, entry) {
  await waitFor(`the processes using ${folder.path} to end`, async () => (await processesWithEnv(entry)).length === 0);
  folder.remove();
}

/** The live processes whose environment holds entry ("NAME=value"). */
async function processesWithEnv(entry) {
  const wanted = `\0${entry}\0`;
  const pids = (await readdir('/proc')).filter((name) => /^\d+$/.test(name));
  const environments = await Promise.all(
    pids.map((pid) => readFile(`/proc/${pid}/environ`, 'latin1').then((text) => `\0${text}`, () => '')),
  );
  return pids.filter((pid, index) => environments[index].includes(wanted) && alive(pid));
}

/** The environment every launched process gets: no proxy from the caller's shell. */
export function childEnv(extra) {
  const env = { ...process.env, ...extra };
  for (const name of Object.keys(env)) {
    if (/^(https?|all|no|ftp)_proxy$/i.test(name)) delete env[name];
  }
  return env;
}

/**
 * Starts Xvfb on a display it picks itself (-displayfd), so parallel runs
 * cannot collide. -noreset: by default the server resets when its last client
 * leaves, and a client connecting during that reset is dropped before its
 * connection is set up, so an installer launched right after the previous one
 * was ended could not open the display (about one launch in 150).
 */
export async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-noreset', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  const handle = track(child);
  let stderr = '';
  child.stderr.on('data', (chunk) => (stderr += chunk));
  let timer;
  const number = await new Promise((resolve, reject) => {
    timer = setTimeout(() => reject(new Error('Xvfb did not announce its display within 15 s')), 15000);
    let announced = '';
    child.stdio[3].on('data', (chunk) => {
      announced += chunk;
      if (announced.includes('\n')) resolve(announced.trim());
    });
    handle.exited.then(({ code }) => reject(new Error(`Xvfb exited with ${code}: ${stderr}`)));
  }).finally(() => clearTimeout(timer));
  return { display: `:${number}`, pid: handle.pid, stop: () => stop(handle) };
}

/** A loopback port nobody listens on right now. */
export async function freePort() {
  const server = createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/** One WebDriver HTTP call; every call has a client time limit because a refused launch never answers. */
async function webdriver(base, method, path, body, timeoutMs = 20000) {
  const response = await fetch(`${base}${path}`, {
    method,
    headers: body === undefined ? {} : { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(timeoutMs),
  });
  const reply = await response.json();
  if (!response.ok) {
    throw new Error(`WebDriver ${method} ${path}: ${reply.value?.error}: ${reply.value?.message}`);
  }
  return reply.value;
}

/** Starts WebKitWebDriver; env is what it passes on to the executables it launches. */
export async function startDriver(env) {
  const port = await freePort();
  const child = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'ignore', 'inherit'] });
  const handle = track(child);
  const base = `http://127.0.0.1:${port}`;
  await waitFor('WebKitWebDriver to answer', async () => {
    if (!started.has(handle.pid)) throw new Error('WebKitWebDriver exited at start');
    return webdriver(base, 'GET', '/status', undefined, 2000).then(
      (status) => status.ready,
      () => false,
    );
  });
  return { base, pid: handle.pid, display: env.DISPLAY, stop: () => stop(handle) };
}

// Resolves once every picture has loaded and decoded and two frames have been painted since.
const paintedScript = `
  const done = arguments[arguments.length - 1];
  Promise.all([...document.images].map((image) => image.decode().catch(() => undefined)))
    .then(() => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));`;

/**
 * Script text that defines hostPost(message): a call the way the page's bridge
 * makes it, as an event on the document for the host's relay, which answers
 * with another. Resolves with the answer's text, rejects with an Error carrying
 * the host's error text, or at once when no relay takes the call. The ids are
 * strings, so they can never be taken for the page's own (numbers).
 */
export const hostPostScript = `
  const hostPost = (message) => new Promise((resolve, reject) => {
    const id = 'window-test-' + (window.__windowTestCalls = (window.__windowTestCalls || 0) + 1);
    const onReply = (event) => {
      if (event.detail.id !== id) return;
      document.removeEventListener('installer-host-reply', onReply);
      if (event.detail.ok) resolve(event.detail.payload);
      else reject(new Error(event.detail.payload));
    };
    document.addEventListener('installer-host-reply', onReply);
    const call = new CustomEvent('installer-host-call', { detail: { id, message }, cancelable: true });
    if (document.dispatchEvent(call)) {
      document.removeEventListener('installer-host-reply', onReply);
      reject(new Error('no relay of the host took the call'));
    }
  });`;

// The page's own call path, reduced to a plain {ok, value | error} because
// WebDriver cannot return an Error.
const postScript = `${hostPostScript}
  const done = arguments[arguments.length - 1];
  hostPost(arguments[0]).then(
    (value) => done({ ok: true, value }),
    (error) => done({ ok: false, error: error instanceof Error ? error.message : String(error) }));`;

// The WebDriver reference to an element (W3C element identifier key).
const elementKey = 'element-6066-11e4-a52e-4f735466cecf';

/**
 * Launches exe through the driver. The driver starts it under /bin/sh, which
 * stays its parent and writes its exit status to a file: the driver reaps what
 * it launches, so the status could not be read otherwise.
 *
 * command, when given, is what that shell runs instead of exe alone: a wrapper
 * that ends by running exe (the session still finds the installer as exe).
 * Screenshots go to artifactsDir.
 */
export async function createSession(driver, exe, { command = [exe], artifactsDir = windowArtifactsDir } = {}) {
  const statusFolder = temporaryFolder('window-status-');
  const statusFile = join(statusFolder.path, 'status');
  const launch = {
    binary: '/bin/sh',
    args: ['-c', 'status=$0; "$@"; echo $? > "$status"', statusFile, ...command],
  };
  const created = await webdriver(
    driver.base,
    'POST',
    '/session',
    { capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': launch } } },
    60000,
  );
  const path = `/session/${created.sessionId}`;
  // /proc names the executable by its real, absolute path.
  const realExe = realpathSync(exe);
  const pid = await waitFor('the installer process under the driver', () => findDescendant(driver.pid, realExe));
  const shell = parentPid(pid);
  started.add(pid);
  started.add(shell);

  // A driver that loses the installer answers with an empty "unknown error":
  // say whether the installer is still running, or how it ended.
  const withInstallerState = (error) => {
    let status = '';
    try {
      status = readFileSync(statusFile, 'utf8').trim();
    } catch {}
    const state = status !== '' ? `ended with status ${status}` : alive(pid) ? 'still running' : 'gone';
    throw new Error(`${error.message} (installer ${pid} ${state})`);
  };

  const session = {
    pid,
    async execute(script, args = []) {
      return webdriver(driver.base, 'POST', `${path}/execute/sync`, { script, args }).catch(withInstallerState);
    },
    async executeAsync(script, args = [], timeoutMs = 20000) {
      return webdriver(driver.base, 'POST', `${path}/execute/async`, { script, args }, timeoutMs).catch(
        withInstallerState,
      );
    },
    /** Posts raw text to the host as the page does; {ok, value} or {ok: false, error}. */
    post(text) {
      return session.executeAsync(postScript, [text]);
    },
    /** A native call; the value is the parsed JSON result. */
    async invoke(cmd, args) {
      const reply = await session.post(JSON.stringify(args === undefined ? { cmd } : { cmd, args }));
      return reply.ok ? { ok: true, value: JSON.parse(reply.value) } : reply;
    },
    /** Clicks the first element that selector matches, as a user's pointer would. */
    async click(selector) {
      const element = await webdriver(driver.base, 'POST', `${path}/element`, { using: 'css selector', value: selector });
      await webdriver(driver.base, 'POST', `${path}/element/${element[elementKey]}/click`, {});
    },
    async navigate(url) {
      await webdriver(driver.base, 'POST', `${path}/url`, { url });
    },
    /**
     * Saves a PNG of the page as the X server shows it in the installer's
     * window; returns its path. (WebDriver's own screenshot needs a composited
     * view, and the window paints without compositing.)
     */
    async screenshot(name) {
      // A picture still loading or decoding would be missing from the shot.
      await session.executeAsync(paintedScript);
      const windows = await windowsOf(driver.display, pid);
      if (windows.length !== 1) throw new Error(`the installer ${pid} shows ${windows.length} windows, not one`);
      const window = windows[0];
      // The window frame GTK draws round the page is as wide on every side.
      const page = await session.execute('return [innerWidth, innerHeight]');
      const [left, top] = [(window.width - page[0]) / 2, (window.height - page[1]) / 2];
      mkdirSync(artifactsDir, { recursive: true });
      const file = join(artifactsDir, name);
      const crop = `${page[0]}x${page[1]}+${left}+${top}`;
      await run('import', ['-display', driver.display, '-window', String(window.id), '-crop', crop, '+repage', file], {
        timeout: 20000,
      });
      return file;
    },
    /**
     * Clicks the first element that selector matches with an action that ends
     * the installer (Quit, Start Now, the close button), and resolves with the
     * installer's exit status. The installer serves the WebDriver session
     * itself, so the click is dispatched only after the script that schedules
     * it has returned its result: a click made inside a WebDriver call can end
     * the process before that call is answered.
     */
    async clickToEnd(selector, timeoutMs = 30000) {
      const scheduled = await session.execute(
        `const target = document.querySelector(arguments[0]);
         if (target === null) return false;
         setTimeout(() => target.click(), 0);
         return true;`,
        [selector],
      );
      if (!scheduled) throw new Error(`nothing matches ${selector}`);
      return session.exitStatus(timeoutMs);
    },
    /** The installer's exit status once it has ended, from the wrapping shell. */
    async exitStatus(timeoutMs = 30000) {
      const text = await waitFor(
        `installer ${pid} to exit`,
        () => {
          try {
            return readFileSync(statusFile, 'utf8').trim() || false;
          } catch {
            return false;
          }
        },
        { timeoutMs },
      );
      started.delete(pid);
      return Number(text);
    },
    /** Ends the session, and the installer by pid if the driver leaves it running. */
    async delete() {
      await webdriver(driver.base, 'DELETE', path, undefined, 10000).catch(() => undefined);
      for (const leftover of [pid, shell]) {
        if (!alive(leftover)) continue;
        try {
          process.kill(leftover, 'SIGKILL');
        } catch (error) {
          // Their parents (the driver, the wrapping shell) may reap them
          // between the look and the signal.
          if (error.code !== 'ESRCH') throw error;
        }
      }
      await waitFor(`installer ${pid} to end`, () => !alive(pid) && !alive(shell), { timeoutMs: 15000 });
      started.delete(pid);
      started.delete(shell);
      statusFolder.remove();
    },
  };
  return session;
}

/** Starts exe directly, without WebDriver; its standard output goes to the file output when given. */
export function launch(exe, env, { output } = {}) {
  const stdout = output === undefined ? 'ignore' : openSync(output, 'w');
  try {
    return track(spawn(exe, [], { env, stdio: ['ignore', stdout, 'inherit'] }));
  } finally {
    if (typeof stdout === 'number') closeSync(stdout);
  }
}

/**
 * Watches the session bus for the messages that match rule (dbus-monitor's
 * syntax). Resolves once the monitor is in place; seen() resolves with the
 * first matching message after that.
 */
export async function watchBus(rule) {
  const handle = track(spawn('dbus-monitor', ['--session', rule], { stdio: ['ignore', 'pipe', 'ignore'] }));
  let output = '';
  let ready;
  const isReady = new Promise((resolve) => (ready = resolve));
  let matched;
  const seen = new Promise((resolve) => (matched = resolve));
  handle.child.stdout.setEncoding('utf8');
  handle.child.stdout.on('data', (chunk) => {
    output += chunk;
    // Becoming a monitor drops the monitor's own name: nothing before that is watched.
    const start = output.indexOf('member=NameLost');
    if (start < 0) return;
    ready();
    const message = output.slice(start).split('\n').find((line) => /^method call|^signal/.test(line) && !line.includes('member=NameLost'));
    if (message) matched(message);
  });
  await within(isReady, 30000, 'dbus-monitor to become a monitor');
  return { seen: () => seen, stop: () => stop(handle) };
}

const x11Helper = join(here, 'x11.py');
// Debian's own interpreter: a version manager's shim earlier on PATH takes
// seconds to start on a loaded machine, and the helper needs nothing else.
const python = '/usr/bin/python3';
// A bound against a hung X server, not an expectation of speed.
const x11HelperLimitMs = 60000;

/** Top-level X windows: {id, pid, name, viewable, overrideRedirect, x, y, width, height}. */
export async function xWindows(display) {
  const { stdout } = await run(python, [x11Helper, 'windows'], {
    env: { ...process.env, DISPLAY: display },
    timeout: x11HelperLimitMs,
  });
  return JSON.parse(stdout);
}

/** The viewable top-level windows owned by pid. */
export async function windowsOf(display, pid) {
  return (await xWindows(display)).filter((window) => window.pid === pid && window.viewable);
}

/** Sends WM_DELETE_WINDOW, as a window manager does for the close button. */
export async function sendWmDelete(display, windowId) {
  await run(python, [x11Helper, 'close', String(windowId)], {
    env: { ...process.env, DISPLAY: display },
    timeout: x11HelperLimitMs,
  });
}

/**
 * Drags uri from a source window of its own onto the centre of window (as
 * listed by xWindows) with XTest and the XDND protocol; resolves with what the
 * drag saw: {target, accepted, dropped, finished, requested} (see xdnd.py).
 */
export async function dropOnto(display, window, uri) {
  const [x, y] = [window.x + Math.floor(window.width / 2), window.y + Math.floor(window.height / 2)];
  // python3-xlib is a Debian package, for Debian's interpreter.
  const { stdout } = await run(python, [join(here, 'xdnd.py'), String(x), String(y), uri], {
    env: { ...process.env, DISPLAY: display },
    timeout: x11HelperLimitMs,
  });
  return JSON.parse(stdout);
}

/** Saves a PNG of the whole X screen; returns its path. */
export async function rootScreenshot(display, name) {
  mkdirSync(windowArtifactsDir, { recursive: true });
  const file = join(windowArtifactsDir, name);
  await run('import', ['-display', display, '-window', 'root', file], { timeout: 20000 });
  return file;
}
