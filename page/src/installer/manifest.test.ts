import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, settle } from '../shell/fakeHost';
import {
  fetchManifest,
  fetchPackage,
  packageFileName,
  packageUrlOn,
  parseManifest,
  queueServerUrls,
  serverUrls,
} from './manifest';
import { requestWithFallback } from './network';

const config = vi.hoisted(() => ({
  app_name: 'Brindle Tune Forge',
  update_servers: [] as string[],
}));
vi.mock('./config', () => ({ pageConfig: config }));
vi.mock('./network', () => ({
  requestWithFallback: vi.fn(),
  downloadWithFallback: vi.fn(),
  MANIFEST_REQUEST_MS: 30_000,
}));

const A = 'https://update-a.test/tune-forge-update-mac';
const B = 'https://update-b.test/tune-forge-update-mac';
const C = 'https://update-c.test/tune-forge-update-mac';

const request = vi.mocked(requestWithFallback);
const sendParse = vi.fn();

beforeEach(() => {
  config.update_servers = [A, B, C];
  window.sendParse = sendParse;
  sendParse.mockReset();
  request.mockReset();
  localStorage.clear();
  vi.spyOn(console, 'info').mockImplementation(() => {});
});

afterEach(() => {
  delete window.sendParse;
  localStorage.clear();
});

function reply(body: string, status = 200, statusText = 'OK', url = 'https://final.test/latest-mac.yml'): Response {
  const response = new Response(body, { status, statusText });
  Object.defineProperty(response, 'url', { value: url });
  return response;
}

const manifestText = 'version: 1.2.3\npath: Brindle-1.2.3.zip\nsha512: ' + 'a'.repeat(86) + '==\n';

describe('serverUrls', () => {
  it.each([
    { name: 'no test mode', debugTest: null, serverUrl: 'http://127.0.0.1:9/x', expected: [A, B, C] },
    {
      name: 'test mode with a server',
      debugTest: 'true',
      serverUrl: 'http://127.0.0.1:9/x',
      expected: ['http://127.0.0.1:9/x'],
    },
    { name: 'test mode without a server', debugTest: 'true', serverUrl: null, expected: [''] },
    { name: 'test mode with an empty server', debugTest: 'true', serverUrl: '', expected: [''] },
    { name: 'a value other than "true"', debugTest: 'TRUE', serverUrl: 'http://127.0.0.1:9/x', expected: [A, B, C] },
    { name: 'test mode "false"', debugTest: 'false', serverUrl: 'http://127.0.0.1:9/x', expected: [A, B, C] },
  ])('$name', ({ debugTest, serverUrl, expected }) => {
    if (debugTest !== null) localStorage.setItem('debug_test', debugTest);
    if (serverUrl !== null) localStorage.setItem('debug_server_url', serverUrl);
    expect(serverUrls()).toEqual(expected);
  });

  it('follows changes of the stored keys on the next access', () => {
    expect(serverUrls()).toEqual([A, B, C]);
    localStorage.setItem('debug_test', 'true');
    localStorage.setItem('debug_server_url', 'http://127.0.0.1:9/one');
    expect(serverUrls()).toEqual(['http://127.0.0.1:9/one']);
    localStorage.setItem('debug_server_url', 'http://127.0.0.1:9/two');
    expect(serverUrls()).toEqual(['http://127.0.0.1:9/two']);
    localStorage.removeItem('debug_test');
    expect(serverUrls()).toEqual([A, B, C]);
  });

  it('cannot be changed through the returned list', () => {
    serverUrls().push('https://evil.test');
    expect(serverUrls()).toEqual([A, B, C]);
  });
});

