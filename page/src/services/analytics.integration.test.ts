// Runs against a real Parse Server backed by PostgreSQL, started by
// tools/parse-test-env.sh (tools/run-parse-tests.sh runs this file with it).
// The update and feedback servers are a small HTTP server of the test on
// 127.0.0.1; the shell's HTTP facility is played by the fake host, which
// makes the request for real.
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import { type FakeHost, installFakeHost, removeFakeHost } from '../shell/fakeHost';
import { STANDARD_FIELDS } from './eventFields.fixture';

const PARSE_SERVER = process.env.PARSE_TEST_SERVER ?? '';
const APP_ID = process.env.PARSE_TEST_APP_ID ?? '';
const MASTER_KEY = process.env.PARSE_TEST_MASTER_KEY ?? '';

const settings = vi.hoisted(() => {
  window.os = 'mac';
  window.byOs = <T>(_win: T, mac: T): T => mac;
  return {
    updateServers: [] as string[],
    feedbackServer: '',
    parseServer: '',
    parseSpareServer: '',
    parseAppId: '',
    timeServer: 'http://127.0.0.1:9/',
  };
});
vi.mock('../buildSettings', () => ({ buildSettings: settings }));

if (!PARSE_SERVER) {
  console.warn(
    'analytics integration test skipped: PARSE_TEST_SERVER is unset; run tools/run-parse-tests.sh to start a local Parse Server and PostgreSQL',
  );
}

const MANIFEST_VERSION = '3.14.15';
/** The runtime's own fetch, kept before a test replaces the global one. */
const realFetch = globalThis.fetch.bind(globalThis);

let local: Server;
let localBase = '';
let refusedBase = '';
const feedbackBodies: { path: string; contentType: string; body: string }[] = [];

function listen(server: Server): Promise<string> {
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => resolve(`http://127.0.0.1:${(server.address() as AddressInfo).port}`));
  });
}

/** An address where nothing listens: a port the system handed out and that was closed again. */
async function refusingAddress(): Promise<string> {
  const server = createServer();
  const base = await listen(server);
  await new Promise((done) => server.close(done));
  return base;
}

interface Run {
  analytics: import('./analytics').Analytics;
  host: FakeHost;
  /** URL and field names of each create request, in order. */
  saves: { url: string; keys: string[] }[];
}

let machineUid: () => string;

async function start(primary: string, spare: string, loadManifest = true): Promise<Run> {
  vi.resetModules();
  localStorage.clear();
  Object.assign(settings, {
    updateServers: [`${localBase}/update`],
    feedbackServer: `${localBase}/feedback`,
    parseServer: primary,
    parseSpareServer: spare,
    parseAppId: APP_ID,
  });
  const host = installFakeHost(async (cmd, args) => {
    switch (cmd) {
      case 'get_system_info':
        return { name: 'Integration Mac', os_version: '15.1' };
      case 'machine_uid':
        return machineUid();
      case 'app.version':
        return '1.2.3';
      case 'http.fetch': {
        const request = args as { method: string; url: string; headers: [string, string][]; body: string | null };
        const response = await realFetch(request.url, {
          method: request.method,
          headers: request.headers,
          body: request.body ?? undefined,
        });
        const body = Buffer.from(await response.arrayBuffer()).toString('base64');
        return {
          status: response.status,
          statusText: response.statusText,
          url: request.url,
          headers: [],
          bodyBase64: body,
        };
      }
      default:
        throw new Error(`unexpected command ${cmd}`);
    }
  });
  const saves: Run['saves'] = [];
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    saves.push({ url, keys: Object.keys(JSON.parse(String(init.body)) as object) });
    return realFetch(url, init);
  });
  const { installerController } = await import('../installer/controller');
  const analytics = new (await import('./analytics')).Analytics({
    appId: APP_ID,
    eventClass: 'TfgEvent',
    primaryServer: primary,
    spareServer: spare,
    appName: 'Brindle Tune Forge',
    feedbackServer: `${localBase}/feedback`,
    language: () => 'fr',
    installation: installerController,
    machine: (await import('./machineFacts')).createMachineFacts(),
  });
  if (loadManifest) await installerController.fetchInfo();
  return { analytics, host, saves };
}

