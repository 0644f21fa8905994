import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type FakeHost, installFakeHost, removeFakeHost, settle } from '../shell/fakeHost';
import { STANDARD_FIELDS } from './eventFields.fixture';

const settings = vi.hoisted(() => {
  window.os = 'mac';
  window.byOs = <T>(_win: T, mac: T): T => mac;
  return {
    updateServers: ['https://update.test/mac'],
    feedbackServer: 'https://feedback.test',
    parseServer: 'https://primary.test/parse',
    parseSpareServer: 'https://spare.test/parse',
    parseAppId: 'Zt7RkQ2mXwB9nLc4HsV8pD1fJy6GuE3aTo5NbKqW',
    timeServer: 'https://time.test',
  };
});
vi.mock('../buildSettings', () => ({ buildSettings: settings }));

type Analytics = import('./analytics').Analytics;
type Controller = (typeof import('../installer/controller'))['installerController'];
type MachineFacts = import('./machineFacts').MachineFacts;

const SAFE_DATE = Date.UTC(2026, 2, 1, 9, 15, 2, 345);
const PRIMARY_CLASS_URL = 'https://primary.test/parse/classes/TfgEvent';
const SPARE_CLASS_URL = 'https://spare.test/parse/classes/TfgEvent';
const REPORT_URL = 'https://feedback.test/parse/error/';

/** What each analytics server does with a save: answer, or refuse the connection. */
type ServerBehaviour = { status: number; body: string } | 'refuse';
const saved = (id: string): ServerBehaviour => ({
  status: 201,
  body: JSON.stringify({ objectId: id, createdAt: '2026-03-01T09:15:03.000Z' }),
});

interface Environment {
  analytics: Analytics;
  controller: Controller;
  machine: MachineFacts;
  host: FakeHost;
  /** URL and parsed body of each request the page made itself. */
  saves: { url: string; body: Record<string, unknown> }[];
  reports(): Record<string, string>[];
  fetchInfo: ReturnType<typeof vi.fn>;
}

interface Setup {
  servers?: Partial<Record<'primary' | 'spare', ServerBehaviour>>;
  systemInfo?: unknown;
  machineUid?: () => unknown;
  installerVersion?: () => unknown;
  manifestLoaded?: boolean;
  /** Keep the controller's own manifest fetch, against an unreachable update server. */
  updateServerDown?: boolean;
}

async function load(setup: Setup = {}): Promise<Environment> {
  vi.resetModules();
  localStorage.clear();
  const servers = { primary: saved('p1'), spare: saved('s1'), ...setup.servers };
  const host = installFakeHost((cmd, args) => {
    switch (cmd) {
      case 'get_system_info':
        return setup.systemInfo ?? { name: 'MacBook Pro', os_version: '14.4.1' };
      case 'machine_uid':
        return setup.machineUid ? setup.machineUid() : 'AAAA-BBBB-CCCC-DDDD';
      case 'app.version':
        return setup.installerVersion ? setup.installerVersion() : '2.3.4';
      case 'http.fetch':
        if (setup.updateServerDown && (args as { url: string }).url.startsWith('https://update.test/')) {
          throw new Error('error sending request for url (https://update.test/mac/latest-mac.yml)');
        }
        return { status: 200, statusText: 'OK', url: REPORT_URL, headers: [], bodyBase64: '' };
      default:
        throw new Error(`unexpected command ${cmd}`);
    }
  });
  const saves: Environment['saves'] = [];
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string, init: RequestInit) => {
      saves.push({ url, body: JSON.parse(String(init.body)) as Record<string, unknown> });
      const behaviour = url.startsWith('https://primary.test/') ? servers.primary : servers.spare;
      if (behaviour === 'refuse') throw new TypeError('Failed to fetch');
      return new Response(behaviour.body, { status: behaviour.status });
    }),
  );
  const { installerController: controller } = await import('../installer/controller');
  const machine = (await import('./machineFacts')).createMachineFacts();
  const analytics = new (await import('./analytics')).Analytics({
    appId: settings.parseAppId,
    eventClass: 'TfgEvent',
    primaryServer: settings.parseServer,
    spareServer: settings.parseSpareServer,
    appName: 'Brindle Tune Forge',
    feedbackServer: settings.feedbackServer,
    language: () => 'de',
    installation: controller,
    machine,
  });
  let info = setup.manifestLoaded === false ? undefined : { version: '5.6.7', path: 'p.zip', sha512: 'x' };
  vi.spyOn(controller, 'info', 'get').mockImplementation(() => info);
  vi.spyOn(controller, 'safeDate', 'get').mockReturnValue(SAFE_DATE);
  const fetchInfo = vi.fn(async () => {
    info = { version: '8.9.0', path: 'p.zip', sha512: 'x' };
    return info;
  });
  if (!setup.updateServerDown) controller.fetchInfo = fetchInfo;
  const reports = () =>
    host
      .callsTo('http.fetch')
      .filter((call) => !(call.args as { url: string }).url.startsWith('https://update.test/'))
      .map((call) => {
        const args = call.args as { url: string; body: string; timeout?: number };
        expect(args.url).toBe(REPORT_URL);
        // No report may hold a worker of the host for long.
        expect(args.timeout).toBe(10_000);
        return JSON.parse(args.body) as Record<string, string>;
      });
  return { analytics, controller, machine, host, saves, reports, fetchInfo };
}