describe('queueServerUrls', () => {
  it('reports the failed server, then the spare that succeeded, and stops there', async () => {
    const attempt = vi.fn(async (url: string) => {
      if (url === A) throw new Error('A is down');
      return `result of ${url}`;
    });
    await expect(queueServerUrls('fetch_info', attempt)).resolves.toBe(`result of ${B}`);
    expect(attempt.mock.calls).toEqual([[A], [B]]);
    expect(sendParse.mock.calls).toEqual([
      ['ServerRequestFailed', { eventInfo: A, eventInfo1: 'fetch_info', eventInfo2: 'A is down' }],
      ['UseSpareServerRequestSuccess', { eventInfo: B, eventInfo1: 'fetch_info' }],
    ]);
  });

  it('sends no event when the first server succeeds', async () => {
    const attempt = vi.fn(async (url: string) => url);
    await expect(queueServerUrls('download_zip', attempt)).resolves.toBe(A);
    expect(attempt.mock.calls).toEqual([[A]]);
    expect(sendParse).not.toHaveBeenCalled();
  });

  it('reports every failure in order and rejects with the last error', async () => {
    const errors = new Map([A, B, C].map((url) => [url, new Error(`${url} failed`)]));
    const last = errors.get(C);
    await expect(
      queueServerUrls('download_zip', async (url) => {
        throw errors.get(url);
      }),
    ).rejects.toBe(last);
    expect(sendParse.mock.calls).toEqual(
      [A, B, C].map((url) => [
        'ServerRequestFailed',
        { eventInfo: url, eventInfo1: 'download_zip', eventInfo2: `${url} failed` },
      ]),
    );
  });

  it.each([
    { name: 'an Error', thrown: new Error('boom'), text: 'boom' },
    {
      name: 'a native error string',
      thrown: 'error sending request for url (x)',
      text: 'error sending request for url (x)',
    },
    { name: 'an object with a message', thrown: { message: 'object message' }, text: 'object message' },
    { name: 'a value without a message', thrown: 404, text: '404' },
  ])('reports $name by its text', async ({ thrown, text }) => {
    config.update_servers = [A];
    await expect(queueServerUrls('fetch_info', () => Promise.reject(thrown))).rejects.toBe(thrown);
    expect(sendParse).toHaveBeenCalledWith('ServerRequestFailed', {
      eventInfo: A,
      eventInfo1: 'fetch_info',
      eventInfo2: text,
    });
  });

  it('tries the servers one after another, never at once', async () => {
    const pending = [deferred<string>(), deferred<string>()];
    const attempt = vi.fn((url: string) => pending[url === A ? 0 : 1]!.promise);
    config.update_servers = [A, B];
    const result = queueServerUrls('fetch_info', attempt);
    await settle();
    expect(attempt.mock.calls).toEqual([[A]]);
    pending[0]!.reject(new Error('A is down'));
    await vi.waitFor(() => expect(attempt.mock.calls).toEqual([[A], [B]]));
    pending[1]!.resolve('B');
    await expect(result).resolves.toBe('B');
  });

  it.each([
    {
      name: 'throws',
      sender: () => {
        throw new Error('analytics broke');
      },
    },
    { name: 'rejects', sender: () => Promise.reject(new Error('analytics broke')) },
    { name: 'is absent', sender: undefined },
  ])('is not disturbed when the analytics entry point $name', async ({ sender }) => {
    if (sender === undefined) delete window.sendParse;
    else window.sendParse = sender;
    config.update_servers = [A, B];
    await expect(
      queueServerUrls('fetch_info', async (url) => {
        if (url === A) throw new Error('A is down');
        return 'from B';
      }),
    ).resolves.toBe('from B');
  });

  it('rejects when no server is configured', async () => {
    config.update_servers = [];
    const attempt = vi.fn(async () => 'never');
    await expect(queueServerUrls('fetch_info', attempt)).rejects.toThrow('no update server');
    expect(attempt).not.toHaveBeenCalled();
  });
});

