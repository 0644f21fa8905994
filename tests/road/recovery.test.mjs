// Recovering installations in the real window: a manifest mended on the
// server before Retry, a package download cut off and carried on by itself
// (and one from a server that ignores ranges), a package download that
// stalls, an update server that takes the manifest request and never answers,
// an installer killed half-way through its download and started again, and
// the quit dialog's Continue pressed while the disk check of an Install was
// under way. Run through run.sh, as the other roads are.

import assert from 'node:assert/strict';
import { existsSync, readdirSync, renameSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { APP_NAME } from '../../tools/update-server.mjs';
import { alive, freshUserDirs, waitFor } from '../window/harness.mjs';
import { roadFixture } from './fixture.mjs';
import { packageRequests, packageTraffic, pressInstall, pressRetry, waitForElement, waitForScreen } from './road.mjs';

const version = '2.0.1';
// Large enough that a paced download shows a speed before it stalls.
const frame = roadFixture({ version, payloadBytes: 4 << 20 });
const { startRoad, waitForEvents } = frame;
const limit = { timeout: 240000 };
const failureDialog = '[data-testid="failure-dialog"]';
const serveManifest = (text) => writeFileSync(frame.manifestPath, text);
const installedExecutable = (road) => join(road.installed.onDisk, 'Contents', 'MacOS', APP_NAME);
const speedLabel = (session) => session.execute('return document.querySelector(\'[data-testid="speed"]\')?.textContent ?? null');

/** The files under folder whose name is `name`, at any depth. */
function filesNamed(folder, name) {
  return readdirSync(folder, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile() && entry.name === name)
    .map((entry) => join(entry.parentPath ?? entry.path, entry.name));
}

describe('recovering an installation', () => {
  const faults = [
    {
      name: 'a manifest whose digest does not match the package',
      breakIt: () => serveManifest(frame.manifestText.replace(/sha512: '[^']*'/, `sha512: '${Buffer.alloc(64, 7).toString('base64')}'`)),
      step: 'verify_file',
    },
    {
      name: 'a manifest with an unsafe version',
      breakIt: () => serveManifest(frame.manifestText.replace(`version: '${version}'`, "version: '../../escaped'")),
      step: 'info',
    },
    {
      name: 'the package missing from the server',
      breakIt: () => renameSync(frame.packagePath, `${frame.packagePath}.away`),
      mend: () => existsSync(`${frame.packagePath}.away`) && renameSync(`${frame.packagePath}.away`, frame.packagePath),
      step: 'download',
    },
  ];
  for (const fault of faults) {
    const mend = fault.mend ?? (() => serveManifest(frame.manifestText));
    test(`${fault.name} fails step "${fault.step}", and Retry after the server is mended finishes`, limit, async () => {
      fault.breakIt();
      const road = await startRoad();
      try {
        const { session } = road;
        await pressInstall(session);
        await waitForElement(session, failureDialog, 60000);
        mend();
        await pressRetry(session);
        await waitForScreen(session, 'finish', 60000);
        assert.ok(statSync(installedExecutable(road)).isFile());
        const events = await waitForEvents(road, 5);
        const failures = events.filter((event) => event.event === 'InstallFail');
        assert.deepEqual(
          failures.map((event) => event.setp),
          [fault.step],
        );
      } finally {
        mend();
        await road.end();
      }
    });
  }

  test('a package cut off at 30%, 60% and 90% carries on by itself each time and finishes without a dialog', limit, async (t) => {
    const size = statSync(frame.packagePath).size;
    const cuts = [0.3, 0.6, 0.9].map((share) => Math.floor(size * share));
    frame.servers.cut.once(...cuts);
    const road = await startRoad();
    try {
      const { session } = road;
      await waitForEvents(road, 2);
      const { requests, bodies } = await packageTraffic(frame.servers, async () => {
        await pressInstall(session);
        await waitForScreen(session, 'finish', 60000);
      });

      const events = await waitForEvents(road, 7);
      assert.deepEqual(
        events.map((event) => event.event),
        ['OpenInstallationPackage', 'FirstOpenInstallationPackage', 'StartInstall', 'DownloadContinued', 'DownloadContinued', 'DownloadContinued', 'InstallSuccess'],
      );
      assert.deepEqual(
        events.slice(3, 6).map(({ eventInfo, eventInfo1, eventInfo2 }) => ({ eventInfo, eventInfo1, cut: /^error decoding response body for url \(/.test(eventInfo2) })),
        cuts.map((cut, index) => ({ eventInfo: String(index + 1), eventInfo1: String(cut), cut: true })),
      );
      // Each continuation asked for the rest from the cut, with the package's validator.
      const ends = [...cuts, size];
      assert.deepEqual(
        requests.map(({ range, status, sent }) => ({ range, status, sent })),
        ends.map((end, index) => {
          const from = index === 0 ? 0 : cuts[index - 1];
          return { range: index === 0 ? null : `bytes=${from}-`, status: index === 0 ? 200 : 206, sent: end - from };
        }),
      );
      assert.ok(requests.slice(1).every(({ ifRange }) => ifRange !== null));
      assert.ok(statSync(installedExecutable(road)).isFile());

      const lost = bodies.slice(1).map((body, index) => body.began - bodies[index].closed);
      const fetchedAgain = requests.reduce((sum, { sent }) => sum + sent, 0) - size;
      t.diagnostic(`time lost per cut: ${lost.join(', ')} ms; bytes fetched again: ${fetchedAgain}; events: ${events.length} of 7`);
      assert.equal(fetchedAgain, 0);
    } finally {
      await road.end();
    }
  });

  test('a server that ignores ranges after a cut ends in the failure dialog, and Retry starts the package over', limit, async () => {
    const size = statSync(frame.packagePath).size;
    const cut = Math.floor(size * 0.6);
    frame.servers.cut.once(cut);
    frame.servers.ranges.ignore();
    const road = await startRoad();
    try {
      const { session } = road;
      await waitForEvents(road, 2);
      const { requests } = await packageTraffic(frame.servers, async () => {
        await pressInstall(session);
        await waitForElement(session, failureDialog, 60000);
        await pressRetry(session);
        await waitForScreen(session, 'finish', 60000);
      });

      const events = await waitForEvents(road, 8);
      assert.deepEqual(
        events.map((event) => event.event),
        ['OpenInstallationPackage', 'FirstOpenInstallationPackage', 'StartInstall', 'DownloadContinued', 'ServerRequestFailed', 'InstallFail', 'StartInstall', 'InstallSuccess'],
      );
      assert.equal(events[5].setp, 'download');
      assert.match(events[5].error, /^error decoding response body for url \(/);
      // The continuation took nothing of the whole package the server sent;
      // the Retry took it whole, as a Retry does from such a server.
      assert.deepEqual(
        requests.map(({ range, status }) => ({ range, status })),
        [
          { range: null, status: 200 },
          { range: `bytes=${cut}-`, status: 200 },
          { range: `bytes=${cut}-`, status: 200 },
        ],
      );
      assert.ok(statSync(installedExecutable(road)).isFile());
    } finally {
      frame.servers.ranges.honour();
      await road.end();
    }
  });

  test('during a stall the speed falls to 0 B/s while the connection stays open', limit, async (t) => {
    const size = statSync(frame.packagePath).size;
    frame.servers.stall.once(Math.floor(size / 2), 1 << 20);
    const road = await startRoad();
    try {
      const { session } = road;
      await pressInstall(session);
      const figure = await waitFor('a speed figure while the package arrives', async () => {
        const label = await speedLabel(session);
        return label !== null && label !== '0 B/s' && label;
      });
      await waitFor('the stall to begin', () => frame.servers.stall.began !== undefined, { timeoutMs: 60000 });
      await waitFor('the speed label to read 0 B/s', async () => (await speedLabel(session)) === '0 B/s', {
        timeoutMs: 20000,
        intervalMs: 50,
      });
      const fell = Date.now() - frame.servers.stall.began;
      t.diagnostic(`the speed read ${figure} before the stall and 0 B/s ${fell} ms into it`);
      assert.equal(await session.execute('return document.querySelector(arguments[0]) === null', [failureDialog]), true);

      frame.servers.stall.release();
      await waitForScreen(session, 'finish', 60000);
    } finally {
      frame.servers.stall.release();
      await road.end();
    }
  });

  test('an update server that never answers the manifest request fails step "info" within its time limit', limit, async (t) => {
    frame.servers.manifestGate.close();
    const road = await startRoad();
    try {
      const { session } = road;
      const pressed = Date.now();
      await pressInstall(session);
      // The manifest request may take 30 s; the repeat without a proxy does
      // not run, since no proxy took part.
      await waitForElement(session, failureDialog, 45000);
      t.diagnostic(`the failure dialog came ${Date.now() - pressed} ms after Install`);
      const message = await session.execute('return document.querySelector(arguments[0]).textContent', [failureDialog]);
      assert.match(message, /Unable to get installation info\./);
    } finally {
      frame.servers.manifestGate.open();
      await road.end();
    }
  });

  test('an installer killed during its download leaves a package that the next start continues', limit, async () => {
    const size = statSync(frame.packagePath).size;
    const userDirs = freshUserDirs('road-recovery-home-');
    try {
      frame.servers.stall.once(Math.floor(size / 2));
      const killed = await startRoad(userDirs);
      let partial;
      try {
        await pressInstall(killed.session);
        await waitFor('the stall to begin', () => frame.servers.stall.began !== undefined, { timeoutMs: 60000 });
        [partial] = await waitFor('a partial package in the cache folder', () => {
          const found = filesNamed(userDirs.env.XDG_CACHE_HOME, `installer-${version}.zip`);
          return found.length === 1 && statSync(found[0]).size > 0 && found;
        });
        process.kill(killed.session.pid, 'SIGKILL');
        await waitFor('the killed installer to be gone', () => !alive(killed.session.pid));
      } finally {
        frame.servers.stall.release();
        await killed.end();
      }
      const left = statSync(partial).size;
      assert.ok(left > 0 && left < size, `${left} of ${size} bytes left behind`);

      const requestsBefore = frame.servers.update.requests.length;
      const again = await startRoad(userDirs);
      try {
        await pressInstall(again.session);
        await waitForScreen(again.session, 'finish', 60000);
        assert.deepEqual(
          packageRequests(frame.servers.update.requests.slice(requestsBefore)).map(({ method, range, status, sent }) => ({ method, range, status, sent })),
          [{ method: 'GET', range: `bytes=${left}-`, status: 206, sent: size - left }],
        );
        assert.ok(statSync(installedExecutable(again)).isFile());
      } finally {
        await again.end();
      }
    } finally {
      await userDirs.remove();
    }
  });

  test("the quit dialog's Continue, pressed while Install's disk check ran, goes on with the installation", limit, async () => {
    const road = await startRoad();
    try {
      const { session } = road;
      await waitFor('the Install button to be enabled', () =>
        session.execute('return document.querySelector(\'[data-testid="install"]\')?.disabled === false'),
      );
      // The close request goes to the host before the disk check's call, so
      // the quit dialog opens while the check is still under way.
      await session.execute(
        `document.querySelector('[data-testid="header-close"]').click();
         document.querySelector('[data-testid="install"]').click();
         return true;`,
      );
      await waitForElement(session, '[data-testid="quit-dialog"]');
      // The check has ended behind the dialog: the button is no longer held.
      await waitFor('the disk check to end', () =>
        session.execute('return document.querySelector(\'[data-testid="install"]\')?.disabled === false'),
      );
      assert.equal(await session.execute('return document.querySelector("[data-screen]").getAttribute("data-screen")'), 'config');

      await session.click('[data-testid="quit-dialog"] [data-testid="dialog-right"]');
      await waitForScreen(session, 'finish', 60000);
      assert.ok(statSync(installedExecutable(road)).isFile());
    } finally {
      await road.end();
    }
  });

  test('an installer that crashes fails its road with the crash report, whether or not the test saw it', limit, async () => {
    const road = await startRoad();
    process.kill(road.session.pid, 'SIGSEGV');
    assert.equal(await road.session.exitStatus(), 128 + 11);
    await assert.rejects(road.end(), /^Error: the installer crashed:\n(.*\n)*payload SIGSEGV \nlocation \S+$/);
  });
});
