#!/usr/bin/env node
// Makes a release signing key pair.
//
//   node tools/release-keygen.mjs PRIVATE_KEY_FILE
//
// Writes the private key (PKCS #8 PEM) to PRIVATE_KEY_FILE, readable by its
// owner only, and the public key (Base64 of the raw 32 bytes, the form
// INSTALLER_RELEASE_KEYS takes) to PRIVATE_KEY_FILE.pub, and prints the public
// key. An existing file is never overwritten: losing a release key is worse
// than having to pick another name.

import { generateKeyPairSync } from 'node:crypto';
import { open, writeFile } from 'node:fs/promises';
import { fileURLToPath } from 'node:url';

/** The raw public key in standard Base64, from a node KeyObject. */
export function publicKeyBase64(publicKey) {
  // The DER form of an Ed25519 public key ends with its 32 raw bytes.
  return publicKey.export({ format: 'der', type: 'spki' }).subarray(-32).toString('base64');
}

/** Writes a new key pair; resolves with the public key in Base64. */
export async function makeReleaseKeys(privateKeyFile) {
  const { publicKey, privateKey } = generateKeyPairSync('ed25519');
  const pem = privateKey.export({ format: 'pem', type: 'pkcs8' });
  // Created with its mode, never widened later: the key is not readable by others at any moment.
  const file = await open(privateKeyFile, 'wx', 0o600);
  try {
    await file.writeFile(pem);
  } finally {
    await file.close();
  }
  const base64 = publicKeyBase64(publicKey);
  await writeFile(`${privateKeyFile}.pub`, `${base64}\n`, { flag: 'wx' });
  return base64;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const [privateKeyFile, ...rest] = process.argv.slice(2);
  if (privateKeyFile === undefined || rest.length > 0) {
    console.error('usage: release-keygen.mjs PRIVATE_KEY_FILE');
    process.exit(2);
  }
  makeReleaseKeys(privateKeyFile).then(
    (publicKey) => console.log(publicKey),
    (error) => {
      console.error(`release-keygen: ${error.message}`);
      process.exit(1);
    },
  );
}