describe('parseManifest', () => {
  it('keeps every scalar as text', () => {
    expect(parseManifest('version: 1.10\npath: /a/b.zip\nsha512: abc==\nsize: 12\nextra:\n  - 1\n')).toEqual({
      version: '1.10',
      path: '/a/b.zip',
      sha512: 'abc==',
      size: '12',
      extra: ['1'],
    });
  });

  it.each([
    { name: 'several documents', text: 'version: 1\n---\nversion: 2\n' },
    { name: 'broken syntax', text: 'version: [1.2.3\npath: x' },
    { name: 'a plain text', text: 'Service unavailable' },
    { name: 'a list', text: '- version: 1\n' },
    { name: 'an empty text', text: '' },
  ])('refuses $name', ({ text }) => {
    expect(() => parseManifest(text)).toThrow();
  });

  const base = 'version: 1.2.3\npath: a.zip\nsha512: abc==\n';
  it.each([
    { field: 'signature', text: `${base}signature:\n  - c2ln\n`, kind: 'a list' },
    { field: 'signature', text: `${base}signature: [c2ln]\n`, kind: 'a list' },
    { field: 'expires', text: `${base}expires:\n  at: 2027-01-31T12:00:00Z\n`, kind: 'a mapping' },
    { field: 'version', text: 'version: [1.2.3]\npath: a.zip\nsha512: abc==\n', kind: 'a list' },
    { field: 'path', text: 'version: 1.2.3\npath: {url: a.zip}\nsha512: abc==\n', kind: 'a mapping' },
    { field: 'sha512', text: 'version: 1.2.3\npath: a.zip\nsha512:\n  - abc==\n', kind: 'a list' },
  ])('refuses $kind as $field: $text', ({ field, text, kind }) => {
    expect(() => parseManifest(text)).toThrow(`latest-mac.yml is malformed: "${field}" is ${kind}, not text`);
  });

  it('takes lists and mappings in the fields it does not read, and an empty field as empty text', () => {
    expect(parseManifest(`${base}files:\n  - url: a.zip\nsignature:\n`)).toEqual({
      version: '1.2.3',
      path: 'a.zip',
      sha512: 'abc==',
      files: [{ url: 'a.zip' }],
      signature: '',
    });
  });
});

describe('fetchManifest', () => {
  it('asks for latest-mac.yml with the webview user agent and keeps the version as text', async () => {
    request.mockResolvedValue(reply('version: 2.10\npath: a.zip\nsha512: x==\n'));
    await expect(fetchManifest()).resolves.toEqual({ version: '2.10', path: 'a.zip', sha512: 'x==' });
    expect(request.mock.calls).toEqual([
      [`${A}/latest-mac.yml`, { method: 'GET', headers: { 'User-Agent': navigator.userAgent }, timeout: 30_000 }],
    ]);
    expect(console.info).toHaveBeenCalledWith('install info', { version: '2.10', path: 'a.zip', sha512: 'x==' });
  });

  it('fails over on an error status with the status, final URL and status text', async () => {
    request
      .mockResolvedValueOnce(reply('gone', 404, 'Not Found', 'https://moved.test/latest-mac.yml'))
      .mockResolvedValueOnce(reply(manifestText));
    await expect(fetchManifest()).resolves.toMatchObject({ version: '1.2.3' });
    expect(sendParse.mock.calls[0]).toEqual([
      'ServerRequestFailed',
      {
        eventInfo: A,
        eventInfo1: 'fetch_info',
        eventInfo2: 'fetch info fail code 404 url https://moved.test/latest-mac.yml message Not Found',
      },
    ]);
  });

  it.each([
    {
      name: 'an error status',
      response: () => reply('x', 503, 'Service Unavailable'),
      message: /^fetch info fail code 503 url /,
    },
    { name: 'a body that is not YAML', response: () => reply('version: [1\n'), message: /./ },
    { name: 'two documents', response: () => reply('a: 1\n---\nb: 2\n'), message: /single document/ },
  ])('counts $name against the server like an unreachable one', async ({ response, message }) => {
    config.update_servers = [A, B];
    request.mockImplementationOnce(async () => response()).mockResolvedValueOnce(reply(manifestText));
    await expect(fetchManifest()).resolves.toMatchObject({ version: '1.2.3' });
    expect(sendParse.mock.calls.map(([name]) => name)).toEqual(['ServerRequestFailed', 'UseSpareServerRequestSuccess']);
    expect(sendParse.mock.calls[0]![1].eventInfo2).toMatch(message);
  });

  it('rejects with the last server error when every server fails', async () => {
    request.mockImplementation(async (url: string) => reply('', 500, 'Internal Server Error', url));
    await expect(fetchManifest()).rejects.toThrow(
      `fetch info fail code 500 url ${C}/latest-mac.yml message Internal Server Error`,
    );
  });

  it('in test mode without a server asks for a host-less address and fails', async () => {
    localStorage.setItem('debug_test', 'true');
    request.mockRejectedValue(new TypeError('Invalid URL'));
    await expect(fetchManifest()).rejects.toThrow('Invalid URL');
    expect(request.mock.calls.map(([url]) => url)).toEqual(['/latest-mac.yml']);
  });
});