/** The stored events of one machine id, oldest first. */
async function storedEvents(userID: string): Promise<Record<string, unknown>[]> {
  const query = new URLSearchParams({ where: JSON.stringify({ userID }), order: 'createdAt' });
  const response = await realFetch(`${PARSE_SERVER}/classes/TfgEvent?${query}`, {
    headers: { 'X-Parse-Application-Id': APP_ID, 'X-Parse-Master-Key': MASTER_KEY },
  });
  expect(response.status).toBe(200);
  return ((await response.json()) as { results: Record<string, unknown>[] }).results;
}

let uidCounter = 0;
function uniqueUid(): string {
  uidCounter += 1;
  return `IT-${process.pid}-${Date.now()}-${uidCounter}`;
}

describe.skipIf(!PARSE_SERVER)('analytics against a real Parse Server', () => {
  beforeAll(async () => {
    local = createServer((request, response) => {
      let body = '';
      request.on('data', (chunk: Buffer) => (body += chunk.toString('utf8')));
      request.on('end', () => {
        if (request.url === '/update/latest-mac.yml') {
          response.end(`version: ${MANIFEST_VERSION}\npath: forge-${MANIFEST_VERSION}.zip\nsha512: abc==\n`);
          return;
        }
        feedbackBodies.push({ path: request.url ?? '', contentType: request.headers['content-type'] ?? '', body });
        response.end('ok');
      });
    });
    localBase = await listen(local);
    refusedBase = await refusingAddress();
  });

  afterAll(() => new Promise<void>((done) => local.close(() => done())));

  afterEach(() => {
    removeFakeHost();
    vi.unstubAllGlobals();
    feedbackBodies.length = 0;
  });

  it('stores events with every standard field in order and the caller extras', async () => {
    const uid = uniqueUid();
    machineUid = () => uid;
    const { analytics, saves } = await start(PARSE_SERVER, `${refusedBase}/parse`);
    await analytics.sendParse('StartInstall', { eventInfo: '/Applications', eventInfo1: 'no' });
    await analytics.sendParse('InstallFail', { error: '', setp: 'download' });
    // The client's own members (application id, client version, ...) follow the event's fields.
    const eventKeys = saves.map((save) => save.keys.filter((key) => !key.startsWith('_')));
    expect(eventKeys).toEqual([
      [...STANDARD_FIELDS, 'eventInfo', 'eventInfo1'],
      [...STANDARD_FIELDS, 'setp'],
    ]);
    const [start_, fail] = await storedEvents(uid);
    expect(start_).toMatchObject({
      event: 'StartInstall',
      name: 'Brindle Tune Forge',
      os: 'mac',
      osVersion: '15.1',
      version: MANIFEST_VERSION,
      installerVersion: '1.2.3',
      userID: uid,
      language: 'fr',
      device: 'Integration Mac',
      eventInfo: '/Applications',
      eventInfo1: 'no',
    });
    expect(start_!.eventTime).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    expect(fail).toMatchObject({ event: 'InstallFail', setp: 'download' });
    expect(fail).not.toHaveProperty('error');
    expect(feedbackBodies).toEqual([]);
  });

  it.each([
    ['1,000 characters arrive as their first 900', 1000, 900],
    ['exactly 900 characters arrive whole', 900, 900],
  ])('%s', async (_case, length, stored) => {
    const uid = uniqueUid();
    machineUid = () => uid;
    const text = Array.from({ length }, (_, i) => String.fromCharCode(97 + (i % 26))).join('');
    const { analytics } = await start(PARSE_SERVER, `${refusedBase}/parse`);
    await analytics.sendParse('ServerRequestFailed', { eventInfo: 'x', eventInfo1: 'fetch_info', eventInfo2: text });
    const [event] = await storedEvents(uid);
    expect(event!.eventInfo2).toBe(text.slice(0, stored));
  });

  it('saves on the spare after the primary refuses, and sends later events to the spare directly', async () => {
    const uid = uniqueUid();
    machineUid = () => uid;
    const primary = `${refusedBase}/parse`;
    const { analytics, saves } = await start(primary, PARSE_SERVER);
    await analytics.sendParse('OpenInstallationPackage');
    const onPrimary = saves.filter((save) => save.url.startsWith(primary)).length;
    expect(onPrimary).toBe(5);
    expect(saves.slice(onPrimary).map((save) => save.url)).toEqual([`${PARSE_SERVER}/classes/TfgEvent`]);
    await analytics.sendParse('FirstOpenInstallationPackage');
    expect(saves.slice(onPrimary + 1).map((save) => save.url)).toEqual([`${PARSE_SERVER}/classes/TfgEvent`]);
    expect((await storedEvents(uid)).map((event) => event.event)).toEqual([
      'OpenInstallationPackage',
      'FirstOpenInstallationPackage',
    ]);
    expect(feedbackBodies).toEqual([]);
  });

  it('posts exactly one error report per event when both servers are down', async () => {
    const uid = uniqueUid();
    machineUid = () => uid;
    const { analytics } = await start(`${refusedBase}/parse`, `${refusedBase}/parse`);
    await analytics.sendParse('ClickPrivacyPolicy', { eventInfo: 'https://example.invalid/privacy' });
    await analytics.sendParse('OpenApp');
    await vi.waitFor(() => expect(feedbackBodies).toHaveLength(2), { timeout: 30_000 });
    const reports = feedbackBodies.map((sent) => {
      expect(sent.path).toBe('/feedback/parse/error/');
      expect(sent.contentType).toMatch(/^text\/plain/);
      return JSON.parse(sent.body) as Record<string, string>;
    });
    expect(reports.map((report) => report.event).sort()).toEqual(['ClickPrivacyPolicy', 'OpenApp']);
    for (const report of reports) {
      expect(report.error).toMatch(/^ParseError: 100 /);
      const data = JSON.parse(report.data!) as Record<string, string>;
      expect(Object.keys(data).slice(0, STANDARD_FIELDS.length)).toEqual(STANDARD_FIELDS);
      expect(data).toMatchObject({ event: report.event, userID: uid, version: MANIFEST_VERSION });
    }
    expect(await storedEvents(uid)).toEqual([]);
  });

  it('sends the fallback machine id while none is available, asking again for each event', async () => {
    const uid = uniqueUid();
    let available = false;
    machineUid = () => {
      if (!available) throw new Error('no platform uuid');
      return uid;
    };
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { analytics, host } = await start(PARSE_SERVER, `${refusedBase}/parse`);
    const marker = uniqueUid();
    await analytics.sendParse('SelectLanguage', { eventInfo: marker });
    await analytics.sendParse('SelectLanguage', { eventInfo: marker });
    expect(host.callsTo('machine_uid')).toHaveLength(2);
    available = true;
    await analytics.sendParse('SelectLanguage', { eventInfo: marker });
    const fallbackEvents = (await storedEvents('0000-0000-0000-0000')).filter((event) => event.eventInfo === marker);
    expect(fallbackEvents).toHaveLength(2);
    expect(await storedEvents(uid)).toHaveLength(1);
    vi.mocked(console.warn).mockRestore();
  });

  it('waits for the manifest when an event comes before it is loaded', async () => {
    const uid = uniqueUid();
    machineUid = () => uid;
    const { analytics } = await start(PARSE_SERVER, `${refusedBase}/parse`, false);
    await analytics.sendParse('OpenInstallationPackage');
    const [event] = await storedEvents(uid);
    expect(event).toMatchObject({ event: 'OpenInstallationPackage', version: MANIFEST_VERSION });
  });
});
