import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type HostCall, deferred, installFakeHost, removeFakeHost, settle } from '../shell/fakeHost';
import type { HostFetchArgs } from '../shell/http';

const settings = vi.hoisted(() => {
  // config.ts reads the host's chooser while it loads, before any test runs.
  window.byOs = <T>(_win: T, mac: T): T => mac;
  return {
    updateServers: ['https://first.test:8443/tune-forge-update-mac', 'https://second.test/tune-forge-update-mac'],
    feedbackServer: 'https://feedback.test',
    parseServer: 'https://parse.test/parse',
  };
});
vi.mock('../buildSettings', () => ({ buildSettings: settings }));

const { LOOPBACK_PROXY, downloadWithFallback, getSystemProxy, requestWithFallback, testSystemProxy } =
  await import('./network');

afterEach(removeFakeHost);

const sendFailure = (url: string) => `error sending request for url (${url})`;
/** What the host says when the request that failed to send went through a proxy. */
const proxySendFailure = (url: string) => `${sendFailure(url)} through a proxy`;

function hostResponse(status = 200) {
  return {
    status,
    statusText: 'Status',
    url: 'https://final.test/',
    headers: [['x-a', '1']],
    bodyBase64: btoa('body'),
  };
}

/** A host whose http.fetch answers come from the list, in order: a text rejects, anything else resolves. */
function hostAnswering(...answers: unknown[]) {
  const queue = [...answers];
  const host = installFakeHost((cmd) => {
    if (cmd !== 'http.fetch') throw `unexpected ${cmd}`;
    const next = queue.shift();
    if (typeof next === 'string') throw next;
    return next;
  });
  return { host, fetches: () => host.callsTo('http.fetch').map((call) => call.args as HostFetchArgs) };
}

describe('requestWithFallback', () => {
  it('answers with the first response and sends the options as given', async () => {
    const { fetches } = hostAnswering(hostResponse(200));
    const response = await requestWithFallback('https://a.test/x', {
      method: 'POST',
      headers: { 'X-A': '1' },
      body: 'b',
    });
    expect(response.status).toBe(200);
    expect(await response.text()).toBe('body');
    // The facility declares the text body's type, as the engine's fetch would.
    expect(fetches()).toEqual([
      expect.objectContaining({
        method: 'POST',
        url: 'https://a.test/x',
        headers: [
          ['X-A', '1'],
          ['Content-Type', 'text/plain;charset=UTF-8'],
        ],
        body: 'b',
        proxy: null,
      }),
    ]);
  });

  it.each([
    ['a host', 'https://a.test/path/latest-mac.yml', 'a.test'],
    ['a host and port', 'http://127.0.0.1:8443/x', '127.0.0.1:8443'],
    ['no path', 'https://a.test', 'a.test'],
    ['a query right after the host', 'https://a.test?x=1', 'a.test'],
  ])('after a send failure retries once straight to the host, exempting %s', async (_, url, authority) => {
    const { fetches } = hostAnswering(proxySendFailure(url), hostResponse(204));
    const options = { method: 'GET', headers: { 'User-Agent': 'ua' } };
    const response = await requestWithFallback(url, options);
    expect(response.status).toBe(204);
    const [first, second] = fetches();
    expect(first?.proxy).toBeNull();
    expect(second).toMatchObject({
      url,
      method: 'GET',
      headers: [['User-Agent', 'ua']],
      proxy: { all: { url: LOOPBACK_PROXY, noProxy: authority } },
    });
    expect(fetches()).toHaveLength(2);
    expect(options).toEqual({ method: 'GET', headers: { 'User-Agent': 'ua' } });
  });

  it('passes the retry failure, not the first one, to the caller', async () => {
    const { fetches } = hostAnswering(proxySendFailure('first'), sendFailure('second'), hostResponse());
    await expect(requestWithFallback('https://a.test/x')).rejects.toBe(sendFailure('second'));
    expect(fetches()).toHaveLength(2);
  });

  it.each([
    ['another failure', 'operation timed out', undefined],
    ['a send failure straight to the server, which would only fail again', sendFailure('https://a.test/x'), undefined],
    [
      'a send failure of a request that carries a proxy',
      proxySendFailure('https://a.test/x'),
      { all: { url: 'http://127.0.0.1:3128' } },
    ],
  ])('does not retry %s', async (_, error, proxy) => {
    const { fetches } = hostAnswering(error, hostResponse());
    await expect(requestWithFallback('https://a.test/x', { proxy })).rejects.toBe(error);
    expect(fetches()).toHaveLength(1);
  });

  it.each([404, 500])('hands a %i response to the caller without retrying', async (status) => {
    const { fetches } = hostAnswering(hostResponse(status), hostResponse(200));
    expect((await requestWithFallback('https://a.test/x')).status).toBe(status);
    expect(fetches()).toHaveLength(1);
  });
});

interface DownloadArgs {
  id: number;
  url: string;
  filePath: string;
  onProgress: { __channel: number };
  headers: Record<string, string>;
  body?: string;
  noProxy?: boolean;
}

