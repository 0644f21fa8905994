// Installations behind an office proxy that asks for a sign-in, in the real
// window: a real Squid on loopback between the installer and every server it
// talks to, the host's requests and the page's own (analytics) alike. Run
// through run.sh, as the other roads are.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { promisify } from 'node:util';

import { freePort, freshUserDirs, waitFor } from '../window/harness.mjs';
import { roadFixture } from './fixture.mjs';
import { pressInstall, waitForElement, waitForScreen } from './road.mjs';
import { SQUID_PASSWORD, SQUID_USER, startSquid } from './squid.mjs';

const run = promisify(execFile);
const version = '2.0.2';
const limit = { timeout: 240000 };
const frame = roadFixture({ version });
const { settings, startRoad, waitForEvents } = frame;
const installEvents = ['OpenInstallationPackage', 'FirstOpenInstallationPackage', 'StartInstall', 'InstallSuccess'];

/** The proxy sign-in dialog's X window, once it shows. */
async function signInDialog() {
  const { stdout } = await run('xdotool', ['search', '--sync', '--onlyvisible', '--name', '^Proxy sign-in$'], {
    env: { ...process.env, DISPLAY: frame.xvfb.display },
    timeout: 60000,
  });
  return stdout.trim().split('\n')[0];
}

/** Whether the sign-in dialog is on the screen. */
async function signInDialogShown() {
  const { stdout } = await run('xdotool', ['search', '--onlyvisible', '--name', '^Proxy sign-in$'], {
    env: { ...process.env, DISPLAY: frame.xvfb.display },
  }).catch((error) => error);
  return (stdout ?? '').trim() !== '';
}

/** Runs one xdotool command on the road's display. */
function xdotool(...args) {
  return run('xdotool', args, { env: { ...process.env, DISPLAY: frame.xvfb.display }, timeout: 30000 });
}

/** Types into the dialog: the user name field has the focus; Return signs in. */
async function typeSignIn(windowId, user, password) {
  await xdotool('windowfocus', '--sync', windowId);
  await xdotool('type', '--delay', '50', user);
  await xdotool('key', 'Tab');
  await xdotool('type', '--delay', '50', password);
  await xdotool('key', 'Return');
}

/** Installs and waits for every event of the road; answers their names. */
async function installAndCollectEvents(road) {
  await waitForEvents(road, 2);
  await pressInstall(road.session);
  await waitForScreen(road.session, 'finish', 90000);
  const events = await waitForEvents(road, installEvents.length);
  return events.map((event) => event.event);
}

/**
 * Installs with `squid`'s address and the right credentials in HTTP_PROXY:
 * the installation finishes, every analytics event arrives, and the host's
 * requests and the page's own went through the proxy, signed in.
 */
async function installsWithCredentialsInHttpProxy(squid) {
  const before = squid.requests().length;
  const road = await startRoad(undefined, { HTTP_PROXY: squid.url(`${SQUID_USER}:${SQUID_PASSWORD}`) });
  try {
    assert.deepEqual(await installAndCollectEvents(road), installEvents);
    assert.equal(await signInDialogShown(), false);
    const answered = squid.requests().slice(before).filter(([status]) => status === 200 || status === 201);
    assert.ok(answered.some(([, url]) => url.includes(`:${settings.updatePort}/`)), JSON.stringify(answered));
    assert.ok(answered.some(([, url]) => url.includes(`:${settings.parsePort}/`)), JSON.stringify(answered));
  } finally {
    await road.end();
  }
}

describe('behind a proxy that asks for a sign-in', () => {
  let squid;
  before(async () => {
    squid = await startSquid({ signIn: 'basic' });
  });
  after(async () => {
    await squid?.stop();
  });

  test('with the credentials in HTTP_PROXY, the installation finishes and every analytics event arrives', limit, () =>
    installsWithCredentialsInHttpProxy(squid),
  );

  test('without credentials, the user is asked once, and the answer serves both halves', limit, async () => {
    const before = squid.requests().length;
    const road = await startRoad(undefined, { HTTP_PROXY: squid.url() });
    try {
      await typeSignIn(await signInDialog(), SQUID_USER, SQUID_PASSWORD);
      await waitFor('the sign-in dialog to close', async () => !(await signInDialogShown()));
      assert.deepEqual(await installAndCollectEvents(road), installEvents);
      const answered = squid.requests().slice(before).filter(([status]) => status === 200 || status === 201);
      assert.ok(answered.some(([, url]) => url.includes(`:${settings.parsePort}/`)));
    } finally {
      await road.end();
    }
  });

  test('Cancel fails the step, and nobody is asked again', limit, async () => {
    const road = await startRoad(undefined, { HTTP_PROXY: squid.url() });
    try {
      await xdotool('windowfocus', '--sync', await signInDialog());
      await xdotool('key', 'Escape');
      await waitFor('the sign-in dialog to close', async () => !(await signInDialogShown()));
      await pressInstall(road.session);
      await waitForElement(road.session, '[data-testid="failure-dialog"]', 60000);
      assert.equal(await signInDialogShown(), false);
    } finally {
      await road.end();
    }
  });
});

