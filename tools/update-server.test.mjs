// Run with: node --test tools/update-server.test.mjs
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdir, mkdtemp, readdir, readFile, rm, stat, utimes, writeFile } from 'node:fs/promises';
import { request as httpRequest } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import {
  DEFAULT_BASE_PATH,
  LAUNCH_REPORT_VARIABLE,
  makeRelease,
  normaliseBasePath,
  packageName,
  parseArgs,
  parseLaunchReport,
  startUpdateServer,
} from './update-server.mjs';

const execFileAsync = promisify(execFile);
const script = fileURLToPath(new URL('./update-server.mjs', import.meta.url));
// A safety bound for tests that wait on a server or a child process.
const bound = { timeout: 60_000 };

function parseManifest(text) {
  return Object.fromEntries(
    text
      .trim()
      .split('\n')
      .map((line) => {
        const match = /^(\w+): '([^']*)'$/.exec(line);
        assert.ok(match, `manifest line ${JSON.stringify(line)}`);
        return [match[1], match[2]];
      }),
  );
}

async function zipEntries(zipPath) {
  const { stdout } = await execFileAsync('7z', ['l', '-slt', zipPath]);
  return [...stdout.matchAll(/^Path = (.*)$/gm)].map((match) => match[1]).filter((path) => path !== zipPath);
}

/**
 * One request over its own connection. node:http hands over every byte that
 * arrived even when the connection breaks mid-body, so a cut body can be
 * measured; `complete` tells whether the whole declared body came.
 */
function receive(url, { method = 'GET', headers = {} } = {}) {
  return new Promise((resolveAnswer, rejectAnswer) => {
    const request = httpRequest(url, { method, headers, agent: false }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      // A broken body shows in `complete`; the error itself says no more.
      response.on('error', () => {});
      response.on('close', () =>
        resolveAnswer({
          status: response.statusCode,
          headers: response.headers,
          body: Buffer.concat(chunks),
          complete: response.complete,
        }),
      );
    });
    request.on('error', rejectAnswer);
    request.end();
  });
}

/** Bytes that differ from their neighbours and do not repeat at any power of two, so a misplaced slice shows. */
function patternBytes(length) {
  const bytes = Buffer.alloc(length);
  for (let i = 0; i < length; i += 1) bytes[i] = i % 251;
  return bytes;
}

/**
 * Runs the command line until stop(); resolves once it prints its URL.
 * stop() ends it with SIGTERM and resolves with its exit code once all it
 * printed has been read, so that output() is then complete.
 */
