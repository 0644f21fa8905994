// The failure upload through the page's real log, analytics loaders and the
// webview's own fetch, against the local feedback server (tools/feedback-server.mjs)
// started in this process. The native side is a recording stand-in.
import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  type RecordedRequest,
  type RunningFeedbackServer,
  startFeedbackServer,
} from '../../../tools/feedback-server.mjs';
import { deferred, type FakeHost, installFakeHost, removeFakeHost } from '../shell/fakeHost';

const hoisted = vi.hoisted(() => {
  // config.ts and the controller read the host's globals while they load.
  window.byOs = <T>(_win: T, mac: T): T => mac;
  window.os = 'mac';
  return { feedbackServer: 'http://127.0.0.1:9' };
});
vi.mock('../installer/config', async (importOriginal) => {
  const original = await importOriginal<typeof import('../installer/config')>();
  return {
    pageConfig: {
      ...original.pageConfig,
      get feedback_server() {
        return hoisted.feedbackServer;
      },
    },
  };
});

type Report = typeof import('./failureReport');
type Capture = typeof import('./logCapture');

const SYSTEM_INFO = { name: 'Mac', os_version: '14.5', cpu: { cores: 8 }, disks: [{ mount_point: '/' }] };
const MACHINE_UID = 'A1B2-C3D4-E5F6-0789';
const VERSION = '3.1.4';
const levels = ['log', 'error', 'info', 'warn', 'debug'] as const;
const originalConsole = Object.fromEntries(levels.map((level) => [level, console[level]]));

type Answers = Record<string, () => unknown>;
let answers: Answers;
let host: FakeHost;
let server: RunningFeedbackServer;
let report: Report;
let capture: Capture;
/** What reached the console under the capture. */
let consoleOut: { level: string; text: string }[];

function defaultAnswers(): Answers {
  return {
    get_system_info: () => SYSTEM_INFO,
    machine_uid: () => MACHINE_UID,
    'app.version': () => VERSION,
  };
}

function uploads(): RecordedRequest[] {
  return server.requests.filter((request) => request.method === 'POST');
}

function formOf(request: RecordedRequest): [string, string][] {
  return [...new URLSearchParams(request.body)];
}

function expectedForm(fields: {
  uid: string;
  osVersion: string;
  systemInfo: object;
  lines: string[];
}): [string, string][] {
  return [
    ['userID', fields.uid],
    ['product', 'Brindle Tune Forge'],
    ['event', 'installer'],
    ['content', `installer fail\n${fields.lines[fields.lines.length - 1]}`],
    ['file', `${fields.lines.join('\n')}\n${JSON.stringify(fields.systemInfo)}`],
    ['version', VERSION],
    ['os', 'mac'],
    ['os_version', fields.osVersion],
    ['attachment', '[]'],
  ];
}

beforeAll(async () => {
  server = await startFeedbackServer({ port: 0 });
});
afterAll(() => server.close());

beforeEach(async () => {
  server.clear();
  hoisted.feedbackServer = server.url;
  answers = defaultAnswers();
  host = installFakeHost((cmd) => {
    const answer = answers[cmd];
    if (answer === undefined) throw new Error(`unexpected command ${cmd}`);
    return answer();
  });
  consoleOut = [];
  for (const level of levels) {
    console[level] = (...args: unknown[]) => void consoleOut.push({ level, text: args.map(String).join(' ') });
  }
  // A fresh page load: new log, new guard, empty analytics caches.
  vi.resetModules();
  capture = await import('./logCapture');
  report = await import('./failureReport');
  capture.captureConsole();
});

afterEach(() => {
  removeFakeHost();
  Object.assign(console, originalConsole);
  delete console.logs;
});