const message = (progressTotal: number) => ({ progress: 10, progressTotal, total: 30, transferSpeed: 1024 });

function deliver(channel: number, ...messages: object[]) {
  window.__shellBridge.deliver(JSON.stringify(messages.map((m) => [channel, JSON.stringify(m)])));
}

/**
 * A host whose download attempts stream the given messages on their channel
 * and then end with the given outcome: a text rejects, anything else resolves.
 */
function downloadHost(...attempts: { messages?: object[]; outcome?: unknown }[]) {
  const queue = [...attempts];
  const host = installFakeHost((cmd, args) => {
    if (cmd !== 'download') throw `unexpected ${cmd}`;
    const attempt = queue.shift() ?? {};
    deliver((args as DownloadArgs).onProgress.__channel, ...(attempt.messages ?? []));
    if (typeof attempt.outcome === 'string') throw attempt.outcome;
    return null;
  });
  return { host, downloads: () => host.callsTo('download').map((call: HostCall) => call.args as DownloadArgs) };
}

/** Makes the cryptographic source yield the given numbers, one per draw. */
function randomSource(...values: number[]) {
  return vi.spyOn(crypto, 'getRandomValues').mockImplementation(<T extends ArrayBufferView>(array: T): T => {
    (array as unknown as Uint32Array).set([values.shift() ?? 0]);
    return array;
  });
}

describe('downloadWithFallback', () => {
  it.each([
    ['a record', { 'User-Agent': 'ua', Accept: '*/*' }],
    [
      'a map',
      new Map([
        ['User-Agent', 'ua'],
        ['Accept', '*/*'],
      ]),
    ],
  ])('sends the download arguments with headers from %s', async (_, headers) => {
    const { downloads } = downloadHost({});
    await downloadWithFallback('https://a.test/p.zip', '/cache/p.zip', { headers, body: '' });
    const [args] = downloads();
    expect(args).toEqual({
      id: expect.any(Number),
      url: 'https://a.test/p.zip',
      filePath: '/cache/p.zip',
      onProgress: { __channel: expect.any(Number) },
      headers: { 'User-Agent': 'ua', Accept: '*/*' },
      body: '',
    });
    expect(Number.isInteger(args?.id) && args!.id >= 0 && args!.id <= 0xffffffff).toBe(true);
  });

  it('draws the id from the cryptographic source and sends empty headers when none are given', async () => {
    const random = randomSource(4000000000);
    const { downloads } = downloadHost({});
    await downloadWithFallback('https://a.test/p.zip', '/cache/p.zip', {});
    expect(random).toHaveBeenCalledWith(expect.any(Uint32Array));
    expect(downloads()[0]).toMatchObject({ id: 4000000000, headers: {} });
    expect(downloads()[0]).not.toHaveProperty('noProxy');
    expect(downloads()[0]).not.toHaveProperty('resume');
  });

  it('asks every attempt, the one without proxy too, to continue the partial file when told to', async () => {
    const { downloads } = downloadHost({ outcome: proxySendFailure('https://a.test/p.zip') }, {});
    await downloadWithFallback('https://a.test/p.zip', '/f', { resume: true });
    expect(downloads()).toEqual([
      expect.objectContaining({ resume: true }),
      expect.objectContaining({ resume: true, noProxy: true }),
    ]);
  });

  it('passes every progress message to the handler in order', async () => {
    const received: object[] = [];
    downloadHost({ messages: [message(10), message(20), message(30)] });
    await downloadWithFallback('https://a.test/p.zip', '/f', { progressHandler: (m) => received.push(m) });
    expect(received).toEqual([message(10), message(20), message(30)]);
  });

  it('after a send failure repeats once without proxy, with a new id and channel, to the same handler', async () => {
    randomSource(7, 8);
    const received: object[] = [];
    const { downloads } = downloadHost(
      { messages: [message(10)], outcome: proxySendFailure('https://a.test/p.zip') },
      { messages: [message(20), message(30)] },
    );
    await downloadWithFallback('https://a.test/p.zip', '/f', {
      progressHandler: (m) => received.push(m),
      headers: { A: '1' },
    });
    const [first, second] = downloads();
    expect(first).toMatchObject({ id: 7, headers: { A: '1' } });
    expect(first).not.toHaveProperty('noProxy');
    expect(second).toMatchObject({
      id: 8,
      noProxy: true,
      headers: { A: '1' },
      url: 'https://a.test/p.zip',
      filePath: '/f',
    });
    expect(second?.onProgress.__channel).not.toBe(first?.onProgress.__channel);
    expect(received).toEqual([message(10), message(20), message(30)]);
    // A late message of the abandoned attempt must not reach the progress bar.
    deliver(first!.onProgress.__channel, message(99));
    deliver(second!.onProgress.__channel, message(99));
    expect(received).toHaveLength(3);
  });

  it.each([
    ['a full disk', 'No space left on device (os error 28)', {}],
    ['a status error', 'request failed with status code 502: bad gateway', {}],
    ['a send failure without a proxy', sendFailure('https://a.test/p.zip'), {}],
    ['a send failure with noProxy true', proxySendFailure('https://a.test/p.zip'), { noProxy: true }],
    ['a send failure with noProxy false', proxySendFailure('https://a.test/p.zip'), { noProxy: false }],
  ])('does not repeat %s', async (_, error, options) => {
    const { downloads } = downloadHost({ outcome: error }, {});
    await expect(downloadWithFallback('https://a.test/p.zip', '/f', options)).rejects.toBe(error);
    expect(downloads()).toHaveLength(1);
  });

  it('rejects with the error of the repeated attempt', async () => {
    const { downloads } = downloadHost(
      { outcome: proxySendFailure('first') },
      { outcome: 'No such file or directory (os error 2)' },
      {},
    );
    await expect(downloadWithFallback('https://a.test/p.zip', '/f', {})).rejects.toBe(
      'No such file or directory (os error 2)',
    );
    expect(downloads()).toHaveLength(2);
  });

  it('waits for the native command before resolving', async () => {
    const answer = deferred<null>();
    installFakeHost(() => answer.promise);
    let done = false;
    const download = downloadWithFallback('https://a.test/p.zip', '/f', {}).then(() => (done = true));
    await settle();
    expect(done).toBe(false);
    answer.resolve(null);
    await download;
    expect(done).toBe(true);
  });
});

