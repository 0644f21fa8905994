// The signed road in the real window: an installer built with release keys
// ("current" and "next", a rotation; run.sh passes its executable and
// RELEASE_TEST_KEYS names the folder of the test key pairs) and 2.0.0 as the
// oldest release it accepts installs a release one of them signed, and
// refuses every forged, unsigned, malformed, replayed or expired one in the
// "verify_file" step before it fetches the package, so nothing is unpacked.

import assert from 'node:assert/strict';
import { copyFileSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { signManifest } from '../../tools/release-sign.mjs';
import { APP_NAME, MANIFEST_NAME, makeRelease, sha512Base64 } from '../../tools/update-server.mjs';
import { startXvfb, temporaryFolder } from '../window/harness.mjs';
import {
  makeApplicationsMountPoint,
  buildSettings,
  packageGate,
  parseTestServer,
  pressInstall,
  startRoad,
  startRoadServers,
  waitForElement,
  waitForEvents,
  waitForScreen,
} from './road.mjs';

const exe = process.env.INSTALLER_EXE;
const keys = process.env.RELEASE_TEST_KEYS;
if (!exe || !keys) throw new Error('INSTALLER_EXE and RELEASE_TEST_KEYS must be set (see tests/CMakeLists.txt)');
const parse = parseTestServer();

const artifactsDir = fileURLToPath(new URL('./artifacts/signed/', import.meta.url));
const settings = buildSettings(exe);
const version = '2.0.0';
const limit = { timeout: 240000 };
const key = (name) => join(keys, `${name}.pem`);
const NO_MATCH = 'The release signature does not match this release or any release key';
const MALFORMED = 'The release signature is malformed';

let xvfb;
let releaseRoot;
let forgedRoot;
let forgedPackage;
let gate;
let servers;
let manifestPath;
let packagePath;
let goodPackage;
let unsignedManifest;

before(async () => {
  xvfb = await startXvfb();
  releaseRoot = temporaryFolder('signed-release-');
  forgedRoot = temporaryFolder('forged-release-');
  const release = await makeRelease(releaseRoot.path, version);
  manifestPath = join(releaseRoot.path, MANIFEST_NAME);
  packagePath = join(releaseRoot.path, release.path);
  goodPackage = readFileSync(packagePath);
  unsignedManifest = readFileSync(manifestPath, 'utf8');
  // A working package of another release, to put in the place of the signed one.
  forgedPackage = join(forgedRoot.path, (await makeRelease(forgedRoot.path, '6.6.6')).path);
  gate = packageGate();
  servers = await startRoadServers(settings, { releaseRoot: releaseRoot.path, gate });
  makeApplicationsMountPoint();
});

after(async () => {
  await servers?.close();
  await xvfb?.stop();
  releaseRoot?.remove();
  forgedRoot?.remove();
});

/**
 * Serves the signed release again, signed by the test key `name` (with
 * release-sign's `options`), as `servedVersion`; resolves with the manifest's text.
 */
async function serveSignedBy(name, options = {}, servedVersion = version) {
  writeFileSync(packagePath, goodPackage);
  writeFileSync(manifestPath, unsignedManifest.replace(`version: '${version}'`, `version: '${servedVersion}'`));
  await signManifest(key(name), manifestPath, undefined, options);
  return readFileSync(manifestPath, 'utf8');
}

const DAY_MS = 24 * 60 * 60 * 1000;

function replaceField(manifest, field, value) {
  return manifest.replace(new RegExp(`^${field}: .*$`, 'm'), `${field}: '${value}'`);
}

const forgeries = [
  {
    name: 'the package and its digest replaced, the signature kept',
    async serve() {
      const signed = await serveSignedBy('current');
      copyFileSync(forgedPackage, packagePath);
      writeFileSync(manifestPath, replaceField(signed, 'sha512', await sha512Base64(forgedPackage)));
    },
    reason: NO_MATCH,
  },
  { name: 'signed by a key the build does not carry', serve: () => serveSignedBy('stranger'), reason: NO_MATCH },
  {
    name: 'no signature',
    async serve() {
      writeFileSync(manifestPath, unsignedManifest);
    },
    reason: 'The release is not signed',
  },
  {
    name: 'a truncated signature',
    async serve() {
      const signed = await serveSignedBy('current');
      const signature = /^signature: '(.*)'$/m.exec(signed)[1];
      writeFileSync(manifestPath, replaceField(signed, 'signature', signature.slice(0, 40)));
    },
    reason: MALFORMED,
  },
  {
    name: 'a signature that is not Base64',
    async serve() {
      const signed = await serveSignedBy('current');
      writeFileSync(manifestPath, replaceField(signed, 'signature', `${'#'.repeat(86)}==`));
    },
    reason: MALFORMED,
  },
  {
    // A release signed long ago, flaws and all, served as the latest.
    name: 'a validly signed release older than the oldest the build accepts',
    serve: () => serveSignedBy('current', {}, '1.9.9'),
    reason: 'The release 1.9.9 is older than 2.0.0, the oldest release this installer accepts',
  },
  {
    name: 'a signed manifest past its expiry',
    serve: () => serveSignedBy('current', { expiresInDays: 1, now: new Date(Date.now() - 2 * DAY_MS) }),
    reason: /^The release manifest expired at \S+Z; this computer's clock reads \S+Z$/,
  },
  {
    name: 'an expiry moved later after signing',
    async serve() {
      const signed = await serveSignedBy('current', { expiresInDays: 1, now: new Date(Date.now() - 2 * DAY_MS) });
      writeFileSync(manifestPath, replaceField(signed, 'expires', '2099-01-01T00:00:00Z'));
    },
    reason: NO_MATCH,
  },
];

describe('an installer built with release keys', () => {
  for (const { name, keyName, options } of [
    { name: 'installs a release signed with its current key, expiring tomorrow', keyName: 'current', options: { expiresInDays: 1 } },
    { name: 'installs a release signed with the key rotated in', keyName: 'next', options: {} },
  ]) {
    test(name, limit, async () => {
      await serveSignedBy(keyName, options);
      const road = await startRoad({ exe, xvfb, servers, artifactsDir });
      try {
        await pressInstall(road.session);
        await waitForScreen(road.session, 'finish', 60000);
        assert.ok(existsSync(join(road.installed.onDisk, 'Contents', 'MacOS', APP_NAME)));
      } finally {
        await road.end();
      }
    });
  }

  for (const forgery of forgeries) {
    test(`${forgery.name}: refused in step verify_file before the package is fetched`, limit, async () => {
      await forgery.serve();
      const road = await startRoad({ exe, xvfb, servers, artifactsDir });
      try {
        await waitForEvents(parse, road, 2);
        const heldBefore = gate.held;
        await pressInstall(road.session);
        await waitForElement(road.session, '[data-testid="failure-dialog"]', 60000);
        const events = await waitForEvents(parse, road, 4);
        const fail = events.find((event) => event.event === 'InstallFail');
        assert.ok(fail, `no InstallFail among ${events.map((event) => event.event).join(', ')}`);
        assert.equal(fail.setp, 'verify_file');
        if (forgery.reason instanceof RegExp) assert.match(fail.error, forgery.reason);
        else assert.equal(fail.error, forgery.reason);
        assert.equal(gate.held, heldBefore, 'the package was requested');
        assert.equal(existsSync(road.installed.onDisk), false);
      } finally {
        await road.end();
      }
    });
  }
});