describe('sendFailLog', () => {
  it('uploads the nine form fields once, then only writes the log to the console', async () => {
    console.info('step', 'download');
    console.error('installer fail', { step: 'download', message: 'network down' });
    expect(report.sendFailLog.sended).toBe(false);
    await report.sendFailLog();
    expect(report.sendFailLog.sended).toBe(true);

    const [upload, ...others] = uploads();
    expect(others).toEqual([]);
    expect(upload!.path).toBe('/feedback/software/');
    expect(upload!.headers['content-type']).toMatch(/^application\/x-www-form-urlencoded/);
    const linesAtUpload = [...capture.logs];
    expect(linesAtUpload[0]).toBe('installer log');
    expect(linesAtUpload.at(-1)).toMatch(/\]\[error\] installer fail \{"step":"download","message":"network down"\}$/);
    expect(formOf(upload!)).toEqual(
      expectedForm({ uid: MACHINE_UID, osVersion: '14.5', systemInfo: SYSTEM_INFO, lines: linesAtUpload }),
    );
    expect(host.calls.map((call) => call.cmd)).toEqual(['get_system_info', 'app.version', 'machine_uid']);

    // The second failure of this page load.
    consoleOut = [];
    await report.sendFailLog();
    expect(uploads()).toHaveLength(1);
    const added = capture.logs.slice(linesAtUpload.length);
    expect(added).toHaveLength(1);
    expect(added[0]).toMatch(/^\[[\d\- :]+\]\[log\] \[SEND_INSTALLER_FAIL_LOG\] /);
    // The whole log still reaches the console, but is not copied into the log.
    expect(consoleOut[0]).toEqual({ level: 'log', text: `[SEND_INSTALLER_FAIL_LOG] ${linesAtUpload.join('\n')}` });
    expect(capture.logs.join('\n').length).toBeLessThan(linesAtUpload.join('\n').length * 2);
  });

  it('sends the address resolved against the configured base, with no extra headers of its own', async () => {
    hoisted.feedbackServer = `${server.url}/reports/`;
    await report.sendFailLog();
    const [upload] = uploads();
    expect(upload!.path).toBe('/reports/feedback/software/');
    expect(Object.keys(upload!.headers).filter((name) => name.startsWith('x-'))).toEqual([]);
  });

  it('lets a second failure that comes while the first gathers its data only dump the log', async () => {
    const systemInfo = deferred<unknown>();
    answers.get_system_info = () => systemInfo.promise;
    const first = report.sendFailLog();
    await report.sendFailLog();
    expect(consoleOut.some(({ text }) => text.startsWith('[SEND_INSTALLER_FAIL_LOG] installer log'))).toBe(true);
    systemInfo.resolve(SYSTEM_INFO);
    await first;
    expect(uploads()).toHaveLength(1);
  });

  it.each<[string, Partial<Answers>, { uid: string; osVersion: string; systemInfo: object }]>([
    [
      'a failing machine identifier',
      {
        machine_uid: () => {
          throw 'no ioreg';
        },
      },
      { uid: '0000-0000-0000-0000', osVersion: '14.5', systemInfo: SYSTEM_INFO },
    ],
    [
      'an empty machine identifier',
      { machine_uid: () => '' },
      { uid: '0000-0000-0000-0000', osVersion: '14.5', systemInfo: SYSTEM_INFO },
    ],
    [
      'a missing os_version',
      { get_system_info: () => ({ name: 'Mac' }) },
      { uid: MACHINE_UID, osVersion: '', systemInfo: { name: 'Mac' } },
    ],
    [
      'a null os_version',
      { get_system_info: () => ({ os_version: null }) },
      { uid: MACHINE_UID, osVersion: '', systemInfo: { os_version: null } },
    ],
    [
      'an empty os_version',
      { get_system_info: () => ({ os_version: '' }) },
      { uid: MACHINE_UID, osVersion: '', systemInfo: { os_version: '' } },
    ],
  ])('still uploads with %s', async (_what, changed, expected) => {
    Object.assign(answers, changed);
    await report.sendFailLog();
    const [upload, ...others] = uploads();
    expect(others).toEqual([]);
    expect(formOf(upload!)).toEqual(expectedForm({ ...expected, lines: [...capture.logs] }));
  });

  it.each(['get_system_info', 'app.version'])('does not upload when %s fails, and keeps the guard set', async (cmd) => {
    answers[cmd] = () => {
      throw 'native failure';
    };
    await expect(report.sendFailLog()).resolves.toBeUndefined();
    expect(report.sendFailLog.sended).toBe(true);
    answers = defaultAnswers();
    await report.sendFailLog();
    expect(uploads()).toEqual([]);
    expect(capture.logs.at(-1)).toMatch(/\]\[log\] \[SEND_INSTALLER_FAIL_LOG\] /);
  });

  it('swallows a refused upload and keeps the guard set', async () => {
    const closed = await startFeedbackServer({ port: 0 });
    hoisted.feedbackServer = closed.url;
    await closed.close();
    await expect(report.sendFailLog()).resolves.toBeUndefined();
    expect(report.sendFailLog.sended).toBe(true);
  });
});

describe('failLogAddress', () => {
  it.each([
    ['http://127.0.0.1:8080', 'http://127.0.0.1:8080/feedback/software/'],
    ['http://127.0.0.1:8080/', 'http://127.0.0.1:8080/feedback/software/'],
    ['http://127.0.0.1:8080/base/', 'http://127.0.0.1:8080/base/feedback/software/'],
    ['http://127.0.0.1:8080/base', 'http://127.0.0.1:8080/feedback/software/'],
  ])('resolves the path against %s', (base, address) => {
    expect(report.failLogAddress(base)).toBe(address);
  });
});
