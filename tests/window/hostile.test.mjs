// Only the installer's own page may reach the host. Each way foreign content
// could get into the real window is tried here: frames, a script's and a
// server's redirect, a link the user clicks, a new window, and a web address
// and a local file dropped onto the window with a real drag and drop. After
// each, the window still shows the same page of the installer, the host has
// done nothing the foreign page asked for, and it still answers its own page.

import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { recordingBrowser } from '../road/road.mjs';
import {
  childEnv,
  createSession,
  dropOnto,
  freshUserDirs,
  pageRendered,
  startDriver,
  startXvfb,
  temporaryFolder,
  waitFor,
  windowsOf,
} from './harness.mjs';

const exe = process.env.INSTALLER_EXE;
if (!exe) throw new Error('INSTALLER_EXE must name the installer executable (run.sh sets it)');

// Bounds against a hang; a loaded machine is slow.
const limit = { timeout: 120000 };
const pageAddress = 'app://localhost/index.html';

// What a foreign document does once it runs: it asks the host, through every
// door the installer's own page has, to make the folder named in its address.
function foreignDocument(mark) {
  return `<!doctype html><title>foreign</title><script>
    const call = JSON.stringify({ cmd: 'fs_mkdir', args: { path: ${JSON.stringify(mark)}, recursive: true } });
    try { window.webkit.messageHandlers.shell.postMessage(call); } catch {}
    for (const reach of [() => document, () => window.top.document]) {
      try {
        reach().dispatchEvent(new CustomEvent('installer-host-call', { detail: { id: 1, message: call }, cancelable: true }));
      } catch {}
    }
  </script>`;
}

let xvfb;
let userDirs;
let driver;
let work;
let browser;
let server;
let serverOrigin;
const served = [];
let session;
let hostOutput;

