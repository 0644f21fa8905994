// Run with: node --test tools/release-signing.test.mjs
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdtemp, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { makeReleaseKeys } from './release-keygen.mjs';
import { signManifest } from './release-sign.mjs';

const execFileAsync = promisify(execFile);
const keygen = fileURLToPath(new URL('./release-keygen.mjs', import.meta.url));
const signer = fileURLToPath(new URL('./release-sign.mjs', import.meta.url));
const DIGEST_OF_ABC = createHash('sha512').update('abc').digest('base64');

let folder;
before(async () => {
  folder = await mkdtemp(join(tmpdir(), 'release-signing-'));
});
after(async () => {
  await rm(folder, { recursive: true, force: true });
});

/** Whether the openssl tool, which shares no code with ours, accepts the signature over `text`. */
async function opensslAccepts(privateKeyFile, text, signatureBase64) {
  const statement = join(folder, 'statement');
  const signature = join(folder, 'signature');
  await writeFile(statement, text);
  await writeFile(signature, Buffer.from(signatureBase64, 'base64'));
  try {
    await execFileAsync('openssl', ['pkeyutl', '-verify', '-rawin', '-inkey', privateKeyFile, '-in', statement, '-sigfile', signature]);
    return true;
  } catch {
    return false;
  }
}

describe('release-keygen', () => {
  it('writes a private key only its owner can read, prints only the public key, and never overwrites', async () => {
    const key = join(folder, 'keygen.pem');
    const { stdout } = await execFileAsync('node', [keygen, key]);
    assert.equal((await stat(key)).mode & 0o777, 0o600);
    const pem = await readFile(key, 'utf8');
    assert.match(pem, /^-----BEGIN PRIVATE KEY-----/);
    const publicKey = stdout.trim();
    assert.match(publicKey, /^[A-Za-z0-9+/]{43}=$/);
    assert.equal((await readFile(`${key}.pub`, 'utf8')).trim(), publicKey);
    const privateBody = pem.split('\n').slice(1, -2).join('');
    assert.ok(!stdout.includes(privateBody));
    // The public key printed is the private key's own: openssl derives the same.
    const { stdout: der } = await execFileAsync('openssl', ['pkey', '-in', key, '-pubout', '-outform', 'DER'], { encoding: 'buffer' });
    assert.equal(der.subarray(-32).toString('base64'), publicKey);

    await assert.rejects(execFileAsync('node', [keygen, key]));
    assert.equal(await readFile(key, 'utf8'), pem);
  });
});

describe('release-sign', () => {
  let key;
  before(async () => {
    key = join(folder, 'sign.pem');
    await makeReleaseKeys(key);
  });

  it('signs the documented text over the version and the package digest, keeping other fields', async () => {
    await writeFile(join(folder, 'pkg.zip'), 'abc');
    const manifest = join(folder, 'latest-mac.yml');
    await writeFile(manifest, "version: '1.10'\npath: 'pkg.zip'\nsha512: 'stale'\nsignature: 'stale'\nreleaseDate: '2026-12-01'\n");
    const { stdout } = await execFileAsync('node', [signer, key, manifest]);
    assert.match(stdout, /release 1\.10 signed/);

    const text = await readFile(manifest, 'utf8');
    const lines = text.trimEnd().split('\n');
    assert.deepEqual(lines.slice(0, 3), ["version: '1.10'", "path: 'pkg.zip'", "releaseDate: '2026-12-01'"]);
    assert.equal(lines[3], `sha512: '${DIGEST_OF_ABC}'`);
    const signature = /^signature: '(.*)'$/.exec(lines[4])?.[1];
    assert.equal(lines.length, 5);
    assert.ok(await opensslAccepts(key, `brindle-tune-forge\n1.10\n${DIGEST_OF_ABC}`, signature));
    assert.ok(!(await opensslAccepts(key, `brindle-tune-forge\n1.1\n${DIGEST_OF_ABC}`, signature)));
  });

  it('reads the package it is given and refuses what it cannot sign', async () => {
    const elsewhere = join(folder, 'elsewhere.bin');
    await writeFile(elsewhere, 'abc');
    const manifest = join(folder, 'absolute.yml');
    await writeFile(manifest, 'version: 2.0.0\npath: https://cdn.test/pkg.zip\n');
    assert.equal((await signManifest(key, manifest, elsewhere)).sha512, DIGEST_OF_ABC);

    const cases = [
      ['no package for an absolute path', 'version: 2.0.0\npath: https://cdn.test/pkg.zip\n', /names no local package/],
      ['no version', "path: 'pkg.zip'\n", /names no version/],
      ['not a mapping', '- a\n- b\n', /not a YAML mapping/],
      ['a version that spans lines', "version: \"2.0.0\\nX\"\npath: 'pkg.zip'\n", /version spans lines/],
    ];
    for (const [name, text, error] of cases) {
      await writeFile(manifest, text);
      await assert.rejects(signManifest(key, manifest), error, name);
      assert.equal(await readFile(manifest, 'utf8'), text, name);
    }
    const publicOnly = `${key}.pub`;
    await writeFile(manifest, "version: '1'\npath: 'pkg.zip'\n");
    await assert.rejects(signManifest(publicOnly, manifest));
  });

  it('signs an expiry DAYS from now as the fourth line, and drops an earlier one when re-signing without', async () => {
    await writeFile(join(folder, 'pkg.zip'), 'abc');
    const manifest = join(folder, 'expiring.yml');
    await writeFile(manifest, "version: '2.0.0'\npath: 'pkg.zip'\nexpires: '2020-01-01T00:00:00Z'\n");
    const before = Date.now();
    const { stdout } = await execFileAsync('node', [signer, '--expires', '30', key, manifest]);
    const after = Date.now();
    const text = await readFile(manifest, 'utf8');
    const expires = /^expires: '(.*)'$/m.exec(text)?.[1];
    assert.match(stdout, new RegExp(`release 2\\.0\\.0 signed, expires ${expires}`));
    assert.match(expires, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
    const thirtyDays = 30 * 24 * 60 * 60 * 1000;
    assert.ok(Date.parse(expires) >= before + thirtyDays - 1000 && Date.parse(expires) <= after + thirtyDays, expires);
    assert.equal(text.match(/^expires:/gm).length, 1, 'the earlier expiry went');
    const signature = /^signature: '(.*)'$/m.exec(text)?.[1];
    assert.ok(await opensslAccepts(key, `brindle-tune-forge\n2.0.0\n${DIGEST_OF_ABC}\n${expires}`, signature));
    assert.ok(!(await opensslAccepts(key, `brindle-tune-forge\n2.0.0\n${DIGEST_OF_ABC}`, signature)));

    const resigned = await signManifest(key, manifest);
    assert.equal(resigned.expires, undefined);
    assert.doesNotMatch(await readFile(manifest, 'utf8'), /^expires:/m);
  });

  it('refuses an expiry that is not a number of days above 0, leaving the manifest as it was', async () => {
    const manifest = join(folder, 'bad-expiry.yml');
    const text = "version: '2.0.0'\npath: 'pkg.zip'\n";
    await writeFile(manifest, text);
    for (const days of ['0', '-1', 'soon', '']) {
      await assert.rejects(execFileAsync('node', [signer, '--expires', days, key, manifest]), /--expires takes a number of days/, days);
      assert.equal(await readFile(manifest, 'utf8'), text, days);
    }
    await assert.rejects(execFileAsync('node', [signer, key, manifest, '--expires']), /--expires takes a number of days/);
  });
});
