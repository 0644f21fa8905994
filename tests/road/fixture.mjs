// The frame every road test file shares: the virtual display, a release in a
// temporary folder, the road's servers, and the installer's start and events
// bound to them.

import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before } from 'node:test';

import { MANIFEST_NAME, makeRelease } from '../../tools/update-server.mjs';
import { startXvfb, temporaryFolder } from '../window/harness.mjs';
import {
  makeApplicationsMountPoint,
  packageGate,
  roadSetup,
  startRoad,
  startRoadServers,
  waitForEvents,
} from './road.mjs';

/**
 * Registers the file's before and after hooks: before its tests the display,
 * a release of `version` (with `payloadBytes` of random resource, see
 * makeRelease) and the servers, whose package gate is `gate` and whose pace
 * is `pace` when given (packagePace); after them all of that is gone. The fields filled in before the tests are xvfb,
 * releaseRoot, release, packagePath, manifestPath and manifestText (as
 * written), and servers.
 */
export function roadFixture({ version, payloadBytes = 0, pace }) {
  const setup = roadSetup();
  const frame = {
    ...setup,
    gate: packageGate(),
    /** Starts the installer as a new user, or again as `userDirs`' user, with `installerEnv` added to its environment (startRoad). */
    startRoad: (userDirs, installerEnv) =>
      startRoad({ exe: setup.exe, xvfb: frame.xvfb, servers: frame.servers, artifactsDir: setup.artifactsDir, userDirs, installerEnv }),
    waitForEvents: (road, count, timeoutMs) => waitForEvents(setup.parse, road, count, timeoutMs),
  };
  before(async () => {
    frame.xvfb = await startXvfb();
    frame.releaseRoot = temporaryFolder('road-release-');
    frame.release = await makeRelease(frame.releaseRoot.path, version, { payloadBytes });
    frame.packagePath = join(frame.releaseRoot.path, frame.release.path);
    frame.manifestPath = join(frame.releaseRoot.path, MANIFEST_NAME);
    frame.manifestText = readFileSync(frame.manifestPath, 'utf8');
    frame.servers = await startRoadServers(setup.settings, {
      releaseRoot: frame.releaseRoot.path,
      gate: frame.gate,
      pace,
    });
    makeApplicationsMountPoint();
  });
  after(async () => {
    await frame.servers?.close();
    await frame.xvfb?.stop();
    frame.releaseRoot?.remove();
  });
  return frame;
}