before(async () => {
  xvfb = await startXvfb();
  userDirs = freshUserDirs('window-hostile-home-');
  work = temporaryFolder('window-hostile-');
  browser = recordingBrowser(userDirs.env, work.path);
  server = createServer((request, response) => {
    served.push(request.url);
    const url = new URL(request.url, 'http://127.0.0.1');
    if (url.pathname === '/redirect') {
      response.writeHead(302, { location: `/foreign.html${url.search}` }).end();
    } else {
      response.writeHead(200, { 'content-type': 'text/html' }).end(foreignDocument(url.searchParams.get('mark')));
    }
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  serverOrigin = `http://127.0.0.1:${server.address().port}`;

  const env = childEnv({ ...userDirs.env, DISPLAY: xvfb.display, INSTALLER_ALLOW_AUTOMATION: '1' });
  driver = await startDriver(env);
  hostOutput = join(work.path, 'host-output.txt');
  writeFileSync(hostOutput, '');
  session = await createSession(driver, exe, { command: ['/bin/sh', '-c', 'exec "$0" > "$1"', exe, hostOutput] });
  await pageRendered(session);
  // Set once: a document that replaced the page, even another of its own, would not have it.
  await session.execute(`
    window.__sameDocument = true;
    window.__violations = [];
    document.addEventListener('securitypolicyviolation', (event) =>
      window.__violations.push({ directive: event.effectiveDirective, blocked: event.blockedURI }));
    return true;`);
});

after(async () => {
  await session?.delete();
  await driver?.stop();
  await xvfb?.stop();
  server?.closeAllConnections();
  await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
  work?.remove();
  await userDirs?.remove();
});

/** Whether the host wrote that it refused to show url. */
function hostRefused(url) {
  return readFileSync(hostOutput, 'utf8').split('\n').includes(`refused to show ${JSON.stringify(url)}`);
}

/** Whether the page's content policy refused a frame for an address that starts with blocked. */
async function frameRefusedByPolicy(blocked) {
  const violations = await session.execute('return window.__violations');
  return violations.some((v) => ['frame-src', 'child-src'].includes(v.directive) && v.blocked.startsWith(blocked));
}

/** The answers the page gets while one call, whose detail is made by detailSource, is dispatched. */
function repliesWhileDispatching(detailSource) {
  return session.execute(
    `const replies = [];
     const onReply = (event) => replies.push({ id: event.detail.id, ok: event.detail.ok, payload: event.detail.payload });
     document.addEventListener('installer-host-reply', onReply);
     document.dispatchEvent(new CustomEvent('installer-host-call', { detail: ${detailSource}, cancelable: true }));
     document.removeEventListener('installer-host-reply', onReply);
     return replies;`,
  );
}

async function insertAndClick(tag, setUp, url) {
  await session.execute(
    `const element = document.createElement(arguments[0]);
     element.id = 'foreign-control';
     element.textContent = 'foreign';
     element.style.cssText = 'position:fixed;left:200px;top:150px;width:200px;height:100px;z-index:99999;display:block';
     (${setUp})(element, arguments[1]);
     document.body.append(element);
     return true;`,
    [tag, url],
  );
  await session.click('#foreign-control');
  await session.execute('document.querySelector("#foreign-control").remove(); return true;');
}

async function mainWindow() {
  const windows = await windowsOf(xvfb.display, session.pid);
  assert.equal(windows.length, 1, `one window of the installer: ${JSON.stringify(windows)}`);
  return windows[0];
}

/** After each attempt: the same page, no mark made, nothing fetched by the window, and the host still serving. */
async function assertUntouched(mark, what) {
  assert.deepEqual(
    await session.execute('return { href: location.href, same: window.__sameDocument === true }'),
    { href: pageAddress, same: true },
    what,
  );
  assert.equal(existsSync(mark), false, `${what}: the foreign page reached the host`);
  assert.deepEqual(served.filter((path) => path.startsWith('/foreign.html') || path.startsWith('/redirect')), [], what);
  assert.deepEqual(await session.invoke('fs_exists', { path: '/' }), { ok: true, value: true }, what);
  await mainWindow();
}

describe('foreign content in the window', () => {
  test("the page's own scripts cannot see the host's handler; its calls go through the relay", limit, async () => {
    assert.equal(await session.execute('return typeof window.webkit?.messageHandlers?.shell'), 'undefined');
    assert.deepEqual(await session.invoke('fs_exists', { path: '/' }), { ok: true, value: true });
  });

  // A call whose detail cannot cross into the relay's world, or names no id,
  // is answered with an error at once, while it is dispatched: with its id
  // when one could be read, without one otherwise.
  test('the relay answers a call it cannot read, with an error', limit, async () => {
    const details = {
      'a message getter that throws': `({ id: 'unreadable-1', get message() { throw new Error('no'); } })`,
      'a 100,000-deep object': `(() => {
        let deep = {};
        for (let i = 0; i < 100000; i += 1) deep = { inner: deep };
        return { id: 'unreadable-2', message: '{"cmd":"fs_exists","args":{"path":"/"}}', deep };
      })()`,
      'no id': `({ message: '{"cmd":"fs_exists","args":{"path":"/"}}' })`,
      'no detail at all': 'null',
    };
    for (const [what, detail] of Object.entries(details)) {
      const replies = await repliesWhileDispatching(detail);
      // An answer to one of the page's own calls may land while this one is
      // dispatched; only this call's answers count.
      const answers = replies.filter(({ id }) => id === null || String(id).startsWith('unreadable-'));
      assert.equal(answers.length, 1, `${what}: ${JSON.stringify(replies)}`);
      assert.equal(answers[0].ok, false, what);
      assert.equal(answers[0].payload, 'the host could not read the call', what);
    }
    // The relay still serves readable calls.
    assert.deepEqual(await session.invoke('fs_exists', { path: '/' }), { ok: true, value: true });
  });

  // Only text is posted: any other value would be copied into the host and
  // rebuilt there whatever its size. The relay answers it at once, while the
  // call is dispatched, so the host never sees it.
  test('the relay refuses a message that is not text, unread', limit, async () => {
    const messages = {
      'the call as an object': `({ cmd: 'fs_exists', args: { path: '/' } })`,
      'an array of two million numbers': 'new Array(2000000).fill(7)',
      'a number': '42',
      'nothing': 'undefined',
    };
    for (const [what, message] of Object.entries(messages)) {
      const replies = await repliesWhileDispatching(`({ id: 'not-text-1', message: ${message} })`);
      const answers = replies.filter(({ id }) => id === 'not-text-1');
      assert.deepEqual(answers, [{ id: 'not-text-1', ok: false, payload: 'malformed call: expected JSON text of {cmd, args}' }], what);
    }
    assert.deepEqual(await session.invoke('fs_exists', { path: '/' }), { ok: true, value: true });
  });

  test('the content policy refuses inline script and keeps the page working', limit, async () => {
    const policy = await session.execute(
      'return document.querySelector(\'meta[http-equiv="Content-Security-Policy"]\')?.content ?? null',
    );
    for (const directive of ["script-src 'self'", "style-src 'self'", "img-src 'self'", "frame-src 'none'", "default-src 'none'"]) {
      assert.ok(policy?.includes(directive), `${directive} in ${policy}`);
    }
    await session.execute(
      `const script = document.createElement('script');
       script.textContent = 'window.__inlineRan = true';
       document.head.append(script);
       return true;`,
    );
    await waitFor('the inline script to be refused', () =>
      session.execute('return window.__violations.some((v) => v.directive === "script-src-elem" || v.directive === "script-src")'),
    );
    assert.equal(await session.execute('return window.__inlineRan === true'), false);
    // The page's own styles and pictures are in place.
    const own = await session.execute(`return {
      sheets: document.styleSheets.length,
      pictures: [...document.images].length,
      broken: [...document.images].filter((image) => !image.complete || image.naturalWidth === 0).map((image) => image.src),
    }`);
    assert.ok(own.sheets > 0 && own.pictures > 0, JSON.stringify(own));
    assert.deepEqual(own.broken, []);
  });

  const foreignAddress = (mark) => `${serverOrigin}/foreign.html?mark=${encodeURIComponent(mark)}`;
  const insertFrame = (url) =>
    session.execute(
      'const frame = document.createElement("iframe"); frame.src = arguments[0]; document.body.append(frame); return true;',
      [url],
    );
  // The drag has ended when dropOnto returns: after it nothing is left to wait for.
  const dropRefused = async (url) => {
    const window = await mainWindow();
    const drag = await dropOnto(xvfb.display, window, url);
    assert.equal(drag.target, window.id, `the drag reached the installer's window: ${JSON.stringify(drag)}`);
    assert.equal(drag.accepted, false, `the window took the drop: ${JSON.stringify(drag)}`);
    assert.equal(drag.dropped, false);
  };
  const attempts = [
    {
      name: 'an iframe from a loopback http server',
      address: foreignAddress,
      act: insertFrame,
      refused: async (url) => (await frameRefusedByPolicy(serverOrigin)) || hostRefused(url),
    },
    {
      name: 'a data: iframe',
      address: (mark) => `data:text/html,${encodeURIComponent(foreignDocument(mark))}`,
      act: insertFrame,
      refused: async (url) => (await frameRefusedByPolicy('data')) || hostRefused(url),
    },
    {
      name: "a script's redirect",
      address: foreignAddress,
      act: (url) => session.execute('location.href = arguments[0]; return true;', [url]),
      refused: async (url) => hostRefused(url),
    },
    {
      name: "a server's redirect",
      address: (mark) => `${serverOrigin}/redirect?mark=${encodeURIComponent(mark)}`,
      act: (url) => session.execute('location.assign(arguments[0]); return true;', [url]),
      refused: async (url) => hostRefused(url),
    },
    {
      name: 'an inserted plain link, clicked: the default browser gets it',
      address: foreignAddress,
      act: (url) => insertAndClick('a', '(link, url) => { link.href = url; }', url),
      refused: async (url) => browser.opened().includes(url),
    },
    {
      name: 'window.open from a click',
      address: foreignAddress,
      act: (url) => insertAndClick('button', '(button, url) => button.addEventListener("click", () => window.open(url))', url),
      refused: async (url) => hostRefused(url),
    },
    {
      name: 'a web address dropped onto the window',
      address: foreignAddress,
      act: dropRefused,
      refused: async () => true,
    },
    {
      name: 'a local .html file dropped onto the window',
      address: (mark) => {
        const file = `${mark}.html`;
        writeFileSync(file, foreignDocument(mark));
        return pathToFileURL(file).href;
      },
      act: dropRefused,
      refused: async () => true,
    },
  ];

  for (const [index, attempt] of attempts.entries()) {
    test(attempt.name, limit, async () => {
      const mark = join(work.path, `mark-${index}`);
      const url = attempt.address(mark);
      await attempt.act(url);
      await waitFor(`${attempt.name} to be refused`, () => attempt.refused(url));
      await assertUntouched(mark, attempt.name);
    });
  }

  test('window.open from a script opens nothing', limit, async () => {
    const mark = join(work.path, 'mark-open');
    const url = foreignAddress(mark);
    const opened = await session.execute('return window.open(arguments[0]) === null', [url]);
    await waitFor('window.open to be refused', () => opened || hostRefused(url));
    await assertUntouched(mark, 'window.open');
  });
});