describe('getSystemProxy', () => {
  it.each([['http://127.0.0.1:3128'], [null]])('answers with the system proxy %s', async (proxy) => {
    const host = installFakeHost(() => proxy);
    expect(await getSystemProxy()).toBe(proxy);
    expect(host.calls).toEqual([{ cmd: 'get_system_proxy' }]);
  });

  it('warns and answers with nothing when the command fails', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    installFakeHost(() => {
      throw 'no proxy settings';
    });
    expect(await getSystemProxy()).toBeNull();
    expect(warn).toHaveBeenCalledWith('get_system_proxy', 'no proxy settings');
  });
});

describe('testSystemProxy', () => {
  let log: ReturnType<typeof vi.spyOn>;
  let warn: ReturnType<typeof vi.spyOn>;
  beforeEach(() => {
    log = vi.spyOn(console, 'log').mockImplementation(() => {});
    warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
  });

  /** A host answering get_system_proxy with proxy and http.fetch with fetchAnswer (a text rejects). */
  function proxyHost(proxy: unknown, fetchAnswer: unknown = hostResponse()) {
    return installFakeHost((cmd) => {
      if (cmd === 'get_system_proxy') return proxy;
      if (typeof fetchAnswer === 'string') throw fetchAnswer;
      return fetchAnswer;
    });
  }

  it.each([[null], ['']])('with system proxy %j only logs it and sends nothing', async (proxy) => {
    const host = proxyHost(proxy);
    await testSystemProxy();
    expect(log.mock.calls).toEqual([['system proxy', proxy]]);
    expect(host.callsTo('http.fetch')).toEqual([]);
    expect(warn).not.toHaveBeenCalled();
  });

  it('probes the first configured update server through the system proxy and logs the status', async () => {
    const host = proxyHost('http://127.0.0.1:3128', hostResponse(403));
    const url = `${settings.updateServers[0]}/latest-mac.yml`;
    await testSystemProxy();
    // The system is asked about the address the probe goes to.
    expect(host.callsTo('get_system_proxy').map((call) => call.args)).toEqual([{ url }]);
    expect(host.callsTo('http.fetch').map((call) => call.args)).toEqual([
      expect.objectContaining({
        method: 'HEAD',
        url,
        headers: [['User-Agent', navigator.userAgent]],
        proxy: { all: { url: 'http://127.0.0.1:3128' } },
        timeout: 10_000,
      }),
    ]);
    expect(log.mock.calls).toEqual([
      ['system proxy', 'http://127.0.0.1:3128'],
      ['proxy test end, url', url, 'response code', 403],
    ]);
    expect(warn).not.toHaveBeenCalled();
  });

  it('logs a failed probe as a warning without retrying it', async () => {
    const error = sendFailure(`${settings.updateServers[0]}/latest-mac.yml`);
    const host = proxyHost('http://127.0.0.1:3128', error);
    await expect(testSystemProxy()).resolves.toBeUndefined();
    expect(host.callsTo('http.fetch')).toHaveLength(1);
    expect(warn.mock.calls).toEqual([['proxy test error', error]]);
  });

  it('treats a failing proxy query as no proxy', async () => {
    const host = installFakeHost(() => {
      throw 'broken';
    });
    await expect(testSystemProxy()).resolves.toBeUndefined();
    expect(warn.mock.calls).toEqual([['get_system_proxy', 'broken']]);
    expect(log.mock.calls).toEqual([['system proxy', null]]);
    expect(host.callsTo('http.fetch')).toEqual([]);
  });
});
