// Run with: node --test tools/update-server.test.mjs
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdir, mkdtemp, readdir, readFile, rm, stat, writeFile } from 'node:fs/promises';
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
  ]) {
    it(`rejects a command line with ${what}`, () => {
      assert.throws(() => parseArgs(argv), message);
    });
  }

  it('reads every option', () => {
    assert.deepEqual(parseArgs(['--root', 'd', '--port', '8123', '--host', '::1', '--base-path', '/b', '--make-release', '3.0.0']), {
      root: 'd',
      port: 8123,
      host: '::1',
      basePath: '/b',
      release: '3.0.0',
    });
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
    const child = spawn(process.execPath, [script, '--root', root, '--port', '0', '--host', '127.0.0.1'], {
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    try {
      const url = await new Promise((resolveUrl, rejectUrl) => {
        let output = '';
        child.stdout.on('data', (chunk) => {
          output += chunk;
          const match = /listening on (\S+)/.exec(output);
          if (match) resolveUrl(match[1]);
        });
        child.once('exit', (code) => rejectUrl(new Error(`server exited with ${code} before listening: ${output}`)));
      });
      assert.match(url, new RegExp(`^http://127\\.0\\.0\\.1:\\d+${DEFAULT_BASE_PATH}$`));
      const response = await fetch(`${url}/latest-mac.yml`);
      assert.equal(await response.text(), 'version: 1\n');
    } finally {
      const exited = new Promise((resolveExit) => child.once('exit', resolveExit));
      child.kill('SIGTERM');
      assert.equal(await exited, 0);
      await rm(root, { recursive: true, force: true });
    }
  });
});
