// The whole road of an installation in the real window: the installer under
// Xvfb, driven through WebKitWebDriver, against the loopback update and
// feedback servers it was built for and a real Parse Server. Run through
// run.sh, which passes the executable, starts Parse Server and provides the
// D-Bus session bus.

import assert from 'node:assert/strict';
import { readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, test } from 'node:test';

import { APP_NAME } from '../../tools/update-server.mjs';
import { FAIL_LOG_PATH } from '../../tools/feedback-server.mjs';
import { waitFor } from '../window/harness.mjs';
import { roadFixture } from './fixture.mjs';
import {
  chooseLanguage,
  launchReports,
  packageTraffic,
  pressInstall,
  pressRetry,
  pressStartNow,
  waitForElement,
  waitForHeldDownload,
  waitForScreen,
} from './road.mjs';

const version = '1.4.2';
const limit = { timeout: 240000 };
const frame = roadFixture({ version });
const { settings, gate, startRoad, waitForEvents } = frame;

/** The failure-log uploads of this road's installer that the feedback server received since the road started. */
function failLogUploads(road) {
  return frame.servers.feedback.requests.filter(
    (request) =>
      request.path === FAIL_LOG_PATH &&
      (road.userID === undefined || new URLSearchParams(request.body).get('userID') === road.userID),
  );
}

/** The fields of an event that the road decides, beside the name. */
function pick(event, fields) {
  return Object.fromEntries(fields.filter((field) => event[field] !== undefined).map((field) => [field, event[field]]));
}

