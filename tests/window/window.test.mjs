// The real installer window: the page inside it, its calls into the host, the
// asset scheme, closing, and single-instance hand-over. Run through run.sh,
// which passes the executable and provides the D-Bus session bus.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';

import { startFeedbackServer } from '../../tools/feedback-server.mjs';
import { buildSettings } from '../road/road.mjs';
import {
  alive,
  childEnv,
  createSession,
  freePort,
  freshUserDirs,
  hostPostScript,
  launch,
  pageRendered,
  processTree,
  rootScreenshot,
  sendWmDelete,
  sleep,
  startDriver,
  startXvfb,
  temporaryFolder,
  waitFor,
  waitForExit,
  watchBus,
  windowsOf,
  within,
  xWindows,
} from './harness.mjs';

const exe = process.env.INSTALLER_EXE;
if (!exe) throw new Error('INSTALLER_EXE must name the installer executable (run.sh sets it)');

// Each test is bounded on its own, generously: a loaded machine is slow, and
// the bound is there to end a hang. run.sh bounds the whole file.
const limit = { timeout: 120000 };

// A variable only the test sets, to tell the host's environment from a default.
const marker = { name: 'WINDOW_TEST_MARKER', value: `marker-${process.pid}` };

let xvfb;
let userDirs;
let productionEnv;
let driver;

before(async () => {
  xvfb = await startXvfb();
  userDirs = freshUserDirs('window-test-home-');
  productionEnv = childEnv({ ...userDirs.env, DISPLAY: xvfb.display, [marker.name]: marker.value });
  driver = await startDriver({ ...productionEnv, INSTALLER_ALLOW_AUTOMATION: '1' });
});

after(async () => {
  await driver?.stop();
  await xvfb?.stop();
  await userDirs?.remove();
});

/** A driver session on a freshly launched installer whose page has rendered. */
async function openInstaller() {
  const session = await createSession(driver, exe);
  try {
    await pageRendered(session);
  } catch (error) {
    await session.delete();
    throw error;
  }
  return session;
}

/** The web processes below the installer pid. */
async function webProcessesOf(pid) {
  const found = [];
  for (const member of await processTree(pid)) {
    const name = (() => {
      try {
        return readFileSync(`/proc/${member}/comm`, 'utf8');
      } catch {
        return ''; // ended while listed
      }
    })();
    if (name.startsWith('WebKitWebProces')) found.push(member);
  }
  return found;
}

/** Resets the process's peak resident size; answers its resident size now, in MiB. */
function resetPeak(pid) {
  writeFileSync(`/proc/${pid}/clear_refs`, '5');
  return statusMiB(pid, 'VmRSS');
}

/** The process's peak resident size since the last reset, in MiB. */
function peakMiB(pid) {
  return statusMiB(pid, 'VmHWM');
}

function statusMiB(pid, field) {
  return Number(new RegExp(`${field}:\\s+(\\d+) kB`).exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) / 1024;
}

async function mainWindow(pid) {
  const [window] = await waitFor(`a viewable window of ${pid}`, () =>
    windowsOf(xvfb.display, pid).then((list) => list.length === 1 && list),
  );
  return window;
}