beforeEach(() => {
  // No waiting between the client's attempts.
  vi.spyOn(Math, 'random').mockReturnValue(0);
});

afterEach(() => {
  removeFakeHost();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
  delete window.sendParse;
});

describe('buildEvent', () => {
  it('fills the standard fields in order, then the extras in the caller order', async () => {
    const { analytics } = await load();
    const event = await analytics.buildEvent('StartInstall', { eventInfo: '/Applications', eventInfo1: 'no' });
    expect(event.className).toBe('TfgEvent');
    expect(event.isNew()).toBe(true);
    expect(Object.entries(event.attributes)).toEqual([
      ['event', 'StartInstall'],
      ['name', 'Brindle Tune Forge'],
      ['os', 'mac'],
      ['osVersion', '14.4.1'],
      ['version', '5.6.7'],
      ['installerVersion', '2.3.4'],
      ['userID', 'AAAA-BBBB-CCCC-DDDD'],
      ['language', 'de'],
      ['device', 'MacBook Pro'],
      ['eventTime', '2026-03-01T09:15:02.345Z'],
      ['eventInfo', '/Applications'],
      ['eventInfo1', 'no'],
    ]);
  });

  const long = 'a'.repeat(1000);
  const exact = 'b'.repeat(900);
  // 500 characters outside the basic plane are 1,000 UTF-16 code units.
  const wide = '😀'.repeat(500);
  it.each([
    ['an empty text is left out', { error: '', setp: 'download' }, [['setp', 'download']]],
    ['absent, zero and false values are left out', { a: undefined, b: null, c: 0, d: false, e: 'x' }, [['e', 'x']]],
    ['1,000 characters are cut to 900', { eventInfo2: long }, [['eventInfo2', long.slice(0, 900)]]],
    ['exactly 900 characters stay whole', { eventInfo2: exact }, [['eventInfo2', exact]]],
    ['the cap counts UTF-16 code units', { eventInfo2: wide }, [['eventInfo2', wide.slice(0, 900)]]],
    [
      'numbers and true are sent as text',
      { eventInfo: 1.25, eventInfo1: true },
      [
        ['eventInfo', '1.25'],
        ['eventInfo1', 'true'],
      ],
    ],
  ])('extras: %s', async (_case, extras, expected) => {
    const { analytics } = await load();
    const event = await analytics.buildEvent('InstallFail', extras);
    const extraEntries = Object.entries(event.attributes).slice(STANDARD_FIELDS.length);
    expect(extraEntries).toEqual(expected);
    expect(Object.keys(event.attributes).slice(0, STANDARD_FIELDS.length)).toEqual(STANDARD_FIELDS);
  });

  it('lets an extra of a standard name replace its value in its place', async () => {
    const { analytics } = await load();
    const event = await analytics.buildEvent('SelectLanguage', { language: 'ja', eventInfo: 'ja' });
    expect(Object.keys(event.attributes)).toEqual([...STANDARD_FIELDS, 'eventInfo']);
    expect(event.get('language')).toBe('ja');
  });

  it.each([
    ['missing', {}, '', 'unknown'],
    ['empty', { name: '', os_version: '' }, '', 'unknown'],
    ['present', { name: 'iMac', os_version: '13.0' }, '13.0', 'iMac'],
  ])('substitutes for %s machine description fields', async (_case, systemInfo, osVersion, device) => {
    const { analytics } = await load({ systemInfo });
    const event = await analytics.buildEvent('OpenApp');
    expect([event.get('osVersion'), event.get('device')]).toEqual([osVersion, device]);
  });

  it.each([
    ['a loaded manifest is used as it is', true, 'OpenApp', {}, '5.6.7', 0],
    ['an event before the manifest waits for its fetch', false, 'OpenApp', {}, '8.9.0', 1],
    ['a failed download report may fetch it', false, 'ServerRequestFailed', { eventInfo1: 'download_zip' }, '8.9.0', 1],
    [
      'a failed manifest fetch report does not fetch again',
      false,
      'ServerRequestFailed',
      { eventInfo1: 'fetch_info' },
      '',
      0,
    ],
    [
      'a fail-over success on the manifest does not fetch again',
      false,
      'UseSpareServerRequestSuccess',
      { eventInfo1: 'fetch_info' },
      '',
      0,
    ],
  ])('version: %s', async (_case, manifestLoaded, name, extras, version, fetches) => {
    const { analytics, fetchInfo } = await load({ manifestLoaded });
    const event = await analytics.buildEvent(name, extras);
    expect(event.get('version')).toBe(version);
    expect(fetchInfo).toHaveBeenCalledTimes(fetches);
    expect(event.get('eventInfo1')).toBe((extras as Record<string, string | undefined>).eventInfo1);
  });

  it('carries an empty version, with a warning, when the manifest cannot be fetched', async () => {
    const { analytics, fetchInfo } = await load({ manifestLoaded: false });
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    fetchInfo.mockRejectedValue(new Error('no server'));
    const event = await analytics.buildEvent('InstallFail', { setp: 'info' });
    expect([event.get('event'), event.get('version'), event.get('setp')]).toEqual(['InstallFail', '', 'info']);
    expect(fetchInfo).toHaveBeenCalledOnce();
    expect(warn).toHaveBeenCalledWith('event manifest', expect.objectContaining({ message: 'no server' }));
  });
});