describe('the installation road', () => {
  test('install in German, Start Now launches the product in German and opens the thank-you page', limit, async () => {
    const road = await startRoad();
    try {
      const { session } = road;
      // The open events are sent once the start-up fetches are done; waiting
      // for them keeps the user's events after them in time.
      await waitForEvents(road, 2);
      await chooseLanguage(session, 'de');
      await road.session.screenshot('welcome.png');

      gate.close();
      const heldBefore = gate.held;
      await pressInstall(session);
      await waitForHeldDownload(session, gate, heldBefore);
      await session.screenshot('progress.png');
      gate.open();

      await waitForScreen(session, 'finish', 60000);
      await session.screenshot('finished.png');
      assert.equal(await pressStartNow(session), 0);

      const reports = await waitFor('the product to report its start', () => {
        const lines = launchReports(road.reportFile);
        return lines.length > 0 && lines;
      });
      assert.deepEqual(reports, [
        { path: join(road.installed.seen, 'Contents', 'MacOS', APP_NAME), version, startLang: 'de' },
      ]);
      assert.ok(statSync(join(road.installed.onDisk, 'Contents', 'MacOS', APP_NAME)).isFile());
      assert.deepEqual(road.browser.opened(), [`${settings.germanWebsite}/thankyou/install-tune-forge-mac/`]);

      const events = await waitForEvents(road, 6);
      assert.deepEqual(
        events.map((event) => event.event),
        ['OpenInstallationPackage', 'FirstOpenInstallationPackage', 'SelectLanguage', 'StartInstall', 'InstallSuccess', 'OpenApp'],
      );
      for (const event of events) {
        assert.deepEqual(pick(event, ['name', 'os', 'version']), { name: APP_NAME, os: 'mac', version }, event.event);
        assert.match(event.eventTime, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/, event.event);
      }
      const [, , select, start, success, openApp] = events;
      assert.deepEqual(pick(select, ['eventInfo', 'language']), { eventInfo: 'de', language: 'de' });
      assert.deepEqual(pick(start, ['eventInfo', 'eventInfo1', 'language']), { eventInfo: '/Applications', eventInfo1: 'no', language: 'de' });
      assert.ok(Number(success.eventInfo) > 0, `InstallSuccess took ${success.eventInfo} s`);
      assert.equal(openApp.eventInfo, undefined);
      assert.equal(failLogUploads(road).length, 0);
    } finally {
      await road.end();
    }
  });

  test('a package that does not match its digest fails, uploads the log once, and Retry against a fixed server finishes', limit, async () => {
    const goodPackage = readFileSync(frame.packagePath);
    writeFileSync(frame.packagePath, Buffer.from('not the package the manifest describes'));
    const road = await startRoad();
    try {
      const { session } = road;
      await waitForEvents(road, 2);
      await pressInstall(session);
      await waitForElement(session, '[data-testid="failure-dialog"]', 60000);
      await session.screenshot('failure.png');
      const [upload] = await waitFor('the failure log upload', () => {
        const uploads = failLogUploads(road);
        return uploads.length > 0 && uploads;
      });
      const form = Object.fromEntries(upload.decoded);
      assert.equal(upload.method, 'POST');
      assert.deepEqual(pick(form, ['product', 'event', 'os', 'attachment']), { product: APP_NAME, event: 'installer', os: 'mac', attachment: '[]' });
      assert.match(form.content, /^installer fail\n/);
      assert.match(form.file, /File validation failed, data inconsistent/);

      // The manifest read before the failure is kept, so the server is fixed
      // by serving the package that it describes.
      writeFileSync(frame.packagePath, goodPackage);
      await pressRetry(session);
      await waitForScreen(session, 'finish', 60000);

      const events = await waitForEvents(road, 6);
      assert.deepEqual(
        events.map((event) => event.event),
        ['OpenInstallationPackage', 'FirstOpenInstallationPackage', 'StartInstall', 'InstallFail', 'StartInstall', 'InstallSuccess'],
      );
      assert.deepEqual(pick(events[3], ['error', 'setp']), { error: 'File validation failed, data inconsistent', setp: 'verify_file' });
      assert.ok(statSync(join(road.installed.onDisk, 'Contents', 'MacOS', APP_NAME)).isFile());
      assert.equal(failLogUploads(road).length, 1);

      // Closing the finished installer instead of starting the product.
      assert.equal(await session.clickToEnd('[data-testid="header-close"]'), 0);
      assert.equal(road.browser.opened().length, 1);
      assert.match(road.browser.opened()[0], /\/thankyou\/install-tune-forge-mac\/$/);
      assert.deepEqual(launchReports(road.reportFile), []);
    } finally {
      writeFileSync(frame.packagePath, goodPackage);
      await road.end();
    }
  });

  test('a download broken off at 60% while the link stays down fails after its continuations, and Retry fetches only the rest and finishes', limit, async (t) => {
    const size = statSync(frame.packagePath).size;
    const cut = Math.floor(size * 0.6);
    frame.servers.cut.once(cut);
    frame.servers.cut.stayDown();
    const road = await startRoad();
    try {
      const { session } = road;
      await waitForEvents(road, 2);
      let dialogShown;
      const { requests, bodies } = await packageTraffic(frame.servers, async () => {
        await pressInstall(session);
        await waitForElement(session, '[data-testid="failure-dialog"]', 60000);
        dialogShown = Date.now();
        frame.servers.cut.mend();
        await pressRetry(session);
        await waitForScreen(session, 'finish', 60000);
      });
      t.diagnostic(`the failure dialog came ${dialogShown - bodies[0].closed} ms after the cut`);

      const events = await waitForEvents(road, 10);
      assert.deepEqual(
        events.map((event) => event.event),
        [
          'OpenInstallationPackage',
          'FirstOpenInstallationPackage',
          'StartInstall',
          'DownloadContinued',
          'DownloadContinued',
          'DownloadContinued',
          'ServerRequestFailed',
          'InstallFail',
          'StartInstall',
          'InstallSuccess',
        ],
      );
      assert.deepEqual(
        events.slice(3, 6).map((event) => [event.eventInfo, event.eventInfo1]),
        [
          ['1', String(cut)],
          ['2', String(cut)],
          ['3', String(cut)],
        ],
      );
      assert.equal(events[7].setp, 'download');
      // The first run asked for the whole package, then three times for the
      // rest, which the link cut off at once; the Retry for the rest, once more.
      const rest = { method: 'GET', range: `bytes=${cut}-`, status: 206 };
      assert.deepEqual(
        requests.map(({ method, range, status, sent }) => ({ method, range, status, sent })),
        [{ method: 'GET', range: null, status: 200, sent: cut }, { ...rest, sent: 0 }, { ...rest, sent: 0 }, { ...rest, sent: 0 }, { ...rest, sent: size - cut }],
      );
      assert.ok(statSync(join(road.installed.onDisk, 'Contents', 'MacOS', APP_NAME)).isFile());
    } finally {
      frame.servers.cut.mend();
      await road.end();
    }
  });

  test('with the analytics and feedback servers stalled, the installation finishes and Start Now launches the product', limit, async () => {
    // Both take every request and never answer: Parse Server paused, the
    // feedback server holding what it receives.
    const parsePid = Number(process.env.PARSE_TEST_PID);
    assert.ok(parsePid > 0, 'PARSE_TEST_PID must name the Parse Server (parse-test-env.sh sets it)');
    frame.servers.feedback.hold(true);
    process.kill(parsePid, 'SIGSTOP');
    let road;
    try {
      road = await startRoad();
      const { session } = road;
      await pressInstall(session);
      await waitForScreen(session, 'finish', 120000);
      await pressStartNow(session);
      assert.equal(await session.exitStatus(30000), 0);
      const reports = await waitFor('the product to report its start', () => {
        const lines = launchReports(road.reportFile);
        return lines.length > 0 && lines;
      });
      assert.deepEqual(
        reports.map(({ path, version: started }) => ({ path, version: started })),
        [{ path: join(road.installed.seen, 'Contents', 'MacOS', APP_NAME), version }],
      );
    } finally {
      process.kill(parsePid, 'SIGCONT');
      frame.servers.feedback.hold(false);
      await road?.end();
    }
  });
});
