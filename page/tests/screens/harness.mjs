// Runs the built installer page in headless Chromium as the macOS host would
// show it: a 600×400 window, the host globals set before the page script, and
// a programmable stand-in for the native side that answers the page's calls
// from Node. Outside traffic (the analytics backend, the failure log) never
// leaves the browser: it is answered here as those servers would answer it.

import assert from 'node:assert/strict';
import { createReadStream, readFileSync } from 'node:fs';
import { mkdir, stat } from 'node:fs/promises';
import { createServer } from 'node:http';
import { extname, join, posix, resolve, sep } from 'node:path';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const VIEWPORT = { width: 600, height: 400 };
const ARTIFACTS_DIR = new URL('./artifacts/', import.meta.url).pathname;
export const MACHINE_ID = '5F3C8A2E-1B4D-4E6F-9A7B-2C8D0E1F3A5B';
export const MANIFEST = { version: '2.4.1', path: 'brindle-tune-forge-2.4.1.zip', sha512: 'c2hhNTEyLWRpZ2VzdA==' };
export const INSTALLED_APP = '/Applications/Brindle Tune Forge.app';
const PACKAGE_BYTES = 48_000_000;
const CACHE_ROOT = '/Users/tester/Library/Caches';
const WAIT_LIMIT_MS = 10_000;
const POLL_MS = 20;
const QUIET_MS = 400;

/** The page's text table of one language, as the tests compare with it. */
export function texts(language = 'en') {
  return JSON.parse(readFileSync(new URL(`../../src/texts/${language}.json`, import.meta.url), 'utf8'));
}

// ---------------------------------------------------------------------------
// Waiting, always bounded

/** Retries `assertion` until it passes; after `limit` ms its last failure is the test's. */
export async function eventually(assertion, limit = WAIT_LIMIT_MS) {
  const deadline = Date.now() + limit;
  for (;;) {
    try {
      return await assertion();
    } catch (error) {
      if (Date.now() > deadline) throw error;
    }
    await new Promise((done) => setTimeout(done, POLL_MS));
  }
}

/** Polls `check` until it returns a truthy value, which is returned; fails after `limit` ms. */
export async function waitFor(check, what, limit = WAIT_LIMIT_MS) {
  const deadline = Date.now() + limit;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${limit} ms waiting for ${what}`);
    await new Promise((done) => setTimeout(done, POLL_MS));
  }
}

// ---------------------------------------------------------------------------
// Static server for the built page

const contentTypes = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.webp': 'image/webp',
  '.woff2': 'font/woff2',
  '.ico': 'image/x-icon',
};

async function isFile(path) {
  try {
    return (await stat(path)).isFile();
  } catch {
    return false;
  }
}

/** The file a request path names inside `root`; index.html for anything unknown or outside it. */
async function fileFor(root, requestPath) {
  const index = join(root, 'index.html');
  let decoded;
  try {
    decoded = decodeURIComponent(requestPath.split('?')[0]);
  } catch {
    return index;
  }
  const candidate = resolve(root, `.${posix.normalize(decoded)}`);
  if (!candidate.startsWith(root + sep)) return index;
  return (await isFile(candidate)) ? candidate : index;
}

/** Serves `pageDir` on 127.0.0.1 at a free port; resolves with its origin and a stop function. */
export async function servePage(pageDir) {
  const root = resolve(pageDir);
  if (!(await isFile(join(root, 'index.html')))) throw new Error(`no built page in ${root} (index.html missing)`);
  const server = createServer(async (request, response) => {
    const file = await fileFor(root, request.url ?? '/');
    response.writeHead(200, {
      'Content-Type': contentTypes[extname(file)] ?? 'application/octet-stream',
      'Cache-Control': 'no-store',
    });
    createReadStream(file).pipe(response);
  });
  await new Promise((ready, fail) => {
    server.once('error', fail);
    server.listen(0, '127.0.0.1', ready);
  });
  const { port } = server.address();
  return {
    origin: `http://127.0.0.1:${port}`,
    stop: () => new Promise((done) => server.close(() => done())),
  };
}

// ---------------------------------------------------------------------------
// The native side

/** What `http.fetch` answers; FakeHost sends its `bodyBase64` on the call's channel, as the host sends a body. */
export function hostResponse(url, { status = 200, statusText = 'OK', headers = [], body = '' } = {}) {
  return { status, statusText, url, headers, bodyBase64: Buffer.from(body).toString('base64') };
}

function manifestText({ version, path, sha512 }) {
  return `version: ${version}\npath: ${path}\nsha512: ${sha512}\nreleaseDate: '2026-12-01T10:00:00.000Z'\n`;
}