describe('cached helpers', () => {
  it('falls back to the placeholder machine id without caching it, then caches a real one', async () => {
    let answer: () => unknown = () => {
      throw new Error('no ioreg');
    };
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    const { analytics, machine, host } = await load({ machineUid: () => answer() });
    expect(await machine.loadMachineUid()).toBe('0000-0000-0000-0000');
    expect(warn).toHaveBeenCalledWith('machine_uid', expect.stringContaining('no ioreg'));
    expect((await analytics.buildEvent('OpenApp')).get('userID')).toBe('0000-0000-0000-0000');
    expect(host.callsTo('machine_uid')).toHaveLength(2);
    answer = () => 'REAL-UID';
    expect(await machine.loadMachineUid()).toBe('REAL-UID');
    expect(await machine.loadMachineUid()).toBe('REAL-UID');
    expect(host.callsTo('machine_uid')).toHaveLength(3);
  });

  it('keeps the machine description until asked to refresh, and keeps it when a refresh fails', async () => {
    let fail = false;
    let count = 0;
    const { machine, host } = await load({
      systemInfo: undefined,
    });
    installFakeHost((cmd) => {
      if (cmd === 'app.version') return '2.3.4';
      if (fail) throw new Error('sysinfo broke');
      count += 1;
      return { name: `Mac ${count}` };
    });
    expect(host.calls).toHaveLength(0);
    expect((await machine.loadSystemInfo()).name).toBe('Mac 1');
    expect((await machine.loadSystemInfo()).name).toBe('Mac 1');
    expect((await machine.loadSystemInfo(true)).name).toBe('Mac 2');
    fail = true;
    await expect(machine.loadSystemInfo(true)).rejects.toThrow('sysinfo broke');
    expect((await machine.loadSystemInfo()).name).toBe('Mac 2');
  });

  it('asks the shell for the installer version on every call', async () => {
    const { machine, host } = await load();
    await machine.getInstallerVersion();
    expect(await machine.getInstallerVersion()).toBe('2.3.4');
    expect(host.callsTo('app.version')).toHaveLength(2);
  });
});