describe('a running installer', () => {
  let session;

  before(async () => {
    session = await openInstaller();
  });

  after(async () => {
    await session?.delete();
  });

  test('the page sees the platform globals, its title and a 600x400 viewport', limit, async () => {
    const seen = await session.execute(`return {
      os: window.os,
      byOs: window.byOs('a', 'b'),
      appVersion: typeof window.appVersion,
      title: document.title,
      width: window.innerWidth,
      height: window.innerHeight,
    }`);
    assert.deepEqual(seen, {
      os: 'mac',
      byOs: 'b',
      appVersion: 'undefined',
      title: 'Installer',
      width: 600,
      height: 400,
    });
    assert.deepEqual(await session.invoke('window.inner_size'), { ok: true, value: { width: 600, height: 400 } });
  });

  test('calls the host cannot serve are rejected with the reason', limit, async () => {
    const cases = [
      { message: { cmd: 'Download' }, error: /command Download not found/ },
      { message: { cmd: 'win_open_app', args: {} }, error: /command win_open_app not found/ },
      { message: { cmd: 'window.minimize' }, error: /window\.minimize not allowed/ },
      { message: { cmd: 'window.set_size', args: { width: 10, height: 10 } }, error: /window\.set_size not allowed/ },
      { text: '{"cmd": "fs_exists", ', error: /malformed call/ },
      { text: '', error: /malformed call/ },
      { text: '["fs_exists"]', error: /malformed call/ },
      { message: { cmd: 42 }, error: /cmd must be a string/ },
      { message: { args: { path: '/' } }, error: /cmd must be a string/ },
      { message: { cmd: 'fs_exists', args: ['/'] }, error: /arguments must be an object/ },
      { message: { cmd: 'fs_exists', args: '/' }, error: /arguments must be an object/ },
      { message: { cmd: 'fs_exists', args: { path: 7 } }, error: /invalid args `path`/ },
      // Not text at all: the handler receives a structured object.
      { raw: { cmd: 'fs_exists', args: { path: '/' } }, error: /malformed call/ },
    ];
    for (const { message, text, raw, error } of cases) {
      const posted = raw ?? text ?? JSON.stringify(message);
      const reply = await session.post(posted);
      assert.equal(reply.ok, false, `${JSON.stringify(posted)} was answered: ${reply.value}`);
      assert.match(reply.error, error, `for ${JSON.stringify(posted)}`);
    }
  });

  test('a 50 MB message is refused unread; a light call beside it is answered, and the host holds nothing of it', limit, async (t) => {
    const idle = resetPeak(session.pid);
    // Built inside the page, so the 50 MB crosses only the bridge.
    const replies = await session.executeAsync(
      `${hostPostScript}
       const done = arguments[arguments.length - 1];
       const huge = JSON.stringify({ cmd: 'fs_exists', args: { path: '/' + 'x'.repeat(50 * 1000 * 1000) } });
       // Each timed from its own post; the light one goes once the huge one has left the page.
       const post = (text) => {
         const start = performance.now();
         return hostPost(text).then(
           (value) => ({ ok: true, value: JSON.parse(value), ms: performance.now() - start }),
           (error) => ({ ok: false, error: error.message, ms: performance.now() - start }));
       };
       const hugeAnswer = post(huge);
       const lightAnswer = post(JSON.stringify({ cmd: 'fs_exists', args: { path: '/' } }));
       Promise.all([hugeAnswer, lightAnswer]).then(done);`,
      [],
      60000,
    );
    const [huge, light] = replies;
    assert.deepEqual({ ok: huge.ok, error: huge.error }, { ok: false, error: 'malformed call: larger than 1048576 bytes' });
    assert.deepEqual({ ok: light.ok, value: light.value }, { ok: true, value: true });
    const rise = peakMiB(session.pid) - idle;
    t.diagnostic(`light call answered after ${light.ms.toFixed(1)} ms; host peak ${rise.toFixed(1)} MiB above idle`);
    // Generous bounds (the figures are a few milliseconds and MiB): the host
    // that parsed such a message took seconds and about 300 MiB.
    assert.ok(light.ms < 2000, `the light call waited ${light.ms} ms`);
    assert.ok(rise < 2 * 50, `the host's peak rose by ${rise} MiB`);
    assert.deepEqual(await session.invoke('fs_exists', { path: '/' }), { ok: true, value: true });
  });

  test('a response body just under the limit reaches the page in pieces, with light calls answered between them', limit, async (t) => {
    const size = 32 * 1024 * 1024 - 10;
    const body = Buffer.alloc(size);
    for (let i = 0; i < size; i += 1) body[i] = (i * 7) % 256;
    const server = createServer((request, response) => response.end(body));
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const idle = resetPeak(session.pid);
    try {
      // The pieces go to a channel the test watches as the page's bridge
      // receives them. Light calls go out one after another all along; each
      // answer is timed.
      const outcome = await session.executeAsync(
        `${hostPostScript}
         const done = arguments[arguments.length - 1];
         const channel = 2 ** 31;
         const events = [];
         let bytes = 0;
         const deliver = window.__shellBridge.deliver;
         window.__shellBridge.deliver = (batch) => {
           for (const [id, message] of JSON.parse(batch)) {
             if (id !== channel) continue;
             const piece = JSON.parse(message);
             if (bytes === 0) events.push('first piece');
             bytes += (piece.length / 4) * 3 - (piece.endsWith('==') ? 2 : piece.endsWith('=') ? 1 : 0);
           }
           deliver(batch);
         };
         let fetching = true;
         const answeredAt = [performance.now()];
         const light = () => hostPost(JSON.stringify({ cmd: 'fs_exists', args: { path: '/' } })).then(() => {
           answeredAt.push(performance.now());
           if (bytes > 0 && !events.includes('light call')) events.push('light call');
           if (fetching) light();
         });
         light();
         hostPost(JSON.stringify({ cmd: 'http.fetch', args: { url: arguments[0], onBody: { __channel: channel } } }))
           .then((text) => ({ status: JSON.parse(text).status }), (error) => ({ error: error.message }))
           .then((answer) => {
             fetching = false;
             events.push('answer');
             window.__shellBridge.deliver = deliver;
             const longestWait = Math.max(...answeredAt.slice(1).map((at, i) => at - answeredAt[i]));
             done({ answer, bytes, events, longestWait });
           });`,
        [`http://127.0.0.1:${server.address().port}/body`],
        120000,
      );
      const rise = peakMiB(session.pid) - idle;
      t.diagnostic(
        `host peak ${rise.toFixed(1)} MiB above idle for a body of ${(size / 1048576).toFixed(1)} MiB; ` +
          `longest wait for a light call ${outcome.longestWait.toFixed(1)} ms`,
      );
      assert.deepEqual(
        { answer: outcome.answer, bytes: outcome.bytes, events: outcome.events },
        { answer: { status: 200 }, bytes: size, events: ['first piece', 'light call', 'answer'] },
      );
      assert.ok(rise < (2 * size) / 1048576, `the host's peak rose by ${rise} MiB`);
      // Generous (the figure is tens of milliseconds): the host that handed
      // the body over whole held every answer for seconds.
      assert.ok(outcome.longestWait < 2000, `a light call waited ${outcome.longestWait} ms`);
    } finally {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    }
  });

  test('hostile messages are answered and the host keeps serving', limit, async () => {
    const nested = (depth, inner = '') => '['.repeat(depth) + inner + ']'.repeat(depth);
    const keys = Array.from({ length: 60000 }, (_, i) => `"k${i}":${i}`).join(',');
    const tooDeep = /^invalid args for command `fs_exists`: nested deeper than 256 levels$/;
    const malformed = /^malformed call: expected JSON text of \{cmd, args\}$/;
    const cases = [
      // The call and its args object are two of the 256 levels.
      ['nesting at the limit reaches the command', `{"cmd":"fs_exists","args":{"path":${nested(254, '"/"')}}}`,
        /^invalid args `path` for command `fs_exists`: invalid type: an array, expected a string$/],
      ['one level beyond the limit', `{"cmd":"fs_exists","args":{"path":${nested(255, '"/"')}}}`, tooDeep],
      ['100,000 nested arrays in args', `{"cmd":"fs_exists","args":{"path":${nested(100000)}}}`, tooDeep],
      ['100,000 nested arrays in a key nobody reads', `{"cmd":"fs_exists","x":${nested(100000)},"args":{"path":"/"}}`, tooDeep],
      ['60,000 keys', `{"cmd":"fs_exists","args":{${keys},"path":"/"}}`, true],
      ['a number beyond double range', '{"cmd":"fs_exists","args":{"path":1e400}}', malformed],
      ['an escaped lone surrogate', '{"cmd":"fs_exists","args":{"path":"\\ud800"}}', malformed],
    ];
    for (const [name, text, expected] of cases) {
      const reply = await session.post(text);
      if (expected === true) assert.deepEqual(reply, { ok: true, value: 'true' }, name);
      else assert.match(reply.error ?? `answered ${reply.value}`, expected, name);
    }
    // A lone surrogate in the text itself: however the engine hands it over, it is answered.
    const raw = await session.post('{"cmd":"fs_exists","args":{"path":"/\ud800"}}');
    assert.ok(raw.ok ? raw.value === 'false' : malformed.test(raw.error), JSON.stringify(raw));
    assert.ok(alive(session.pid));
    assert.deepEqual(await session.invoke('fs_exists', { path: '/' }), { ok: true, value: true });
  });

  test('folders made and removed from the page are made and removed on disk', limit, async () => {
    const base = temporaryFolder('window-fs-');
    try {
      const top = join(base.path, 'made');
      const deep = join(top, 'deeper', 'deepest');
      assert.deepEqual(await session.invoke('fs_exists', { path: deep }), { ok: true, value: false });

      const withoutParents = await session.invoke('fs_mkdir', { path: deep });
      assert.equal(withoutParents.ok, false);
      assert.match(withoutParents.error, /No such file or directory/i);

      assert.deepEqual(await session.invoke('fs_mkdir', { path: deep, recursive: true }), { ok: true, value: null });
      assert.ok(statSync(deep).isDirectory());
      assert.deepEqual(await session.invoke('fs_exists', { path: deep }), { ok: true, value: true });

      writeFileSync(join(deep, 'file.txt'), 'content');
      assert.deepEqual(await session.invoke('fs_remove', { dir: top }), { ok: true, value: null });
      assert.throws(() => statSync(top), { code: 'ENOENT' });
      assert.deepEqual(await session.invoke('fs_exists', { path: top }), { ok: true, value: false });
    } finally {
      base.remove();
    }
  });

  test('get_env reads the process environment: a set variable, an unset one', limit, async () => {
    assert.deepEqual(await session.invoke('get_env', { name: marker.name }), { ok: true, value: marker.value });
    assert.deepEqual(await session.invoke('get_env', { name: 'WINDOW_TEST_SURELY_UNSET' }), { ok: true, value: null });
  });

  test('the web process runs the page without the optimising compilers', limit, async () => {
    const webProcesses = await webProcessesOf(session.pid);
    assert.equal(webProcesses.length, 1, `web processes below ${session.pid}: ${webProcesses}`);
    const environment = readFileSync(`/proc/${webProcesses[0]}/environ`, 'utf8').split('\0');
    assert.ok(environment.includes('JSC_useDFGJIT=false'), 'the engine setting reaches the web process');
  });

  test('a long asynchronous call does not hold back fs_exists', limit, async () => {
    // The response is held until the test releases it (or, as a bound, 60 s pass).
    let arrived;
    const arrival = new Promise((resolve) => (arrived = resolve));
    let release;
    const released = new Promise((resolve) => (release = resolve));
    const bound = setTimeout(release, 60000);
    const server = createServer((request, response) => {
      arrived();
      released.then(() => response.end('late'));
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    try {
      const url = `http://127.0.0.1:${server.address().port}/slow`;
      await session.execute(
        `${hostPostScript}
         const call = (cmd, args) => hostPost(JSON.stringify({ cmd, args }));
         window.__order = [];
         // The body goes to channel 0, which the page never makes: it is dropped.
         window.__fetch = call('http.fetch', { url: arguments[0], onBody: { __channel: 0 } }).then(
           (text) => { window.__order.push('fetch'); return JSON.parse(text).status; },
           (error) => { window.__order.push('fetch'); return error.message; });
         return true;`,
        [url],
      );
      await within(arrival, 30000, 'http.fetch to reach the server');

      const whileHeld = await session.executeAsync(
        `${hostPostScript}
         const done = arguments[arguments.length - 1];
         hostPost(JSON.stringify({ cmd: 'fs_exists', args: { path: '/' } }))
           .then((text) => { window.__order.push('fs_exists'); done({ exists: JSON.parse(text), order: [...window.__order] }); });`,
      );
      assert.deepEqual(whileHeld, { exists: true, order: ['fs_exists'] });

      release();
      const status = await session.executeAsync(`window.__fetch.then(arguments[arguments.length - 1]);`);
      assert.equal(status, 200);
      assert.deepEqual(await session.execute('return window.__order'), ['fs_exists', 'fetch']);
    } finally {
      clearTimeout(bound);
      release();
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
    }
  });

  test('a download reaches the page piece by piece, in order and whole, before its answer', limit, async () => {
    const size = 24 * 1024 * 1024 + 123;
    const body = Buffer.alloc(size, 7);
    const server = createServer((request, response) => {
      response.writeHead(200, { 'Content-Length': size });
      response.end(body);
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    const folder = temporaryFolder('window-download-');
    try {
      const filePath = join(folder.path, 'package.zip');
      // The messages of a channel id the page never uses, taken where the host
      // hands its batches over, then passed on unchanged.
      const outcome = await session.executeAsync(
        `${hostPostScript}
         const done = arguments[arguments.length - 1];
         const channel = 987654;
         const seen = [];
         const deliver = window.__shellBridge.deliver;
         window.__shellBridge.deliver = (batch) => {
           for (const [id, text] of JSON.parse(batch)) {
             if (id !== channel) continue;
             // Key order as the page sees it; WebDriver does not keep it on the way back.
             const message = JSON.parse(text);
             seen.push({ keys: Object.keys(message).join(), ...message });
           }
           deliver(batch);
         };
         const args = { url: arguments[0], filePath: arguments[1], headers: {}, onProgress: { __channel: channel } };
         hostPost(JSON.stringify({ cmd: 'download', args })).then(
           (text) => done({ answer: text, seen }),
           (error) => done({ error: error.message, seen }));`,
        [`http://127.0.0.1:${server.address().port}/package.zip`, filePath],
        60000,
      );
      assert.equal(outcome.error, undefined);
      assert.equal(outcome.answer, 'null');
      assert.equal(statSync(filePath).size, size);
      const { seen } = outcome;
      assert.ok(seen.length > 0);
      let written = 0;
      for (const [index, message] of seen.entries()) {
        assert.equal(message.keys, 'progress,progressTotal,total,transferSpeed');
        assert.ok(message.progress > 0, `message ${index} reports an empty piece`);
        written += message.progress;
        assert.equal(message.progressTotal, written, `message ${index} is out of order or one before it is missing`);
        assert.equal(message.total, size);
      }
      assert.equal(written, size, 'the last message reports the whole body');
    } finally {
      server.closeAllConnections();
      await new Promise((resolve) => server.close(resolve));
      folder.remove();
    }
  });

  test('an unknown asset path is answered with the page document', limit, async () => {
    for (const path of ['/nowhere', '/no/such/page', '/assets/missing.js']) {
      await session.navigate(`app://localhost${path}`);
      const seen = await session.execute('return { title: document.title, root: !!document.querySelector("#root"), url: location.href }');
      assert.deepEqual(seen, { title: 'Installer', root: true, url: `app://localhost${path}` });
    }
    await session.navigate('app://localhost/index.html');
    await pageRendered(session);
  });

  // A picture of the page's own opened as a document must be as bound as the
  // page: an inline script put into it does not run.
  test("the page's own pictures are served with the page's content policy", limit, async () => {
    const pictures = await session.execute(
      `const addresses = new Set([...document.images].map((image) => image.src));
       for (const sheet of document.styleSheets) {
         for (const rule of sheet.cssRules) {
           for (const [, url] of rule.cssText.matchAll(/url\\("?([^")]+)"?\\)/g)) addresses.add(new URL(url, sheet.href ?? location.href).href);
         }
       }
       return [...addresses].filter((address) => address.startsWith('app://localhost/') && /\\.(png|svg)$/.test(address));`,
    );
    assert.ok(pictures.some((address) => address.endsWith('.png')) && pictures.some((address) => address.endsWith('.svg')), JSON.stringify(pictures));
    for (const address of pictures) {
      await session.navigate(address);
      const ran = await session.execute(
        `const namespace = document.documentElement.namespaceURI;
         const script = document.createElementNS(namespace, 'script');
         script.textContent = 'window.__inlineRan = true';
         document.documentElement.append(script);
         return { url: location.href, ran: window.__inlineRan === true };`,
      );
      assert.deepEqual(ran, { url: address, ran: false });
    }
    await session.navigate('app://localhost/index.html');
    await pageRendered(session);
  });

  test('screenshots of the window and the screen are saved', limit, async (t) => {
    const window = await session.screenshot('window.png');
    const png = readFileSync(window);
    assert.equal(png.subarray(1, 4).toString('latin1'), 'PNG');
    // IHDR: width and height, big-endian, after the signature and chunk header.
    assert.deepEqual([png.readUInt32BE(16), png.readUInt32BE(20)], [600, 400]);
    const screen = await rootScreenshot(xvfb.display, 'screen.png');
    t.diagnostic(`window screenshot: ${window}`);
    t.diagnostic(`screen screenshot: ${screen}`);
  });

  test('the background drawn once as a bitmap looks exactly as the picture the stylesheet draws', limit, async () => {
    const main = 'document.querySelector("main.page-main")';
    await waitFor('the bitmap background', () => session.execute(`return ${main}.dataset.background === "bitmap"`));
    const asBitmap = await session.screenshot('background-bitmap.png');
    // The same window with the stylesheet's vector picture in its place.
    await session.execute(`${main}.removeAttribute("data-background");
      ${main}.querySelector("canvas.page-background").style.visibility = "hidden";`);
    const asVector = await session.screenshot('background-vector.png');
    await session.execute(`${main}.dataset.background = "bitmap";
      ${main}.querySelector("canvas.page-background").style.visibility = "";`);
    const compared = spawnSync('compare', ['-metric', 'AE', asBitmap, asVector, 'null:'], { encoding: 'utf8' });
    assert.equal(compared.stderr.trim(), '0', 'pixels that differ between the two shots');
  });

  // Last: if the host closes the window anyway, nothing after it could run.
  test('a page listener that keeps the window wins over both ways of asking to close', limit, async () => {
    const window = await mainWindow(session.pid);
    // The page has no test hook, so the listener goes where the host delivers
    // close-requested: the page's own handlers are not reached while it is in place.
    await session.execute(`
      const bridge = window.__shellBridge;
      window.__closeRequests = 0;
      window.__originalEvent = bridge.event;
      bridge.event = (name, payload) => {
        if (name === 'close-requested') window.__closeRequests += 1;
        else window.__originalEvent(name, payload);
      };
      return true;`);
    try {
      const asks = [
        ['the window manager', () => sendWmDelete(xvfb.display, window.id)],
        ['the page', () => session.invoke('window.close').then((reply) => assert.deepEqual(reply, { ok: true, value: null }))],
      ];
      for (const [index, [who, ask]] of asks.entries()) {
        await ask();
        await waitFor(`close request ${index + 1} from ${who} to reach the page`, () =>
          session.execute('return window.__closeRequests').then((count) => count === index + 1),
        );
        // A later call answered means the host has finished with the request.
        assert.deepEqual(await session.invoke('window.is_visible'), { ok: true, value: true }, who);
        assert.ok(alive(session.pid), who);
        assert.deepEqual((await windowsOf(xvfb.display, session.pid)).map((w) => w.id), [window.id], who);
      }
    } finally {
      // Only matters while the window lives; a closed one has failed above.
      await session.execute('window.__shellBridge.event = window.__originalEvent; return true').catch(() => undefined);
    }
  });
});

test("the page's calls answered by workers release WebKit's objects on the main thread only", limit, async () => {
  // Each answer holds the call's reply and its JavaScript context; a worker
  // that still held them once the main thread had answered would be the last
  // to let them go. The host logs every release off the main thread.
  const server = createServer((request, response) => response.end('ok'));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const logFolder = temporaryFolder('window-releases-');
  const log = join(logFolder.path, 'installer.log');
  const session = await createSession(driver, exe, { command: ['/bin/sh', '-c', 'exec "$0" > "$1"', exe, log] });
  try {
    await pageRendered(session);
    const url = `http://127.0.0.1:${server.address().port}/answer`;
    const statuses = await session.executeAsync(
      `${hostPostScript}
       const done = arguments[arguments.length - 1];
       // The bodies go to channel 0, which the page never makes: they are dropped.
       const fetch = () => hostPost(JSON.stringify({ cmd: 'http.fetch', args: { url: arguments[0], onBody: { __channel: 0 } } }))
         .then((text) => JSON.parse(text).status, (error) => error.message);
       Promise.all(Array.from({ length: 400 }, fetch)).then(done);`,
      [url],
      120000,
    );
    assert.deepEqual(new Set(statuses), new Set([200]));
    await session.delete();
    const offMain = readFileSync(log, 'utf8').split('\n').filter((line) => line.includes('off the main thread'));
    assert.deepEqual(offMain, []);
  } finally {
    await session.delete();
    server.closeAllConnections();
    await new Promise((resolve) => server.close(resolve));
    logFolder.remove();
  }
});

test('a second launch exits 0, opens no window and brings the running one forward', limit, async () => {
  const session = await openInstaller();
  let second;
  try {
    assert.deepEqual(await session.invoke('window.hide'), { ok: true, value: null });
    assert.deepEqual(await session.invoke('window.is_visible'), { ok: true, value: false });
    await waitFor('the hidden window to lose focus', () =>
      session.invoke('window.is_focused').then((reply) => reply.value === false),
    );

    second = launch(exe, productionEnv);
    const ownWindows = [];
    const exit = waitForExit(second, 60000, 'the second launch to exit');
    // Watched while it runs: once it has exited its windows would be gone anyway.
    let running = true;
    exit.finally(() => (running = false)).catch(() => undefined);
    while (running) {
      ownWindows.push(...(await windowsOf(xvfb.display, second.pid)));
      await sleep(50);
    }
    assert.deepEqual(await exit, { code: 0, signal: null });
    assert.deepEqual(ownWindows, []);

    await waitFor('the first window to be shown and focused again', async () => {
      const [visible, focused] = await Promise.all([session.invoke('window.is_visible'), session.invoke('window.is_focused')]);
      return visible.value === true && focused.value === true;
    });
    assert.equal(await session.execute('return document.hasFocus()'), true);
    const viewable = (await xWindows(xvfb.display)).filter((w) => w.viewable && !w.overrideRedirect);
    assert.deepEqual(viewable.map((w) => w.pid), [session.pid]);
  } finally {
    if (second && alive(second.pid)) process.kill(second.pid, 'SIGKILL');
    await session.delete();
  }
});

test('a launch that meets a running instance as it is killed opens a window of its own', limit, async () => {
  const first = launch(exe, productionEnv);
  let second;
  let bus;
  try {
    await mainWindow(first.pid);
    // Held still, the first instance keeps its bus name but answers nothing:
    // the second launch finds it and waits for its actions, as one does that
    // starts while the first is being ended.
    bus = await watchBus("type='method_call',member='DescribeAll'");
    process.kill(first.pid, 'SIGSTOP');
    second = launch(exe, productionEnv);
    await within(bus.seen(), 30000, 'the second launch to ask the first instance for its actions');
    process.kill(first.pid, 'SIGKILL');
    await waitForExit(first, 10000);

    const window = await mainWindow(second.pid);
    assert.ok(window.viewable);
    assert.ok(alive(second.pid));
  } finally {
    await bus?.stop();
    for (const launched of [first, second]) {
      if (launched && alive(launched.pid)) process.kill(launched.pid, 'SIGKILL');
    }
  }
});

/**
 * A proxy for a launch's http_proxy that only tells when the page's first
 * request comes (its scripts have run by then) and answers every one with 502.
 */
async function firstRequestProxy() {
  let firstRequest;
  const requested = new Promise((resolve) => (firstRequest = resolve));
  const server = createServer((request, response) => {
    firstRequest();
    response.writeHead(502).end();
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    address: `http://127.0.0.1:${server.address().port}`,
    requested,
    close() {
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

/** Whether something accepts a connection on the loopback port. */
function accepts(port) {
  return new Promise((resolve, reject) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', (error) => (error.code === 'ECONNREFUSED' ? resolve(false) : reject(error)));
  });
}

test("the web engine's inspector variables open a port only when automation is allowed", limit, async () => {
  for (const variable of ['WEBKIT_INSPECTOR_SERVER', 'WEBKIT_INSPECTOR_HTTP_SERVER']) {
    for (const automation of [false, true]) {
      const port = await freePort();
      // The engine opens its inspector as the web view's context is made,
      // before the page loads; the page's first request comes after that.
      const proxy = await firstRequestProxy();
      const installer = launch(exe, {
        ...productionEnv,
        http_proxy: proxy.address,
        [variable]: `127.0.0.1:${port}`,
        ...(automation ? { INSTALLER_ALLOW_AUTOMATION: '1' } : {}),
      });
      try {
        await within(proxy.requested, 30000, "the page's first request");
        assert.equal(await accepts(port), automation, `${variable} with automation ${automation ? 'allowed' : 'not allowed'}`);
      } finally {
        if (alive(installer.pid)) process.kill(installer.pid, 'SIGKILL');
        await waitForExit(installer, 10000);
        await proxy.close();
      }
    }
  }
});

describe('a host that loses its page or fails itself', () => {
  let feedback;
  let work;

  before(async () => {
    // The feedback server the build points the installer at, on this test's own loopback.
    feedback = await startFeedbackServer({ port: buildSettings(exe).feedbackPort });
    work = temporaryFolder('window-recovery-');
  });

  after(async () => {
    await feedback?.close();
    work?.remove();
  });

  const crashReports = () => feedback.requests.filter((request) => request.path === '/feedback/software');

  async function killWebProcess(pid) {
    const [web] = await webProcessesOf(pid);
    assert.ok(web, `a web process below ${pid}`);
    process.kill(web, 'SIGKILL');
    return web;
  }

  // WebDriver ends its session with the page's web process (the installer
  // goes on), so the page loaded again is watched from outside: each start of
  // the page asks the time server (the update server's port) once, through
  // the host, before anything else.
  test('a killed web process gives a working page back within 5 s, reported; a second end soon after ends the installer', limit, async (t) => {
    feedback.clear();
    const timeAsked = [];
    const timeServer = createServer((request, response) => {
      if (request.method === 'OPTIONS') timeAsked.push(Date.now());
      response.writeHead(request.method === 'OPTIONS' ? 200 : 404, { date: new Date().toUTCString() }).end();
    });
    await new Promise((resolve) => timeServer.listen(buildSettings(exe).updatePort, '127.0.0.1', resolve));
    const output = join(work.path, 'host-output.txt');
    writeFileSync(output, '');
    const said = () => readFileSync(output, 'utf8');
    const session = await createSession(driver, exe, { command: ['/bin/sh', '-c', 'exec "$0" > "$1"', exe, output] });
    try {
      await pageRendered(session);
      await waitFor('the page to ask for the time', () => timeAsked.length === 1);
      // The page comes back in the language the user chose, and says so on its document.
      await session.execute('localStorage.setItem("lang", "de"); return true;');
      const window = await mainWindow(session.pid);
      const killed = await killWebProcess(session.pid);
      const killedAt = Date.now();
      await waitFor('the page loaded again to ask for the time', () => timeAsked.length === 2, { timeoutMs: 5000 });
      assert.ok(timeAsked[1] - killedAt < 5000, `asked ${timeAsked[1] - killedAt} ms after the kill`);
      t.diagnostic(`the page loaded again asked ${timeAsked[1] - killedAt} ms after the kill`);
      assert.ok(!(await webProcessesOf(session.pid)).includes(killed));
      assert.match(said(), /^the page's web process ended: the web process crashed$/m);
      await waitFor('the report of the end', () => crashReports().length === 1);
      assert.match(crashReports()[0].decoded.content, /\npayload the web process crashed \n/);

      await killWebProcess(session.pid);
      const dialog = await waitFor('the error dialog', () =>
        windowsOf(xvfb.display, session.pid).then((list) => list.find((w) => w.id !== window.id)),
      );
      assert.match(said(), /^showing the error "Das Installationsprogramm funktioniert nicht mehr"$/m);
      await sendWmDelete(xvfb.display, dialog.id);
      assert.equal(await session.exitStatus(), 1);
      assert.equal(crashReports().length, 2);
    } finally {
      await session.delete();
      timeServer.closeAllConnections();
      await new Promise((resolve) => timeServer.close(resolve));
    }
  });

  test('a fault in the running window is reported once, and ends it with its signal', limit, async () => {
    feedback.clear();
    const output = join(work.path, 'host-output-fault.txt');
    writeFileSync(output, '');
    const session = await createSession(driver, exe, { command: ['/bin/sh', '-c', 'exec "$0" > "$1"', exe, output] });
    try {
      await pageRendered(session);
      process.kill(session.pid, 'SIGSEGV');
      // The shell that started the installer reports 128 + the signal.
      assert.equal(await session.exitStatus(), 128 + 11);
      assert.equal(crashReports().length, 1);
      assert.match(crashReports()[0].decoded.content, /\npayload SIGSEGV \nlocation \S+$/);
      assert.match(readFileSync(output, 'utf8'), /^panic hook panicked at \S+: SIGSEGV$/m);
    } finally {
      await session.delete();
    }
  });
});

describe('closing', () => {
  const quitDialogShown = (session) =>
    waitFor('the quit dialog', () => session.execute('return document.querySelector(\'[data-testid="quit-dialog"]\') !== null'));
  const ways = [
    ['window.close from the page', (session) => session.execute(
      `${hostPostScript} hostPost(JSON.stringify({ cmd: 'window.close' })); return true;`,
    )],
    ['the window manager close request', async (session) => sendWmDelete(xvfb.display, (await mainWindow(session.pid)).id)],
  ];
  for (const [way, ask] of ways) {
    test(`${way} on the welcome screen opens the quit dialog; its Quit ends the installer with status 0`, limit, async () => {
      const session = await openInstaller();
      try {
        await ask(session);
        await quitDialogShown(session);
        assert.ok(alive(session.pid));
        assert.equal(await session.clickToEnd('[data-testid="quit-dialog"] [data-testid="dialog-center"]'), 0);
      } finally {
        await session.delete();
      }
    });
  }

  test('a launch without automation keeps its window on the window manager request, for the page to ask', limit, async () => {
    // Without automation nothing reports that the page has loaded, and a close
    // request that comes earlier rightly closes the window. The page's first
    // requests go out once its scripts have run, after its close listener is in
    // place: a proxy of the test's own is where they become visible.
    const proxy = await firstRequestProxy();
    const installer = launch(exe, { ...productionEnv, http_proxy: proxy.address });
    try {
      await within(proxy.requested, 30000, "the page's first request");
      const window = await mainWindow(installer.pid);
      await sendWmDelete(xvfb.display, window.id);
      await sleep(2000);
      assert.ok(alive(installer.pid));
      assert.deepEqual((await windowsOf(xvfb.display, installer.pid)).map((w) => w.id), [window.id]);
    } finally {
      if (alive(installer.pid)) process.kill(installer.pid, 'SIGKILL');
      await proxy.close();
    }
  });
});