describe('package address', () => {
  it.each([
    { base: A, path: '/files/pkg.zip', expected: `${A}/files/pkg.zip` },
    { base: A, path: 'pkg.zip', expected: `${A}/pkg.zip` },
    { base: A, path: '//pkg.zip', expected: `${A}//pkg.zip` },
    { base: 'https://update-a.test/', path: 'pkg.zip', expected: 'https://update-a.test//pkg.zip' },
    { base: '', path: 'pkg.zip', expected: '/pkg.zip' },
  ])('$base + $path', ({ base, path, expected }) => {
    expect(packageUrlOn(base, path)).toBe(expected);
  });

  it.each([
    { name: 'normal mode', testMode: false },
    { name: 'test mode', testMode: true },
  ])('downloads an "http" path once, as it is, without events ($name)', async ({ testMode }) => {
    if (testMode) localStorage.setItem('debug_test', 'true');
    const fetchFrom = vi.fn(async () => {
      throw new Error('refused');
    });
    await expect(fetchPackage('https://cdn.test/pkg.zip', fetchFrom)).rejects.toThrow('refused');
    expect(fetchFrom.mock.calls).toEqual([['https://cdn.test/pkg.zip']]);
    expect(sendParse).not.toHaveBeenCalled();
  });

  it('downloads a relative path through the servers under "download_zip"', async () => {
    const fetchFrom = vi.fn(async (url: string) => {
      if (url.startsWith(A)) throw new Error('A is down');
    });
    await fetchPackage('/pkg.zip', fetchFrom);
    expect(fetchFrom.mock.calls).toEqual([[`${A}/pkg.zip`], [`${B}/pkg.zip`]]);
    expect(sendParse.mock.calls).toEqual([
      ['ServerRequestFailed', { eventInfo: A, eventInfo1: 'download_zip', eventInfo2: 'A is down' }],
      ['UseSpareServerRequestSuccess', { eventInfo: B, eventInfo1: 'download_zip' }],
    ]);
  });
});

describe('packageFileName', () => {
  it.each(['1.2.3', '2.0.0-beta.1', '1.10', 'v3'])('names the package for version %j', (version) => {
    expect(packageFileName(version)).toBe(`installer-${version}.zip`);
  });

  it.each([
    { version: '../../escape', reason: /unsafe version/ },
    { version: '..', reason: /unsafe version/ },
    { version: '1.2/../../x', reason: /unsafe version/ },
    { version: '/etc/passwd', reason: /unsafe version/ },
    { version: 'a\\b', reason: /unsafe version/ },
    { version: '1.2\u0000.3', reason: /unsafe version/ },
    { version: '1.2\n3', reason: /unsafe version/ },
    { version: '', reason: /no version/ },
    { version: undefined, reason: /no version/ },
    { version: 123, reason: /no version/ },
  ])('refuses $version', ({ version, reason }) => {
    expect(() => packageFileName(version)).toThrow(reason);
  });
});
