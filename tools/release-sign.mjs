#!/usr/bin/env node
// Signs a release manifest in place.
//
//   node tools/release-sign.mjs [--expires DAYS] PRIVATE_KEY_FILE MANIFEST [PACKAGE]
//
// Computes the package's SHA-512 digest (PACKAGE, or the manifest's `path`
// beside the manifest), writes it as `sha512`, with --expires writes
// `expires` (DAYS from now, a UTC time to the second), and adds `signature`:
// the Base64 Ed25519 signature over the text
//
//   "brindle-tune-forge\n" + version + "\n" + sha512 [+ "\n" + expires]
//
// which is what the installer checks when its build carries release keys.
// Other fields of the manifest are kept as they are; an earlier expiry goes
// with the earlier signature.

import { createPrivateKey, sign } from 'node:crypto';
import { readFile, writeFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { sha512Base64 } from './update-server.mjs';

// The page's own YAML reader with the page's schema, so the version signed is
// the very text the installer will read.
const { FAILSAFE_SCHEMA, load } = createRequire(new URL('../page/package.json', import.meta.url))('js-yaml');

/** The exact text a release signature covers; `expires` only when the manifest carries one. */
export function releaseStatement(version, sha512, expires) {
  const statement = `brindle-tune-forge\n${version}\n${sha512}`;
  return expires === undefined ? statement : `${statement}\n${expires}`;
}

const DAY_MS = 24 * 60 * 60 * 1000;

/** `days` after `now`, as the installer reads an expiry: "2027-01-31T12:00:00Z". */
export function expiryAfter(days, now = new Date()) {
  if (!(Number.isFinite(days) && days > 0)) throw new Error(`--expires takes a number of days above 0, not ${days}`);
  return new Date(Math.floor((now.getTime() + days * DAY_MS) / 1000) * 1000).toISOString().replace('.000Z', 'Z');
}

function readManifest(text) {
  const manifest = load(text, { schema: FAILSAFE_SCHEMA });
  if (manifest === null || typeof manifest !== 'object' || Array.isArray(manifest)) {
    throw new Error('the manifest is not a YAML mapping');
  }
  return manifest;
}

/**
 * Signs `manifestFile` in place; resolves with the fields written. With
 * `expiresInDays`, the signed manifest expires that many days after `now`.
 */
export async function signManifest(privateKeyFile, manifestFile, packageFile, { expiresInDays, now } = {}) {
  const expires = expiresInDays === undefined ? undefined : expiryAfter(expiresInDays, now);
  const key = createPrivateKey(await readFile(privateKeyFile));
  if (key.asymmetricKeyType !== 'ed25519') throw new Error(`${privateKeyFile} is not an Ed25519 private key`);
  const text = await readFile(manifestFile, 'utf8');
  const { version, path } = readManifest(text);
  if (typeof version !== 'string' || version === '') throw new Error('the manifest names no version');
  // Each signed field is one line of the signed text; the installer refuses any other.
  if (version.includes('\n')) throw new Error('the manifest\'s version spans lines');
  const pkg = packageFile ?? (typeof path === 'string' && !path.startsWith('http') ? resolve(dirname(manifestFile), path.replace(/^\/+/, '')) : undefined);
  if (pkg === undefined) throw new Error('the manifest names no local package: give its file');
  const sha512 = await sha512Base64(pkg);
  const signature = sign(null, Buffer.from(releaseStatement(version, sha512, expires)), key).toString('base64');
  // Earlier digests, expiries and signatures go; everything else stays line for line.
  const kept = text
    .split('\n')
    .filter((line) => !/^(sha512|expires|signature)\s*:/.test(line))
    .join('\n')
    .replace(/\n*$/, '\n');
  const expiryLine = expires === undefined ? '' : `expires: '${expires}'\n`;
  const signed = `${kept}sha512: '${sha512}'\n${expiryLine}signature: '${signature}'\n`;
  const check = readManifest(signed);
  if (check.version !== version || check.sha512 !== sha512 || check.expires !== expires || check.signature !== signature) {
    throw new Error('the manifest could not be rewritten without changing its meaning');
  }
  await writeFile(manifestFile, signed);
  return { version, sha512, expires, signature };
}

/** The command line's parts: the options anywhere, then the files in order. */
function parseArguments(args) {
  const files = [];
  let expiresInDays;
  for (let i = 0; i < args.length; i += 1) {
    if (args[i] === '--expires') {
      i += 1;
      expiresInDays = args[i] === undefined || args[i].trim() === '' ? Number.NaN : Number(args[i]);
    } else {
      files.push(args[i]);
    }
  }
  return { files, expiresInDays };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const { files, expiresInDays } = parseArguments(process.argv.slice(2));
  const [privateKeyFile, manifestFile, packageFile, ...rest] = files;
  if (manifestFile === undefined || rest.length > 0) {
    console.error('usage: release-sign.mjs [--expires DAYS] PRIVATE_KEY_FILE MANIFEST [PACKAGE]');
    process.exit(2);
  }
  signManifest(privateKeyFile, manifestFile, packageFile, { expiresInDays }).then(
    ({ version, expires }) =>
      console.log(`${manifestFile}: release ${version} signed${expires === undefined ? '' : `, expires ${expires}`}`),
    (error) => {
      console.error(`release-sign: ${error.message}`);
      process.exit(1);
    },
  );
}