describe('behind a proxy that asks for a Digest sign-in', () => {
  let squid;
  before(async () => {
    squid = await startSquid({ signIn: 'digest' });
  });
  after(async () => {
    await squid?.stop();
  });

  test('with the credentials in HTTP_PROXY, the installation finishes and every analytics event arrives', limit, () =>
    installsWithCredentialsInHttpProxy(squid),
  );
});

/**
 * Installs with the desktop's proxy settings `keyfile` (GSettings' keyfile
 * store in the road's own folders) and answers what `squid` answered of it.
 */
async function installWithDesktopSettings(squid, keyfile) {
  const userDirs = freshUserDirs('road-home-');
  const settingsDir = join(userDirs.env.XDG_CONFIG_HOME, 'glib-2.0', 'settings');
  mkdirSync(settingsDir, { recursive: true });
  writeFileSync(join(settingsDir, 'keyfile'), keyfile);
  const before = squid.requests().length;
  const road = await startRoad(userDirs, { GSETTINGS_BACKEND: 'keyfile', XDG_CURRENT_DESKTOP: 'GNOME' });
  try {
    assert.deepEqual(await installAndCollectEvents(road), installEvents);
    return squid.requests().slice(before).filter(([status]) => status === 200 || status === 201);
  } finally {
    await road.end();
    await userDirs.remove();
  }
}

// The desktop's "manual" and "automatic" modes. In the second a configuration
// script, served on loopback, names a dead proxy and then the office's open
// one; GIO's resolver runs it (through the PAC runner on the road's session
// bus) for the host and the web view alike.
describe("behind the desktop's proxy settings", () => {
  let squid;
  let scripts;
  before(async () => {
    squid = await startSquid();
    const dead = `127.0.0.1:${await freePort()}`;
    const live = squid.url().slice('http://'.length);
    const script = `function FindProxyForURL(url, host) { return "PROXY ${dead}; PROXY ${live}"; }\n`;
    scripts = createServer((request, response) => {
      response.writeHead(200, { 'Content-Type': 'application/x-ns-proxy-autoconfig' });
      response.end(script);
    });
    await new Promise((resolve) => scripts.listen(0, '127.0.0.1', resolve));
  });
  after(async () => {
    await new Promise((resolve) => scripts?.close(resolve));
    await squid?.stop();
  });

  test("the desktop's manual proxy: the installation finishes through it", limit, async () => {
    const port = new URL(squid.url()).port;
    const answered = await installWithDesktopSettings(
      squid,
      `[system/proxy]\nmode='manual'\nignore-hosts=@as []\n[system/proxy/http]\nhost='127.0.0.1'\nport=${port}\n`,
    );
    assert.ok(answered.some(([, url]) => url.includes(`:${settings.updatePort}/`)), JSON.stringify(answered));
    assert.ok(answered.some(([, url]) => url.includes(`:${settings.parsePort}/`)), JSON.stringify(answered));
  });

  test('a script naming a dead proxy and then a live one: the installation finishes through the live one', limit, async () => {
    const answered = await installWithDesktopSettings(
      squid,
      `[system/proxy]\nmode='auto'\nignore-hosts=@as []\nautoconfig-url='http://127.0.0.1:${scripts.address().port}/proxy.pac'\n`,
    );
    assert.ok(answered.some(([, url]) => url.includes(`:${settings.updatePort}/`)), JSON.stringify(answered));
    assert.ok(answered.some(([, url]) => url.includes(`:${settings.parsePort}/`)), JSON.stringify(answered));
  });
});