async function spawnServer(args) {
  const child = spawn(process.execPath, [script, ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  let output = '';
  child.stdout.on('data', (chunk) => (output += chunk));
  const closed = new Promise((resolveClose) => child.once('close', (code) => resolveClose(code)));
  const url = await new Promise((resolveUrl, rejectUrl) => {
    const look = () => {
      const match = /listening on (\S+)/.exec(output);
      if (match) resolveUrl(match[1]);
    };
    child.stdout.on('data', look);
    closed.then((code) => rejectUrl(new Error(`server exited with ${code} before listening: ${output}`)));
  });
  return {
    url,
    output: () => output,
    stop: () => {
      child.kill('SIGTERM');
      return closed;
    },
  };
}

describe('a served release', bound, () => {
  let root;
  let running;
  let release;
  before(async () => {
    root = await mkdtemp(join(tmpdir(), 'update-server-test-'));
    release = await makeRelease(root, '2.10.0');
    await mkdir(join(root, 'folder'));
    await writeFile(join(tmpdir(), 'update-server-outside.txt'), 'secret');
    running = await startUpdateServer({ root, port: 0 });
  });
  after(async () => {
    await running?.close();
    await rm(root, { recursive: true, force: true });
    await rm(join(tmpdir(), 'update-server-outside.txt'), { force: true });
  });

  it('listens on 127.0.0.1 under the default base path', () => {
    assert.match(running.url, new RegExp(`^http://127\\.0\\.0\\.1:\\d+${DEFAULT_BASE_PATH}$`));
  });

  it('serves a manifest whose version stays text and whose path and digest name the package', async () => {
    const response = await fetch(`${running.url}/latest-mac.yml`);
    assert.equal(response.status, 200);
    const manifest = parseManifest(await response.text());
    assert.deepEqual(manifest, { version: '2.10.0', path: 'Brindle-Tune-Forge-2.10.0.zip', sha512: release.sha512 });
    const zip = await readFile(join(root, manifest.path));
    assert.equal(createHash('sha512').update(zip).digest('base64'), manifest.sha512);
  });

  it('serves the package whole, with its length, holding the bundle at the top level', async () => {
    const response = await fetch(`${running.url}/${release.path}`);
    assert.equal(response.status, 200);
    assert.equal(response.headers.get('content-type'), 'application/zip');
    const body = Buffer.from(await response.arrayBuffer());
    assert.equal(Number(response.headers.get('content-length')), body.length);
    assert.equal(createHash('sha512').update(body).digest('base64'), release.sha512);
    const entries = await zipEntries(join(root, release.path));
    assert.ok(entries.includes('Brindle Tune Forge.app/Contents/MacOS/Brindle Tune Forge'), entries.join('\n'));
    assert.ok(entries.every((entry) => entry.startsWith('Brindle Tune Forge.app')), entries.join('\n'));
  });

  it('answers HEAD with the length and no body', async () => {
    const response = await fetch(`${running.url}/${release.path}`, { method: 'HEAD' });
    assert.equal(response.status, 200);
    assert.equal(Number(response.headers.get('content-length')), (await stat(join(root, release.path))).size);
    assert.equal((await response.arrayBuffer()).byteLength, 0);
  });

  for (const [what, path] of [
    ['a missing file', `${DEFAULT_BASE_PATH}/missing.zip`],
    ['a folder', `${DEFAULT_BASE_PATH}/folder`],
    ['the base path itself', `${DEFAULT_BASE_PATH}/`],
    ['a path outside the base path', '/latest-mac.yml'],
    ['a base path look-alike', `${DEFAULT_BASE_PATH}x/latest-mac.yml`],
    ['a climb out of the folder', `${DEFAULT_BASE_PATH}/../update-server-outside.txt`],
    ['an encoded climb', `${DEFAULT_BASE_PATH}/%2e%2e%2fupdate-server-outside.txt`],
    ['an encoded backslash climb', `${DEFAULT_BASE_PATH}/..%5cupdate-server-outside.txt`],
    ['a broken escape', `${DEFAULT_BASE_PATH}/%zz`],
  ]) {
    it(`answers 404 for ${what}`, async () => {
      // A raw request, so that the client does not tidy the path first.
      const { port } = running.server.address();
      const { stdout } = await execFileAsync('curl', ['-s', '--path-as-is', '-o', '/dev/null', '-w', '%{http_code}', `http://127.0.0.1:${port}${path}`]);
      assert.equal(stdout, '404');
    });
  }

  it('holds a file back until beforeFile settles, and only files that exist', async () => {
    let release;
    const held = [];
    const gated = await startUpdateServer({
      root,
      port: 0,
      beforeFile: (filePath) => {
        held.push(filePath);
        return new Promise((resolveHold) => (release = resolveHold));
      },
    });
    try {
      assert.equal((await fetch(`${gated.url}/missing.zip`)).status, 404);
      assert.deepEqual(held, []);
      let answered = false;
      const response = fetch(`${gated.url}/${packageName('2.10.0')}`).then((answer) => {
        answered = true;
        return answer;
      });
      while (held.length === 0) await new Promise((resolveTick) => setTimeout(resolveTick, 10));
      await new Promise((resolveTick) => setTimeout(resolveTick, 100));
      assert.equal(answered, false);
      assert.deepEqual(held, [join(root, packageName('2.10.0'))]);
      release();
      assert.equal((await response).status, 200);
    } finally {
      await gated.close();
    }
  });

  it('refuses methods other than GET and HEAD', async () => {
    const response = await fetch(`${running.url}/latest-mac.yml`, { method: 'POST', body: 'x' });
    assert.equal(response.status, 405);
    assert.equal(response.headers.get('allow'), 'GET, HEAD');
  });
});

describe('byte ranges', bound, () => {
  // 100 distinct bytes: every slice of it is told apart from every other.
  const data = patternBytes(100);
  let root;
  let running;
  let dataUrl;
  before(async () => {
    root = await mkdtemp(join(tmpdir(), 'update-server-test-'));
    await writeFile(join(root, 'data.bin'), data);
    await writeFile(join(root, 'empty.bin'), '');
    running = await startUpdateServer({ root, port: 0 });
    dataUrl = `${running.url}/data.bin`;
  });
  after(async () => {
    await running?.close();
    await rm(root, { recursive: true, force: true });
  });

  it('marks a found file with byte ranges, a strong tag of its size and time, and its time', async () => {
    const answer = await receive(dataUrl);
    const info = await stat(join(root, 'data.bin'));
    assert.equal(answer.headers['accept-ranges'], 'bytes');
    assert.match(answer.headers.etag, /^"[0-9a-f]+-[0-9a-f]+"$/);
    assert.ok(answer.headers.etag.startsWith('"64-'), answer.headers.etag);
    assert.equal(answer.headers['last-modified'], info.mtime.toUTCString());
    assert.equal(new Date(answer.headers['last-modified']).getTime(), Math.floor(info.mtimeMs / 1000) * 1000);
  });

  const whole = { status: 200, contentRange: undefined, body: data };
  for (const [what, range, expected] of [
    ['from a byte to the end', 'bytes=10-', { status: 206, contentRange: 'bytes 10-99/100', body: data.subarray(10) }],
    ['a closed range', 'bytes=10-19', { status: 206, contentRange: 'bytes 10-19/100', body: data.subarray(10, 20) }],
    ['the first byte alone', 'bytes=0-0', { status: 206, contentRange: 'bytes 0-0/100', body: data.subarray(0, 1) }],
    ['the last byte alone', 'bytes=99-99', { status: 206, contentRange: 'bytes 99-99/100', body: data.subarray(99) }],
    ['a range running past the end', 'bytes=90-500', { status: 206, contentRange: 'bytes 90-99/100', body: data.subarray(90) }],
    ['the last bytes', 'bytes=-5', { status: 206, contentRange: 'bytes 95-99/100', body: data.subarray(95) }],
    ['more last bytes than there are', 'bytes=-500', { status: 206, contentRange: 'bytes 0-99/100', body: data }],
    ['a unit written in capitals', 'BYTES=98-', { status: 206, contentRange: 'bytes 98-99/100', body: data.subarray(98) }],
    ['a range starting at the end', 'bytes=100-', { status: 416, contentRange: 'bytes */100' }],
    ['a range starting far past the end', 'bytes=100000-100010', { status: 416, contentRange: 'bytes */100' }],
    ['no last bytes', 'bytes=-0', { status: 416, contentRange: 'bytes */100' }],
    ['two ranges', 'bytes=0-1,5-6', whole],
    ['a range that ends before it starts', 'bytes=20-10', whole],
    ['a range without numbers', 'bytes=-', whole],
    ['garbage', 'bytes=abc', whole],
    ['another unit', 'items=0-5', whole],
  ]) {
    it(`answers ${what} (${range}) with ${expected.status}, and HEAD alike without a body`, async () => {
      const answer = await receive(dataUrl, { headers: { range } });
      assert.equal(answer.status, expected.status);
      assert.equal(answer.headers['content-range'], expected.contentRange);
      assert.equal(answer.headers['accept-ranges'], 'bytes');
      assert.match(answer.headers.etag, /^"[0-9a-f]+-[0-9a-f]+"$/);
      assert.equal(Number(answer.headers['content-length']), answer.body.length);
      assert.equal(answer.complete, true);
      if (expected.body !== undefined) assert.deepEqual(answer.body, expected.body);
      const head = await receive(dataUrl, { method: 'HEAD', headers: { range } });
      assert.equal(head.status, expected.status);
      assert.equal(head.body.length, 0);
      for (const name of ['content-range', 'content-length', 'content-type', 'accept-ranges', 'etag', 'last-modified']) {
        assert.equal(head.headers[name], answer.headers[name], name);
      }
    });
  }

  it('has no range of an empty file to give, but gives the file', async () => {
    for (const [headers, status, contentRange] of [
      [{ range: 'bytes=0-' }, 416, 'bytes */0'],
      [{ range: 'bytes=-5' }, 416, 'bytes */0'],
      [{}, 200, undefined],
    ]) {
      const answer = await receive(`${running.url}/empty.bin`, { headers });
      assert.equal(answer.status, status, headers.range);
      assert.equal(answer.headers['content-range'], contentRange, headers.range);
      assert.equal(answer.complete, true);
      if (status === 200) assert.deepEqual([answer.headers['content-length'], answer.body.length], ['0', 0]);
    }
  });

  it('serves the range only while If-Range names the current file', async () => {
    const { headers } = await receive(dataUrl);
    for (const [ifRange, status] of [
      [headers.etag, 206],
      [headers['last-modified'], 206],
      [`W/${headers.etag}`, 200],
      ['"64-0"', 200],
      [new Date(Date.parse(headers['last-modified']) - 1000).toUTCString(), 200],
    ]) {
      const answer = await receive(dataUrl, { headers: { range: 'bytes=40-', 'if-range': ifRange } });
      assert.equal(answer.status, status, ifRange);
      assert.deepEqual(answer.body, status === 206 ? data.subarray(40) : data, ifRange);
      assert.equal(answer.headers['content-range'], status === 206 ? 'bytes 40-99/100' : undefined, ifRange);
    }
  });

  it('sends the whole new file when it changed since the If-Range tag, even at the same size', async () => {
    const path = join(root, 'changing.bin');
    await writeFile(path, Buffer.alloc(100, 'a'));
    const url = `${running.url}/changing.bin`;
    const before = await receive(url);
    const { mtime } = await stat(path);
    await writeFile(path, Buffer.alloc(100, 'b'));
    // The file system clock may not have moved since the first write; the
    // rewrite must carry a time of its own for the tag to tell them apart.
    await utimes(path, mtime, new Date(mtime.getTime() + 10_000));
    for (const validator of [before.headers.etag, before.headers['last-modified']]) {
      const answer = await receive(url, { headers: { range: 'bytes=50-', 'if-range': validator } });
      assert.equal(answer.status, 200, validator);
      assert.deepEqual(answer.body, Buffer.alloc(100, 'b'));
      assert.notEqual(answer.headers.etag, before.headers.etag);
    }
    const { headers } = await receive(url);
    const rest = await receive(url, { headers: { range: 'bytes=50-', 'if-range': headers.etag } });
    assert.equal(rest.status, 206);
    assert.deepEqual(rest.body, Buffer.alloc(50, 'b'));
  });

  it('sends the whole file whatever the Range when ranges are off', async () => {
    const plain = await startUpdateServer({ root, port: 0, ranges: false });
    try {
      for (const headers of [{ range: 'bytes=10-' }, { range: 'bytes=100-' }, { range: 'bytes=-5', 'if-range': '"x"' }]) {
        const answer = await receive(`${plain.url}/data.bin`, { headers });
        assert.equal(answer.status, 200);
        assert.deepEqual(answer.body, data);
        assert.equal(answer.headers['content-range'], undefined);
        assert.equal(answer.headers['accept-ranges'], undefined);
        assert.match(answer.headers.etag, /^"[0-9a-f]+-[0-9a-f]+"$/);
      }
    } finally {
      await plain.close();
    }
  });

  it('decides ranges for each request when given a function', async () => {
    const asked = [];
    const switching = await startUpdateServer({
      root,
      port: 0,
      ranges: (filePath, request) => {
        asked.push([filePath, request.headers.range]);
        return request.headers['x-ranges'] === 'yes';
      },
    });
    try {
      const honoured = await receive(`${switching.url}/data.bin`, { headers: { range: 'bytes=10-', 'x-ranges': 'yes' } });
      const ignored = await receive(`${switching.url}/data.bin`, { headers: { range: 'bytes=10-' } });
      assert.deepEqual([honoured.status, honoured.body], [206, data.subarray(10)]);
      assert.deepEqual([ignored.status, ignored.body, ignored.headers['accept-ranges']], [200, data, undefined]);
      assert.deepEqual(asked, [
        [join(root, 'data.bin'), 'bytes=10-'],
        [join(root, 'data.bin'), 'bytes=10-'],
      ]);
    } finally {
      await switching.close();
    }
  });

  describe('a cut body', () => {
    // Larger than the socket buffers on loopback, so that bytes still queued
    // in the server when it drops the connection would be missing.
    const size = 6 << 20;
    const big = patternBytes(size);
    let cutting;
    let cutAt;
    const calls = [];
    before(async () => {
      await writeFile(join(root, 'big.bin'), big);
      cutting = await startUpdateServer({
        root,
        port: 0,
        cutBody: (filePath, request) => {
          calls.push([filePath, request.headers.range ?? null]);
          return cutAt;
        },
      });
    });
    after(() => cutting?.close());

    const cut = 5 * (1 << 20) + 7;
    for (const [what, at, range, first, status] of [
      ['a whole file', cut, undefined, 0, 200],
      ['a range starting below the cut', cut, `bytes=${(1 << 20) + 3}-`, (1 << 20) + 3, 206],
      ['a range starting at the cut', cut, `bytes=${cut}-`, cut, 206],
      ['a whole file at its first byte', 0, undefined, 0, 200],
    ]) {
      it(`ends ${what} after exactly the bytes before the cut, under headers declaring them all`, async () => {
        cutAt = at;
        calls.length = 0;
        const answer = await receive(`${cutting.url}/big.bin`, { headers: range === undefined ? {} : { range } });
        assert.equal(answer.status, status);
        assert.equal(Number(answer.headers['content-length']), size - first);
        assert.equal(answer.complete, false);
        assert.equal(answer.body.length, at - first);
        assert.ok(answer.body.equals(big.subarray(first, at)), 'the bytes before the cut');
        assert.deepEqual(calls, [[join(root, 'big.bin'), range ?? null]]);
        assert.equal(cutting.requests.at(-1).sent, at - first);
      });
    }

    for (const [what, at, range, first] of [
      ['a range starting past the cut', cut, `bytes=${cut + 1}-`, cut + 1],
      ['a cut at the end of the file', size, undefined, 0],
      ['no cut', undefined, undefined, 0],
    ]) {
      it(`sends ${what} whole`, async () => {
        cutAt = at;
        const answer = await receive(`${cutting.url}/big.bin`, { headers: range === undefined ? {} : { range } });
        assert.equal(answer.complete, true);
        assert.ok(answer.body.equals(big.subarray(first)), 'the whole body');
      });
    }

    it('is not asked for on HEAD', async () => {
      cutAt = 0;
      calls.length = 0;
      const head = await receive(`${cutting.url}/big.bin`, { method: 'HEAD' });
      assert.deepEqual([head.status, head.complete, head.headers['content-length']], [200, true, String(size)]);
      assert.deepEqual(calls, []);
    });
  });

  describe('a stalled body', () => {
    const size = 3 << 20;
    const big = patternBytes(size);
    const at = (1 << 20) + 11;
    let stalling;
    let release;
    const stalls = [];
    before(async () => {
      await writeFile(join(root, 'stalls.bin'), big);
      stalling = await startUpdateServer({
        root,
        port: 0,
        stallBody: () => ({ at, until: new Promise((resolveUntil) => (release = resolveUntil)) }),
        onStall: (entry) => stalls.push({ ...entry }),
      });
    });
    after(() => stalling?.close());

    for (const [what, range, first, status] of [
      ['a whole file', undefined, 0, 200],
      ['a range that starts before the stall', 'bytes=1000-', 1000, 206],
    ]) {
      it(`sends ${what} up to the stall, keeps the connection open, and the rest once let go`, async () => {
        stalls.length = 0;
        let received = 0;
        let reachedStall;
        const atStall = new Promise((resolveAtStall) => (reachedStall = resolveAtStall));
        const answer = new Promise((resolveAnswer, rejectAnswer) => {
          const request = httpRequest(`${stalling.url}/stalls.bin`, { headers: range ? { range } : {}, agent: false }, (response) => {
            const chunks = [];
            response.on('data', (chunk) => {
              chunks.push(chunk);
              received += chunk.length;
              if (received === at - first) reachedStall(response.complete);
            });
            response.on('end', () => resolveAnswer({ status: response.statusCode, body: Buffer.concat(chunks) }));
          });
          request.on('error', rejectAnswer);
          request.end();
        });
        assert.equal(await atStall, false, 'the body is not over at the stall');
        assert.deepEqual(
          stalls.map(({ stalled, sent }) => ({ stalled, sent })),
          [{ stalled: true, sent: size - first }],
        );
        release();
        const { status: answered, body } = await answer;
        assert.equal(answered, status);
        assert.ok(body.equals(big.subarray(first)), 'the whole body, in order');
      });
    }
  });

  it('logs each request in arrival order, with its status once answered', async () => {
    let release;
    let heldNow;
    const held = new Promise((resolveHeld) => (heldNow = resolveHeld));
    const logged = await startUpdateServer({
      root,
      port: 0,
      // Only the first request is held; the rest pass once it is let go.
      beforeFile: () => {
        if (release !== undefined) return Promise.resolve();
        heldNow();
        return new Promise((resolveHold) => (release = resolveHold));
      },
    });
    try {
      const path = `${DEFAULT_BASE_PATH}/data.bin`;
      const first = receive(`${logged.url}/data.bin`, { headers: { range: 'bytes=5-', 'if-range': '"old"' } });
      await held;
      await receive(`${logged.url}/missing.zip`, { method: 'HEAD' });
      const entry = (method, path, range, ifRange, status, sent = null) => ({ method, path, range, ifRange, status, sent, stalled: false });
      assert.deepEqual(logged.requests, [
        entry('GET', path, 'bytes=5-', '"old"', null),
        entry('HEAD', `${DEFAULT_BASE_PATH}/missing.zip`, null, null, 404),
      ]);
      release();
      assert.equal((await first).status, 200);
      const { headers } = await receive(`${logged.url}/data.bin?x=1`);
      await receive(`${logged.url}/data.bin`, { headers: { range: 'bytes=5-', 'if-range': headers.etag } });
      await receive(`${logged.url}/data.bin`, { method: 'POST' });
      assert.deepEqual(logged.requests, [
        entry('GET', path, 'bytes=5-', '"old"', 200, 100),
        entry('HEAD', `${DEFAULT_BASE_PATH}/missing.zip`, null, null, 404),
        entry('GET', `${path}?x=1`, null, null, 200, 100),
        entry('GET', path, 'bytes=5-', headers.etag, 206, 95),
        entry('POST', path, null, null, 405),
      ]);
      assert.deepEqual(
        logged.requests.filter((request) => request.range !== null).map((request) => request.status),
        [200, 206],
      );
    } finally {
      await logged.close();
    }
  });
});

describe('makeRelease', bound, () => {
  for (const version of ['', '../evil', '1/2', "1.0'x", '-1', '1.0\n']) {
    it(`refuses the version ${JSON.stringify(version)} and writes nothing`, async () => {
      const root = await mkdtemp(join(tmpdir(), 'update-server-test-'));
      try {
        await assert.rejects(makeRelease(root, version), /unusable release version/);
        await assert.rejects(stat(join(root, 'latest-mac.yml')));
      } finally {
        await rm(root, { recursive: true, force: true });
      }
    });
  }

  it('rebuilds a release in place without keeping stale archive entries', async () => {
    const root = await mkdtemp(join(tmpdir(), 'update-server-test-'));
    try {
      const first = await makeRelease(root, '1.0.0');
      const zipPath = join(root, packageName('1.0.0'));
      await execFileAsync('7z', ['a', '-tzip', zipPath, join(root, 'latest-mac.yml')]);
      const second = await makeRelease(root, '1.0.0');
      assert.ok(!(await zipEntries(zipPath)).includes('latest-mac.yml'));
      assert.equal(second.sha512, createHash('sha512').update(await readFile(zipPath)).digest('base64'));
      assert.equal(first.path, second.path);
    } finally {
      await rm(root, { recursive: true, force: true });
    }
  });
});

describe('the released product', bound, () => {
  let folder;
  let executable;
  before(async () => {
    folder = await mkdtemp(join(tmpdir(), 'update-server-test-'));
    const release = await makeRelease(join(folder, 'release'), '3.1.4');
    await execFileAsync('7z', ['x', '-y', join(folder, 'release', release.path), `-o${join(folder, 'My Apps')}`]);
    executable = join(folder, 'My Apps', 'Brindle Tune Forge.app', 'Contents', 'MacOS', 'Brindle Tune Forge');
  });
  after(async () => {
    await rm(folder, { recursive: true, force: true });
  });

  function runProduct(env, cwd = folder, command = executable) {
    return execFileAsync(command, [], { cwd, env: { PATH: process.env.PATH, ...env } });
  }

  it('prints its version and language', async () => {
    const { stdout } = await runProduct({ START_LANG: 'fr' });
    assert.equal(stdout, 'Brindle Tune Forge 3.1.4 START_LANG=fr\n');
  });

  it('appends one report line per start, with its absolute path even when started by a relative one', async () => {
    const report = join(folder, 'report.txt');
    await runProduct({ START_LANG: 'de', [LAUNCH_REPORT_VARIABLE]: report });
    await runProduct({ START_LANG: '', [LAUNCH_REPORT_VARIABLE]: report }, join(folder, 'My Apps'), './Brindle Tune Forge.app/Contents/MacOS/Brindle Tune Forge');
    const lines = (await readFile(report, 'utf8')).split('\n');
    assert.equal(lines.pop(), '');
    assert.deepEqual(lines.map(parseLaunchReport), [
      { path: executable, version: '3.1.4', startLang: 'de' },
      { path: executable, version: '3.1.4', startLang: '' },
    ]);
  });

  it('writes no report without the variable', async () => {
    const before = await readdir(folder);
    await runProduct({ START_LANG: 'ja' });
    assert.deepEqual(await readdir(folder), before);
  });

  for (const line of ['', 'path only', '/a\t1.0\tLANG=de', '/a\t1.0\tSTART_LANG=de\textra']) {
    it(`does not read ${JSON.stringify(line)} as a report`, () => {
      assert.equal(parseLaunchReport(line), null);
    });
  }
});

describe('base path and command line', bound, () => {
  for (const [given, expected] of [
    ['/tune-forge-update-mac', '/tune-forge-update-mac'],
    ['tune-forge-update-mac/', '/tune-forge-update-mac'],
    ['/a/b/', '/a/b'],
    ['/', ''],
    ['', ''],
  ]) {
    it(`normalises the base path ${JSON.stringify(given)} to ${JSON.stringify(expected)}`, () => {
      assert.equal(normaliseBasePath(given), expected);
    });
  }

  it('serves under a chosen base path', async () => {
    const root = await mkdtemp(join(tmpdir(), 'update-server-test-'));
    await writeFile(join(root, 'latest-mac.yml'), 'version: 1\n');
    const running = await startUpdateServer({ root, port: 0, basePath: '/other' });
    try {
      assert.match(running.url, /:\d+\/other$/);
      assert.equal((await fetch(`${running.url}/latest-mac.yml`)).status, 200);
      assert.equal((await fetch(running.url.replace('/other', `${DEFAULT_BASE_PATH}/latest-mac.yml`))).status, 404);
    } finally {
      await running.close();
      await rm(root, { recursive: true, force: true });
    }
  });

  for (const [what, argv, message] of [
    ['no root', ['--port', '0'], /--root is required/],
    ['nothing to do', ['--root', '/tmp/x'], /nothing to do/],
    ['a bad port', ['--root', '/tmp/x', '--port', '80a'], /--port must be/],
    ['a port out of range', ['--root', '/tmp/x', '--port', '70000'], /--port must be/],
    ['an unknown option', ['--root', '/tmp/x', '--port', '0', '--verbose'], /unexpected argument --verbose/],
    ['a negative cut', ['--root', '/tmp/x', '--port', '0', '--cut-at', '-1'], /--cut-at must be a whole number/],
    ['a fractional cut', ['--root', '/tmp/x', '--port', '0', '--cut-at', '1.5'], /--cut-at must be a whole number/],
    ['a cut with a unit', ['--root', '/tmp/x', '--port', '0', '--cut-at', '4k'], /--cut-at must be a whole number/],
    ['an empty cut', ['--root', '/tmp/x', '--port', '0', '--cut-at', ''], /--cut-at must be a whole number/],
    ['a cut past safe integers', ['--root', '/tmp/x', '--port', '0', '--cut-at', '9'.repeat(20)], /--cut-at must be/],
    ['a cut without its value', ['--root', '/tmp/x', '--port', '0', '--cut-at'], /unexpected argument --cut-at/],
  ]) {
    it(`rejects a command line with ${what}`, () => {
      assert.throws(() => parseArgs(argv), message);
    });
  }

  it('reads every option', () => {
    assert.deepEqual(
      parseArgs(['--root', 'd', '--port', '8123', '--host', '::1', '--base-path', '/b', '--make-release', '3.0.0', '--cut-at', '4096']),
      {
        root: 'd',
        port: 8123,
        host: '::1',
        basePath: '/b',
        release: '3.0.0',
        cutAt: 4096,
      },
    );
  });

  it('reads a cut at the very first byte as 0, not as no cut', () => {
    assert.equal(parseArgs(['--root', 'd', '--port', '0', '--cut-at', '0']).cutAt, 0);
  });

  it('writes a release and exits when given no port', async () => {
    const root = await mkdtemp(join(tmpdir(), 'update-server-test-'));
    try {
      await execFileAsync(process.execPath, [script, '--root', root, '--make-release', '4.0.1']);
      assert.equal(parseManifest(await readFile(join(root, 'latest-mac.yml'), 'utf8')).path, packageName('4.0.1'));
      await stat(join(root, packageName('4.0.1')));
    } finally {
      await rm(root, { recursive: true, force: true });
    }
  });

  it('prints the listening URL and serves from the command line', async () => {
    const root = await mkdtemp(join(tmpdir(), 'update-server-test-'));
    await writeFile(join(root, 'latest-mac.yml'), 'version: 1\n');
    try {
      const server = await spawnServer(['--root', root, '--port', '0', '--host', '127.0.0.1']);
      try {
        assert.match(server.url, new RegExp(`^http://127\\.0\\.0\\.1:\\d+${DEFAULT_BASE_PATH}$`));
        const response = await fetch(`${server.url}/latest-mac.yml`);
        assert.equal(await response.text(), 'version: 1\n');
      } finally {
        assert.equal(await server.stop(), 0);
      }
    } finally {
      await rm(root, { recursive: true, force: true });
    }
  });

  it('cuts only the first package download with --cut-at and logs each range request', async () => {
    const root = await mkdtemp(join(tmpdir(), 'update-server-test-'));
    const zip = patternBytes(5000);
    await writeFile(join(root, 'latest-mac.yml'), 'version: 1\n');
    await writeFile(join(root, 'package.zip'), zip);
    try {
      const server = await spawnServer(['--root', root, '--port', '0', '--cut-at', '1000']);
      try {
        // The manifest is not a package: it neither is cut nor uses up the cut.
        assert.equal((await receive(`${server.url}/latest-mac.yml`)).complete, true);
        const cut = await receive(`${server.url}/package.zip`);
        assert.deepEqual([cut.status, cut.complete, cut.headers['content-length']], [200, false, '5000']);
        assert.deepEqual(cut.body, zip.subarray(0, 1000));
        const rest = await receive(`${server.url}/package.zip`, {
          headers: { range: 'bytes=1000-', 'if-range': cut.headers.etag },
        });
        assert.deepEqual([rest.status, rest.complete], [206, true]);
        assert.deepEqual(Buffer.concat([cut.body, rest.body]), zip);
        const again = await receive(`${server.url}/package.zip`);
        assert.deepEqual([again.status, again.complete], [200, true]);
        assert.deepEqual(again.body, zip);
      } finally {
        assert.equal(await server.stop(), 0);
      }
      assert.deepEqual(server.output().split('\n').slice(1), ['range request bytes=1000- answered 206', '']);
    } finally {
      await rm(root, { recursive: true, force: true });
    }
  });
});