export function systemInfo(disks = [{ mount_point: '/', available_space: 200_000_000_000 }]) {
  return {
    hostname: 'tester-mac',
    kernel_version: '23.5.0',
    os_version: '14.5',
    name: 'Mac14,2',
    total_memory: 17_179_869_184,
    used_memory: 8_000_000_000,
    cpus: [],
    cpu_count: 8,
    disks: disks.map((disk) => ({
      kind: 'SSD',
      name: 'Macintosh HD',
      file_system: 'apfs',
      total_space: 500_000_000_000,
      is_removable: false,
      ...disk,
    })),
    networks: [],
  };
}

/** One progress message of the native download. */
export function progressMessage(progressTotal, total, transferSpeed = 0) {
  return { progress: progressTotal, progressTotal, total, transferSpeed };
}

/**
 * Answers for a successful installation. Each takes the call's arguments and
 * the host (for its window state and channel delivery); a thrown text is the
 * native error text.
 */
function happyAnswers() {
  return {
    'app.version': () => '1.0.3',
    'path.resolve_directory': ({ directory }) => `${CACHE_ROOT}/${directory}`,
    'path.join': ({ paths }) => posix.join(...paths),
    get_system_info: () => systemInfo(),
    machine_uid: () => MACHINE_ID,
    get_system_proxy: () => null,
    // The manifest for its name; every other request (the clock check) gets an
    // empty answer with a current date header.
    'http.fetch': ({ url }) =>
      url.endsWith('/latest-mac.yml')
        ? hostResponse(url, { headers: [['content-type', 'text/yaml']], body: manifestText(MANIFEST) })
        : hostResponse(url, { headers: [['date', new Date().toUTCString()]] }),
    download: async ({ onProgress }, host) => {
      await host.deliver(onProgress, progressMessage(PACKAGE_BYTES, PACKAGE_BYTES, 3_145_728));
      return null;
    },
    verify_file: () => true,
    install_mac: () => INSTALLED_APP,
    mac_open_app: () => null,
    fs_mkdir: () => null,
    fs_remove: () => null,
    'opener.open_url': ({ url }, host) => {
      host.openedUrls.push(url);
      return null;
    },
    // The real host asks the page first and closes only on window.destroy.
    'window.close': (_args, host) => {
      host.requestClose().catch(() => {});
      return null;
    },
    'window.destroy': (_args, host) => {
      host.destroyed = true;
      return null;
    },
    'window.hide': (_args, host) => {
      host.hidden = true;
      return null;
    },
    'window.start_dragging': () => null,
  };
}

/**
 * Held calls of one command: they wait until the test releases them with the
 * normal answer or fails them with an error text.
 */
class Hold {
  #waiting = [];
  #arrivals = [];

  constructor(host, cmd, matches) {
    this.host = host;
    this.cmd = cmd;
    this.matches = matches;
  }

