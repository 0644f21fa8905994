import { afterEach, describe, expect, it } from 'vitest';
import { type Deferred, deferred, installFakeHost, installRelay, removeFakeHost } from './fakeHost';
import { hostFetch, type HostFetchArgs } from './http';

afterEach(removeFakeHost);

// Bytes that any text decoding on the way would change.
const binary = Uint8Array.from([0x00, 0xff, 0x80, 0x0a, 0xc3, 0x28]);
const binaryBase64 = btoa(String.fromCharCode(...binary));

function answer(overrides: Record<string, unknown> = {}) {
  return {
    status: 200,
    statusText: 'OK',
    url: 'http://127.0.0.1:8080/final',
    headers: [['content-type', 'application/octet-stream']],
    bodyBase64: binaryBase64,
    ...overrides,
  };
}

async function sentArgs(...call: Parameters<typeof hostFetch>): Promise<HostFetchArgs> {
  const host = installFakeHost(() => answer());
  await hostFetch(...call);
  return host.callsTo('http.fetch')[0]?.args as HostFetchArgs;
}

describe('hostFetch request', () => {
  it.each([
    [
      'Headers',
      new Headers([
        ['X-B', '2'],
        ['x-a', '1'],
      ]),
      [
        ['x-a', '1'],
        ['x-b', '2'],
      ],
    ],
    [
      'an array, duplicates kept',
      [
        ['X-B', '2'],
        ['Accept', 'a'],
        ['Accept', 'b'],
      ],
      [
        ['X-B', '2'],
        ['Accept', 'a'],
        ['Accept', 'b'],
      ],
    ],
    [
      'a record',
      { 'X-B': '2', 'X-A': '1' },
      [
        ['X-B', '2'],
        ['X-A', '1'],
      ],
    ],
    ['nothing', undefined, []],
  ] as [string, HeadersInit | undefined, [string, string][]][])(
    'sends headers from %s in order',
    async (_, headers, expected) => {
      expect((await sentArgs('http://127.0.0.1:8080/', { headers })).headers).toEqual(expected);
    },
  );

  it('defaults to GET with no body and no proxy', async () => {
    expect(await sentArgs(new URL('http://127.0.0.1:8080/a?b=c'))).toMatchObject({
      method: 'GET',
      url: 'http://127.0.0.1:8080/a?b=c',
      headers: [],
      body: null,
      proxy: null,
    });
  });

  it('passes method, string body and proxy', async () => {
    const proxy = { all: { url: 'http://127.0.0.1:3128', noProxy: 'localhost' } };
    expect(await sentArgs('http://127.0.0.1:8080/', { method: 'post', body: '{"a":1}', proxy })).toMatchObject({
      method: 'POST',
      body: '{"a":1}',
      proxy,
    });
  });

  it('sends a time limit only when the caller gives one', async () => {
    expect(await sentArgs('http://127.0.0.1:8080/', { timeout: 2500 })).toMatchObject({ timeout: 2500 });
    expect(await sentArgs('http://127.0.0.1:8080/')).not.toHaveProperty('timeout');
  });

  it.each([
    [
      'a text body without a type is declared as plain UTF-8 text',
      { method: 'POST', body: '{"a":1}' },
      [['Content-Type', 'text/plain;charset=UTF-8']],
    ],
    ['so is an empty one', { method: 'POST', body: '' }, [['Content-Type', 'text/plain;charset=UTF-8']]],
    [
      'a type the caller names is kept, whatever its case',
      { method: 'POST', body: 'a=1', headers: { 'X-A': '1', 'content-TYPE': 'application/x-www-form-urlencoded' } },
      [
        ['X-A', '1'],
        ['content-TYPE', 'application/x-www-form-urlencoded'],
      ],
    ],
    ['a request without a body gets none', { method: 'GET', headers: [['Accept', '*/*']] }, [['Accept', '*/*']]],
  ] as [string, RequestInit, [string, string][]][])('content type: %s', async (_case, init, expected) => {
    expect((await sentArgs('http://127.0.0.1:8080/', init)).headers).toEqual(expected);
  });

  it('gives each request its own id', async () => {
    const first = await sentArgs('http://127.0.0.1:8080/');
    const second = await sentArgs('http://127.0.0.1:8080/');
    expect(first.requestId).not.toBe(second.requestId);
  });

  it('refuses bodies other than strings without calling the host', async () => {
    const host = installFakeHost(() => answer());
    await expect(hostFetch('http://127.0.0.1:8080/', { method: 'POST', body: new Blob(['x']) })).rejects.toThrow(
      'only string bodies',
    );
    expect(host.calls).toEqual([]);
  });
});