describe('sendParse', () => {
  it('saves the event with the application id as one create request on the primary server', async () => {
    const { analytics, saves, reports } = await load();
    await analytics.sendParse('InstallSuccess', { eventInfo: '12.5' });
    expect(saves.map((save) => save.url)).toEqual([PRIMARY_CLASS_URL]);
    const body = saves[0]!.body;
    expect(Object.keys(body).slice(0, STANDARD_FIELDS.length + 1)).toEqual([...STANDARD_FIELDS, 'eventInfo']);
    expect(body).toMatchObject({ event: 'InstallSuccess', eventInfo: '12.5', _ApplicationId: settings.parseAppId });
    expect(body._InstallationId).toEqual(expect.any(String));
    expect(reports()).toEqual([]);
    expect(analytics.currentAnalyticsServer()).toBe(settings.parseServer);
  });

  it('moves to the spare server once when the primary refuses, and stays there', async () => {
    const { analytics, saves } = await load({ servers: { primary: 'refuse' } });
    await analytics.sendParse('OpenInstallationPackage');
    expect(saves.map((save) => save.url)).toEqual([...Array<string>(5).fill(PRIMARY_CLASS_URL), SPARE_CLASS_URL]);
    await analytics.sendParse('FirstOpenInstallationPackage');
    expect(saves.slice(6).map((save) => save.url)).toEqual([SPARE_CLASS_URL]);
    expect(saves.map((save) => save.body.event)).toEqual([
      ...Array<string>(6).fill('OpenInstallationPackage'),
      'FirstOpenInstallationPackage',
    ]);
    expect(analytics.currentAnalyticsServer()).toBe(settings.parseSpareServer);
  });

  it('saves events in the order they were sent, even when the first waits longest for the machine identifier', async () => {
    let calls = 0;
    const slowFirst = () => {
      calls += 1;
      return calls === 1
        ? new Promise((resolve) => setTimeout(() => resolve('AAAA-BBBB-CCCC-DDDD'), 50))
        : 'AAAA-BBBB-CCCC-DDDD';
    };
    const { analytics, saves } = await load({ machineUid: slowFirst });
    await Promise.all([
      analytics.sendParse('OpenInstallationPackage'),
      analytics.sendParse('FirstOpenInstallationPackage'),
    ]);
    expect(saves.map((save) => save.body.event)).toEqual(['OpenInstallationPackage', 'FirstOpenInstallationPackage']);
  });

  const notJson = '<html>bad gateway</html>';
  it.each([
    ['a refused connection', 'refuse', 5, 'ParseError: 100 XMLHttpRequest failed: Unable to connect to the Parse API'],
    [
      'a JSON error answer',
      { status: 403, body: '{"code":119,"error":"Permission denied"}' },
      1,
      'ParseError: 119 Permission denied',
    ],
    [
      'a non-JSON error answer',
      { status: 404, body: notJson },
      1,
      `ParseError: 107 Received an error with invalid JSON from Parse: ${notJson}`,
    ],
    [
      'a server error after its retries',
      { status: 503, body: notJson },
      5,
      `ParseError: 107 Received an error with invalid JSON from Parse: ${notJson}`,
    ],
  ] as const)(
    'with both servers failing on %s, reports each lost event once',
    async (_case, spare, attempts, error) => {
      const { analytics, saves, reports } = await load({ servers: { primary: 'refuse', spare } });
      await analytics.sendParse('InstallFail', { error: 'disk full', setp: 'install' });
      await vi.waitFor(() => expect(reports()).toHaveLength(1));
      expect(saves.filter((save) => save.url === SPARE_CLASS_URL)).toHaveLength(attempts);
      const [report] = reports();
      expect(Object.keys(report!)).toEqual([
        'data',
        'error',
        'userID',
        'os',
        'os_version',
        'product',
        'version',
        'installerVersion',
        'event',
      ]);
      expect(report).toMatchObject({
        error,
        userID: 'AAAA-BBBB-CCCC-DDDD',
        os: 'mac',
        os_version: '14.4.1',
        product: 'Brindle Tune Forge',
        version: '5.6.7',
        installerVersion: '2.3.4',
        event: 'InstallFail',
      });
      const data = JSON.parse(report!.data!) as Record<string, string>;
      expect(Object.keys(data)).toEqual([...STANDARD_FIELDS, 'error', 'setp']);
      expect(data).toMatchObject({ event: 'InstallFail', error: 'disk full', setp: 'install' });

      await analytics.sendParse('OpenApp');
      await vi.waitFor(() => expect(reports()).toHaveLength(2));
      await settle();
      expect(reports().map((sent) => sent.event)).toEqual(['InstallFail', 'OpenApp']);
    },
  );

  it('posts the error report as plain UTF-8 text, with no other header of its own', async () => {
    const { analytics, host, reports } = await load({ servers: { primary: 'refuse', spare: 'refuse' } });
    await analytics.sendParse('OpenApp');
    await vi.waitFor(() => expect(reports()).toHaveLength(1));
    const [request] = host
      .callsTo('http.fetch')
      .map((call) => call.args as { method: string; headers: [string, string][] });
    expect(request).toMatchObject({ method: 'POST', headers: [['Content-Type', 'text/plain;charset=UTF-8']] });
  });

  it('leaves os_version out of the report when the machine description has none', async () => {
    const { analytics, reports } = await load({
      servers: { primary: 'refuse', spare: 'refuse' },
      systemInfo: { name: 'Mac' },
    });
    await analytics.sendParse('OpenApp');
    await vi.waitFor(() => expect(reports()).toHaveLength(1));
    expect(reports()[0]).not.toHaveProperty('os_version');
  });

  it('treats a failed build like a failed save, and loses the event without a report on the spare', async () => {
    const { analytics, host, saves, reports } = await load({
      installerVersion: () => {
        throw new Error('no bundle version');
      },
    });
    await expect(analytics.sendParse('OpenApp')).resolves.toBeUndefined();
    expect(host.callsTo('app.version')).toHaveLength(2);
    expect(analytics.currentAnalyticsServer()).toBe(settings.parseSpareServer);
    await settle();
    expect(saves).toEqual([]);
    expect(reports()).toEqual([]);
  });

  it('never fails, even when the shell fails every command', async () => {
    const { analytics } = await load();
    installFakeHost(() => {
      throw new Error('host gone');
    });
    await expect(analytics.sendParse('OpenApp', { eventInfo: 'x' })).resolves.toBeUndefined();
  });

  it('retries only the first of two events in flight when the primary fails both', async () => {
    const { analytics, saves, reports } = await load({ servers: { primary: 'refuse', spare: 'refuse' } });
    await Promise.all([
      analytics.sendParse('OpenInstallationPackage'),
      analytics.sendParse('FirstOpenInstallationPackage'),
    ]);
    await vi.waitFor(() => expect(reports()).toHaveLength(2));
    // One event went to the spare after the primary; the other was lost from the primary.
    expect(saves.filter((save) => save.url === SPARE_CLASS_URL)).toHaveLength(5);
  });

  it('ends the chain of fail-over reports that an unreachable update server starts', async () => {
    const { analytics, host, saves } = await load({ manifestLoaded: false, updateServerDown: true });
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    analytics.publishSendParse();
    const manifestRequests = () =>
      host
        .callsTo('http.fetch')
        .filter((call) => (call.args as { url: string }).url.startsWith('https://update.test/'));
    await analytics.sendParse('OpenApp');
    await vi.waitFor(() => expect(saves.filter((save) => save.body.event === 'ServerRequestFailed')).toHaveLength(1));
    for (let round = 0; round < 5; round += 1) await settle();
    // The event's one fetch (no proxy took part, so it is not repeated); the failure report fetches nothing.
    expect(manifestRequests()).toHaveLength(1);
    const failures = saves.filter((save) => save.body.event === 'ServerRequestFailed');
    expect(failures.map((save) => [save.body.eventInfo, save.body.eventInfo1, save.body.version])).toEqual([
      ['https://update.test/mac', 'fetch_info', ''],
    ]);
  });

  describe('with the update server unreachable, an InstallFail at the "info" step still arrives', () => {
    const infoFailure = {
      error: 'error sending request for url (https://update.test/mac/latest-mac.yml)',
      setp: 'info',
    };
    it.each([
      ['on the primary', { primary: saved('p1') }, [PRIMARY_CLASS_URL], settings.parseServer, 0],
      [
        'on the spare when the primary refuses',
        { primary: 'refuse' },
        [...Array<string>(5).fill(PRIMARY_CLASS_URL), SPARE_CLASS_URL],
        settings.parseSpareServer,
        0,
      ],
      [
        'as an error report when both refuse',
        { primary: 'refuse', spare: 'refuse' },
        [...Array<string>(5).fill(PRIMARY_CLASS_URL), ...Array<string>(5).fill(SPARE_CLASS_URL)],
        settings.parseSpareServer,
        1,
      ],
    ] as const)('%s', async (_case, servers, attempts, serverAfter, reportCount) => {
      const { analytics, host, saves, reports } = await load({
        manifestLoaded: false,
        updateServerDown: true,
        servers,
      });
      vi.spyOn(console, 'warn').mockImplementation(() => {});
      const manifestRequests = () =>
        host
          .callsTo('http.fetch')
          .filter((call) => (call.args as { url: string }).url.startsWith('https://update.test/'));
      // The fail-over's own events are left out here (no page global): this is about the one event.
      await analytics.sendParse('InstallFail', infoFailure);

      const attemptsOfEvent = saves.filter((save) => save.body.event === 'InstallFail');
      expect(attemptsOfEvent.map((save) => save.url)).toEqual(attempts);
      for (const attempt of attemptsOfEvent) {
        expect(attempt.body).toMatchObject({ event: 'InstallFail', version: '', ...infoFailure });
      }
      // One manifest fetch for the event, even when it is built again for the spare.
      expect(manifestRequests()).toHaveLength(1);
      // A failed manifest fetch alone does not move the page to the spare.
      expect(analytics.currentAnalyticsServer()).toBe(serverAfter);

      await vi.waitFor(() => expect(reports()).toHaveLength(reportCount));
      await settle();
      expect(reports()).toHaveLength(reportCount);
      for (const report of reports()) {
        expect(report).toMatchObject({
          event: 'InstallFail',
          version: '',
          error: expect.stringMatching(/^ParseError: 100 /),
        });
        expect(JSON.parse(report.data!)).toMatchObject({ event: 'InstallFail', version: '', ...infoFailure });
      }
    });
  });

  it('is published as the page global', async () => {
    const { analytics } = await load();
    expect(window.sendParse).toBeUndefined();
    analytics.publishSendParse();
    expect(window.sendParse).toBe(analytics.sendParse);
  });
});
