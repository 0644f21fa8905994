#!/usr/bin/env node
// Signs a release manifest in place.
//
//   node tools/release-sign.mjs PRIVATE_KEY_FILE MANIFEST [PACKAGE]
//
// Computes the package's SHA-512 digest (PACKAGE, or the manifest's `path`
// beside the manifest), writes it as `sha512` and adds `signature`: the
// Base64 Ed25519 signature over the text
//
//   "brindle-tune-forge\n" + version + "\n" + sha512
//
// which is what the installer checks when its build carries release keys.
// Other fields of the manifest are kept as they are.

import { createPrivateKey, sign } from 'node:crypto';
import { readFile, writeFile } from 'node:fs/promises';
import { createRequire } from 'node:module';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { sha512Base64 } from './update-server.mjs';

// The page's own YAML reader with the page's schema, so the version signed is
// the very text the installer will read.
const { FAILSAFE_SCHEMA, load } = createRequire(new URL('../page/package.json', import.meta.url))('js-yaml');

/** The exact text a release signature covers. */
export function releaseStatement(version, sha512) {
  return `brindle-tune-forge\n${version}\n${sha512}`;
}

function readManifest(text) {
  const manifest = load(text, { schema: FAILSAFE_SCHEMA });
  if (manifest === null || typeof manifest !== 'object' || Array.isArray(manifest)) {
    throw new Error('the manifest is not a YAML mapping');
  }
  return manifest;
}

/** Signs `manifestFile` in place; resolves with the fields written. */
export async function signManifest(privateKeyFile, manifestFile, packageFile) {
  const key = createPrivateKey(await readFile(privateKeyFile));
  if (key.asymmetricKeyType !== 'ed25519') throw new Error(`${privateKeyFile} is not an Ed25519 private key`);
  const text = await readFile(manifestFile, 'utf8');
  const { version, path } = readManifest(text);
  if (typeof version !== 'string' || version === '') throw new Error('the manifest names no version');
  const pkg = packageFile ?? (typeof path === 'string' && !path.startsWith('http') ? resolve(dirname(manifestFile), path.replace(/^\/+/, '')) : undefined);
  if (pkg === undefined) throw new Error('the manifest names no local package: give its file');
  const sha512 = await sha512Base64(pkg);
  const signature = sign(null, Buffer.from(releaseStatement(version, sha512)), key).toString('base64');
  // Earlier digests and signatures go; everything else stays line for line.
  const kept = text
    .split('\n')
    .filter((line) => !/^(sha512|signature)\s*:/.test(line))
    .join('\n')
    .replace(/\n*$/, '\n');
  const signed = `${kept}sha512: '${sha512}'\nsignature: '${signature}'\n`;
  const check = readManifest(signed);
  if (check.version !== version || check.sha512 !== sha512 || check.signature !== signature) {
    throw new Error('the manifest could not be rewritten without changing its meaning');
  }
  await writeFile(manifestFile, signed);
  return { version, sha512, signature };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [privateKeyFile, manifestFile, packageFile, ...rest] = process.argv.slice(2);
  if (manifestFile === undefined || rest.length > 0) {
    console.error('usage: release-sign.mjs PRIVATE_KEY_FILE MANIFEST [PACKAGE]');
    process.exit(2);
  }
  signManifest(privateKeyFile, manifestFile, packageFile).then(
    ({ version }) => console.log(`${manifestFile}: release ${version} signed`),
    (error) => {
      console.error(`release-sign: ${error.message}`);
      process.exit(1);
    },
  );
}