  /** Resolves with the arguments of the first held call (at once when it is already waiting). */
  arrived() {
    if (this.#arrivals.length > 0) return Promise.resolve(this.#arrivals[0]);
    return waitFor(() => this.#arrivals[0], `a call to ${this.cmd}`);
  }

  take(args) {
    this.#arrivals.push(args);
    return new Promise((answer) => this.#waiting.push({ args, answer }));
  }

  #settle(outcome) {
    this.host.unhold(this);
    for (const { args, answer } of this.#waiting.splice(0)) answer(outcome(args));
  }

  /** Answers the held calls as the host normally would, and holds no more. */
  release() {
    this.#settle((args) => this.host.answer(this.cmd, args));
  }

  /** Fails the held calls with the native error text, and holds no more. */
  fail(errorText) {
    this.#settle(() => Promise.reject(errorText));
  }
}

export class FakeHost {
  /** Every call in order: { cmd, args }. */
  calls = [];
  openedUrls = [];
  destroyed = false;
  hidden = false;
  #answers = happyAnswers();
  #holds = [];

  constructor(page) {
    this.page = page;
  }

  /** Replaces the answer to `cmd`; `answer(args, host)` returns the result or throws the error text. */
  on(cmd, answer) {
    this.#answers[cmd] = answer;
  }

  /** Holds every call to `cmd` whose arguments pass `matches`, until the hold is settled. */
  hold(cmd, matches = () => true) {
    const hold = new Hold(this, cmd, matches);
    this.#holds.push(hold);
    return hold;
  }

  unhold(hold) {
    this.#holds = this.#holds.filter((held) => held !== hold);
  }

  callsTo(cmd) {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  async answer(cmd, args) {
    const answer = this.#answers[cmd];
    if (answer === undefined) throw `command ${cmd} not found`;
    const result = await answer(args, this);
    return cmd === 'http.fetch' ? this.#sendBody(args, result) : result;
  }

  /**
   * The body of an http.fetch answer goes before it, on the call's onBody
   * channel; the answer carries none, only how many bytes were sent.
   */
  async #sendBody({ onBody }, { bodyBase64, ...answer }) {
    if (bodyBase64 !== '') await this.deliver(onBody, bodyBase64);
    return { ...answer, bodyBytes: Buffer.from(bodyBase64, 'base64').length };
  }

  /** One message on a channel the page passed in a command's arguments. */
  async deliver(channel, message) {
    const batch = JSON.stringify([[channel.__channel, JSON.stringify(message)]]);
    await this.page.evaluate((text) => window.__shellBridge.deliver(text), batch);
  }

  /** What the host does when the user closes the window: the page decides. */
  async requestClose() {
    await this.page.evaluate(() => window.__shellBridge.event('close-requested', 'null'));
  }

  /** The page's message, answered as { ok } or { error } for the bridge stub to turn into its promise. */
  async receive(text) {
    const { cmd, args } = JSON.parse(text);
    this.calls.push({ cmd, args });
    const given = args ?? {};
    const hold = this.#holds.find((held) => held.cmd === cmd && held.matches(given));
    try {
      const result = await (hold ? hold.take(given) : this.answer(cmd, given));
      return { ok: result ?? null };
    } catch (error) {
      return { error: error instanceof Error ? error.message : String(error) };
    }
  }
}

// The host's globals, in place before the page script runs.
function hostGlobals() {
  window.os = 'mac';
  window.byOs = (_windowsValue, macValue) => macValue;
  // The host's relay: the page's calls arrive as events on the document and are
  // answered the same way (event names and details as in src/shell/bridge.ts).
  document.addEventListener('installer-host-call', (event) => {
    event.preventDefault();
    const call = event.detail;
    if (!call) return;
    window.__hostPost(call.message).then((reply) => {
      const detail =
        'error' in reply
          ? { id: call.id, ok: false, payload: reply.error }
          : { id: call.id, ok: true, payload: JSON.stringify(reply.ok) };
      document.dispatchEvent(new CustomEvent('installer-host-reply', { detail }));
    });
  });
}

// ---------------------------------------------------------------------------
// Outside traffic, answered inside the browser

const corsHeaders = {
  'Access-Control-Allow-Origin': '*',
  'Access-Control-Allow-Headers': '*',
  'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE, OPTIONS',
};

let nextObjectId = 1;

/** A create-object request of Parse Server's REST interface, answered the way Parse Server does. */
function parseCreateAnswer() {
  const objectId = `obj${String(nextObjectId++).padStart(7, '0')}`;
  return {
    status: 201,
    headers: { ...corsHeaders, 'Content-Type': 'application/json' },
    body: JSON.stringify({ objectId, createdAt: new Date().toISOString() }),
  };
}

/** The event's own fields of a Parse save body, without the client's "_" keys. */
function eventFields(body) {
  return Object.fromEntries(Object.entries(JSON.parse(body)).filter(([key]) => !key.startsWith('_')));
}

// ---------------------------------------------------------------------------
// The installer window

export class InstallerWindow {
  /** Analytics events in the order they reached the backend: { event, ...fields }. */
  events = [];
  /** Every request that left the page itself (not through the host): { method, url, body }. */
  outsideRequests = [];
  pageErrors = [];
  #lastActivity = Date.now();

  constructor(context, page, origin) {
    this.context = context;
    this.page = page;
    this.origin = origin;
    this.host = new FakeHost(page);
  }

  noteActivity() {
    this.#lastActivity = Date.now();
  }

  async answerOutside(route) {
    const request = route.request();
    const entry = { method: request.method(), url: request.url(), body: request.postData() ?? '' };
    this.outsideRequests.push(entry);
    this.noteActivity();
    if (entry.method === 'OPTIONS') return route.fulfill({ status: 204, headers: corsHeaders });
    if (entry.method === 'POST' && /\/classes\/[^/]+$/.test(new URL(entry.url).pathname)) {
      this.events.push(eventFields(entry.body));
      return route.fulfill(parseCreateAnswer());
    }
    return route.fulfill({ status: 200, headers: corsHeaders, body: '' });
  }

  eventNames() {
    return this.events.map((fields) => fields.event);
  }

  /** The first event of that name, once it has arrived. */
  waitForEvent(name) {
    return waitFor(() => this.events.find((fields) => fields.event === name), `the event ${name}`);
  }

  /** Waits until neither the host nor the outside has been asked anything for a moment. */
  async quiet() {
    await waitFor(() => Date.now() - this.#lastActivity >= QUIET_MS, 'the page to go quiet');
  }

  waitForCall(cmd, matches = () => true) {
    return waitFor(() => this.host.callsTo(cmd).find(matches), `a call to ${cmd}`);
  }

  requestClose() {
    return this.host.requestClose();
  }

  localStorage() {
    return this.page.evaluate(() => Object.fromEntries(Object.entries(window.localStorage)));
  }

  /**
   * Stops the page's clock (installed by `open({ clock: true })`), which until
   * now followed the real one, a second ahead, so the stop is never in its past.
   */
  async pauseClock() {
    await this.page.clock.pauseAt(Date.now() + 1000);
  }

  async screenshot(name) {
    await mkdir(ARTIFACTS_DIR, { recursive: true });
    // Dialogs fade in: the picture shows where their animations end.
    await this.page.screenshot({ path: join(ARTIFACTS_DIR, `${name}.png`), animations: 'disabled' });
  }

  locator(selector) {
    return this.page.locator(selector);
  }

  byTestId(id) {
    return this.page.locator(`[data-testid="${id}"]`);
  }

  close() {
    return this.context.close();
  }
}

/** The built page, a browser, and fresh installer windows on demand. */
export class ScreenSuite {
  static async start(pageDir = process.env.PAGE_DIST) {
    if (!pageDir) throw new Error('set PAGE_DIST to the built page folder');
    const server = await servePage(pageDir);
    const isRoot = process.getuid?.() === 0;
    try {
      const browser = await chromium.launch({
        executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
        headless: true,
        // Chromium's sandbox refuses to start as root; anyone else keeps it.
        chromiumSandbox: !isRoot,
      });
      return new ScreenSuite(server, browser);
    } catch (error) {
      await server.stop();
      throw error;
    }
  }

  #windows = [];

  constructor(server, browser) {
    this.server = server;
    this.browser = browser;
  }

  /**
   * A new window with its own storage. `storage`: local-storage entries present
   * before the page starts; `clock`: take the page's timers under the test's
   * control; `prepare(host)`: adjust the host's answers before the page loads.
   */
  async open({ storage = {}, clock = false, prepare = () => {} } = {}) {
    const { origin } = this.server;
    const context = await this.browser.newContext({
      viewport: VIEWPORT,
      storageState: {
        cookies: [],
        origins: [{ origin, localStorage: Object.entries(storage).map(([name, value]) => ({ name, value })) }],
      },
    });
    context.setDefaultTimeout(WAIT_LIMIT_MS);
    const page = await context.newPage();
    const installer = new InstallerWindow(context, page, origin);
    this.#windows.push(installer);
    prepare(installer.host);
    page.on('pageerror', (error) => installer.pageErrors.push(error));
    await context.exposeBinding('__hostPost', (_source, text) => {
      installer.noteActivity();
      return installer.host.receive(text);
    });
    await context.addInitScript(hostGlobals);
    await context.route(
      (url) => url.origin !== origin,
      (route) => installer.answerOutside(route),
    );
    if (clock) await context.clock.install();
    await page.goto(origin);
    return installer;
  }

  async stop() {
    for (const installer of this.#windows.splice(0)) await installer.close().catch(() => {});
    await this.browser.close();
    await this.server.stop();
  }
}

/**
 * One suite per test file; each call of the returned function opens a fresh
 * window for test `t` (see ScreenSuite.open) and closes it after the test.
 */
export function installerWindows() {
  let suite;
  before(async () => {
    suite = await ScreenSuite.start();
  });
  after(() => suite?.stop());
  return async (t, options) => {
    const installer = await suite.open(options);
    t.after(async () => {
      await installer.close();
      assert.deepEqual(installer.pageErrors.map(String), [], 'uncaught errors in the page');
    });
    return installer;
  };
}

// ---------------------------------------------------------------------------
// Steps many tests share

export const screen = (name) => `[data-screen="${name}"]`;

/** Presses Install on the welcome screen and waits for the progress screen. */
export async function startInstallation(installer) {
  await installer.byTestId('install').click();
  await installer.locator(screen('start')).waitFor();
}

/** Runs a whole installation with the host's normal answers, up to the finished screen. */
export async function completeInstallation(installer) {
  await startInstallation(installer);
  await installer.locator(screen('finish')).waitFor();
}