describe('hostFetch response', () => {
  it('carries status, text, headers, final url and the exact bytes', async () => {
    installFakeHost(() =>
      answer({
        status: 404,
        statusText: 'Not Found',
        headers: [
          ['content-type', 'application/octet-stream'],
          ['set-cookie', 'a=1'],
          ['set-cookie', 'b=2'],
        ],
      }),
    );
    const response = await hostFetch('http://127.0.0.1:8080/start');
    expect(response.status).toBe(404);
    expect(response.ok).toBe(false);
    expect(response.statusText).toBe('Not Found');
    expect(response.url).toBe('http://127.0.0.1:8080/final');
    expect(response.headers.get('content-type')).toBe('application/octet-stream');
    expect(response.headers.getSetCookie()).toEqual(['a=1', 'b=2']);
    expect(new Uint8Array(await response.arrayBuffer())).toEqual(binary);
  });

  it.each([
    ['HEAD', 200],
    ['GET', 204],
    ['GET', 205],
    ['GET', 304],
    ['GET', 101],
  ])('has no body for %s answered %i', async (method, status) => {
    installFakeHost(() => answer({ status }));
    const response = await hostFetch('http://127.0.0.1:8080/', { method });
    expect(response.status).toBe(status);
    expect(response.body).toBeNull();
  });

  it('has an empty, not missing, body when the host sent no bytes', async () => {
    installFakeHost(() => answer({ bodyBase64: '' }));
    const response = await hostFetch('http://127.0.0.1:8080/');
    expect(response.body).not.toBeNull();
    expect(await response.text()).toBe('');
  });

  const head = (length: string) => [['Content-Length', length]];
  it.each([
    ['a piece missing', { bodyBytes: 9 }, 'the body arrived incomplete, 6 of 9 bytes'],
    ['a piece the answer does not count', { bodyBytes: 3 }, 'the body arrived incomplete, 6 of 3 bytes'],
    ['a piece that is not Base64', { bodyBase64: 'AP+A!A==', bodyBytes: 6 }, 'a piece of the body is not Base64'],
    ['a piece without its padding', { bodyBase64: 'AP8', bodyBytes: 2 }, 'a piece of the body is not Base64'],
    ['a piece with a space in it', { bodyBase64: 'AP+A DA==', bodyBytes: 6 }, 'a piece of the body is not Base64'],
    [
      'fewer bytes than its Content-Length',
      { headers: head('12') },
      'the body is 6 bytes, but its Content-Length is 12',
    ],
    ['more bytes than its Content-Length', { headers: head('3') }, 'the body is 6 bytes, but its Content-Length is 3'],
  ])('rejects a body that is not whole: %s', async (_case, overrides, reason) => {
    installFakeHost(() => answer(overrides));
    await expect(hostFetch('http://127.0.0.1:8080/start')).rejects.toThrow(
      `fetch http://127.0.0.1:8080/final: ${reason}`,
    );
  });

  it('rejects a body whose last piece comes after the answer', async () => {
    installRelay(async (text) => {
      const { onBody } = (JSON.parse(text) as { args: HostFetchArgs }).args;
      const channel = (onBody as unknown as { __channel: number }).__channel;
      const send = (piece: string) => window.__shellBridge.deliver(JSON.stringify([[channel, JSON.stringify(piece)]]));
      send(btoa('abc'));
      setTimeout(() => send(btoa('def')), 0);
      return JSON.stringify({ ...answer(), bodyBase64: undefined, bodyBytes: 6 });
    });
    await expect(hostFetch('http://127.0.0.1:8080/')).rejects.toThrow('the body arrived incomplete, 3 of 6 bytes');
  });

  it.each([
    ['its Content-Length', 'GET', [['Content-Length', '6']]],
    [
      'a Content-Length under a transfer coding, which does not count',
      'GET',
      [
        ['Content-Length', '60'],
        ['Transfer-Encoding', 'chunked'],
      ],
    ],
    ['a Content-Length in answer to HEAD, with no body', 'HEAD', [['Content-Length', '60']]],
  ])('takes a body of %s', async (_case, method, headers) => {
    installFakeHost(() => answer({ headers, ...(method === 'HEAD' ? { bodyBase64: '' } : {}) }));
    const response = await hostFetch('http://127.0.0.1:8080/', { method });
    expect(response.status).toBe(200);
  });

  it('rejects with the host error text as a string', async () => {
    const text = 'error sending request for url (http://127.0.0.1:9/): connection refused';
    installFakeHost(() => {
      throw text;
    });
    const error: unknown = await hostFetch('http://127.0.0.1:9/').catch((e: unknown) => e);
    expect(error).toBe(text);
    expect(String(error).includes('sending request for url')).toBe(true);
  });
});

describe('hostFetch abort', () => {
  function hangingHost() {
    const pending: Deferred<unknown>[] = [];
    const host = installFakeHost((cmd) => {
      if (cmd !== 'http.fetch') return null;
      const reply = deferred<unknown>();
      pending.push(reply);
      return reply.promise;
    });
    return { host, pending };
  }

  it('cancels the native request and rejects with an AbortError', async () => {
    const { host, pending } = hangingHost();
    const controller = new AbortController();
    const response = hostFetch('http://127.0.0.1:8080/slow', { signal: controller.signal });
    controller.abort();
    await expect(response).rejects.toMatchObject({ name: 'AbortError' });
    const { requestId } = host.callsTo('http.fetch')[0]?.args as HostFetchArgs;
    expect(host.callsTo('http.fetch_cancel')).toEqual([{ cmd: 'http.fetch_cancel', args: { requestId } }]);
    // The native side answering the cancelled call afterwards changes nothing.
    pending[0]?.reject('request cancelled');
  });

  it('does not reach the host when already aborted', async () => {
    const { host } = hangingHost();
    await expect(
      hostFetch('http://127.0.0.1:8080/', { signal: AbortSignal.abort(new Error('gave up')) }),
    ).rejects.toThrow('gave up');
    expect(host.calls).toEqual([]);
  });

  it('does not cancel a request that already finished', async () => {
    const host = installFakeHost(() => answer());
    const controller = new AbortController();
    const response = await hostFetch('http://127.0.0.1:8080/', { signal: controller.signal });
    controller.abort();
    expect(response.status).toBe(200);
    expect(host.callsTo('http.fetch_cancel')).toEqual([]);
  });
});
