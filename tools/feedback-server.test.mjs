// Run with: node --test tools/feedback-server.test.mjs
import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, it } from 'node:test';
import { decodeBody, parseArgs, REQUESTS_PATH, startFeedbackServer } from './feedback-server.mjs';

// A safety bound for tests that wait on the server.
const bound = { timeout: 30_000 };

describe('feedback server', bound, () => {
  let running;
  before(async () => {
    running = await startFeedbackServer({ port: 0 });
  });
  after(() => running.close());
  beforeEach(() => running.clear());

  it('listens on 127.0.0.1 on a free port when asked for port 0', () => {
    const address = running.server.address();
    assert.equal(address.address, '127.0.0.1');
    assert.notEqual(address.port, 0);
    assert.equal(running.url, `http://127.0.0.1:${address.port}`);
  });

  const form = new URLSearchParams([
    ['userID', 'a b'],
    ['content', 'installer fail\nline'],
  ]);
  const multipart = new FormData();
  multipart.append('event', 'crash');
  multipart.append('file', new Blob(['ünïcode\r\nlog']), 'log.txt');

  const cases = [
    {
      what: 'a URL-encoded failure-log upload',
      path: '/feedback/software/',
      init: { body: form },
      contentType: /^application\/x-www-form-urlencoded/,
      decoded: [
        ['userID', 'a b'],
        ['content', 'installer fail\nline'],
      ],
    },
    {
      what: 'a JSON crash report',
      path: '/feedback/software',
      init: { body: JSON.stringify({ a: '1' }), headers: { 'content-type': 'application/json' } },
      contentType: /^application\/json$/,
      decoded: { a: '1' },
    },
    {
      what: 'a JSON error report sent as plain text',
      path: '/parse/error/',
      init: { body: '{"event":"x"}' },
      contentType: /^text\/plain/,
      decoded: { event: 'x' },
    },
    {
      what: 'a multipart form',
      path: '/feedback/software/',
      init: { body: multipart },
      contentType: /^multipart\/form-data; boundary=/,
      decoded: [
        { name: 'event', value: 'crash' },
        { name: 'file', filename: 'log.txt', value: 'ünïcode\r\nlog' },
      ],
    },
  ];

  for (const { what, path, init, contentType, decoded } of cases) {
    it(`records ${what} at ${path} and answers 200`, async () => {
      const response = await fetch(`${running.url}${path}`, { method: 'POST', ...init });
      assert.equal(response.status, 200);
      assert.equal(running.requests.length, 1);
      const [recorded] = running.requests;
      assert.equal(recorded.method, 'POST');
      assert.equal(recorded.path, path);
      assert.match(recorded.headers['content-type'], contentType);
      const withoutHeaders = Array.isArray(recorded.decoded)
        ? recorded.decoded.map((part) => (Array.isArray(part) ? part : (({ headers, ...rest }) => rest)(part)))
        : recorded.decoded;
      assert.deepEqual(withoutHeaders, decoded);
    });
  }

  it('keeps requests in arrival order and offers them as JSON over HTTP, where DELETE clears them', async () => {
    await fetch(`${running.url}/feedback/software/`, { method: 'POST', body: 'first' });
    await fetch(`${running.url}/anything/else?q=1`, { headers: { 'x-probe': 'yes' } });
    const listed = await (await fetch(`${running.url}${REQUESTS_PATH}`)).json();
    assert.deepEqual(
      listed.map(({ method, path, body }) => ({ method, path, body })),
      [
        { method: 'POST', path: '/feedback/software/', body: 'first' },
        { method: 'GET', path: '/anything/else?q=1', body: '' },
      ],
    );
    assert.equal(listed[1].headers['x-probe'], 'yes');
    // Reading the records is not itself recorded.
    assert.equal(running.requests.length, 2);
    await fetch(`${running.url}${REQUESTS_PATH}`, { method: 'DELETE' });
    assert.deepEqual(running.requests, []);
  });

  it('while holding, takes requests without answering or recording them; releasing ends them', async () => {
    running.hold(true);
    const outcome = fetch(`${running.url}/parse/error/`, { method: 'POST', body: 'report' }).then(
      () => 'answered',
      () => 'ended',
    );
    while (running.held === 0) await new Promise((resolve) => setTimeout(resolve, 10));
    assert.deepEqual(running.requests, []);
    running.hold(false);
    assert.equal(await outcome, 'ended');
    assert.equal(running.held, 0);
    await fetch(`${running.url}/parse/error/`, { method: 'POST', body: 'answered again' });
    assert.deepEqual(running.requests.map(({ body }) => body), ['answered again']);
  });
});

describe('decodeBody', () => {
  const cases = [
    ['unparsable JSON', 'application/json', '{', null],
    ['an unknown type', 'application/octet-stream', '[1]', null],
    ['no content type', undefined, '[1]', null],
    ['JSON with a charset', 'application/json; charset=utf-8', '[1]', [1]],
    ['multipart without a boundary', 'multipart/form-data', 'x', []],
  ];
  for (const [what, type, body, expected] of cases) {
    it(`reads ${what}`, () => assert.deepEqual(decodeBody(type, Buffer.from(body)), expected));
  }
});

describe('parseArgs', () => {
  it('takes a port and a host', () => {
    assert.deepEqual(parseArgs([]), { port: 0, host: '127.0.0.1' });
    assert.deepEqual(parseArgs(['--port', '8123', '--host', '127.0.0.1']), { port: 8123, host: '127.0.0.1' });
  });
  for (const argv of [['--port'], ['--port', 'x'], ['--port', '70000'], ['--verbose']]) {
    it(`refuses ${argv.join(' ')}`, () => assert.throws(() => parseArgs(argv)));
  }
});
