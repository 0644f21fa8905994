#!/usr/bin/env node
// Starts the installer many times in a row, as the window tests and the
// start-up benchmark do, and counts the launches whose page painted its first
// frame. Each launch gets a fresh home folder; all share one X server and one
// D-Bus session bus, and each starts right after the previous one was ended,
// by SIGKILL or SIGTERM in turn. Busy processes keep cores loaded meanwhile.
// A launch that shows no frame within the limit is described (its process
// tree, thread states and stacks) before it is ended.
//
//   tests/window/launch-loop.mjs [--launches N] [--load K] [--build-dir DIR]
//
// Not part of the test run: a few hundred launches take several minutes. The
// build in DIR (default /tmp/bench-build) is the start-up benchmark's, whose
// page reports its first frame.

import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';
import { parseArgs, promisify } from 'node:util';

import { buildWithPing, startFrameServer } from '../../bench/first-frame.mjs';
import { alive, ensurePrivateSession, freshUserDirs, launch, processTree, startXvfb, waitForExit } from './harness.mjs';

const script = fileURLToPath(import.meta.url);
const run = promisify(execFile);
const frameLimitMs = 60000;

const { values: options } = parseArgs({
  options: {
    launches: { type: 'string', default: '300' },
    load: { type: 'string', default: '1' },
    'build-dir': { type: 'string', default: '/tmp/bench-build' },
  },
});
const launches = Number(options.launches);
const load = Number(options.load);
if (!Number.isInteger(launches) || launches < 1) throw new Error('--launches takes a whole number of at least 1');
if (!Number.isInteger(load) || load < 0) throw new Error('--load takes a whole number');

ensurePrivateSession(script);

/** What a process and its threads are doing, for a launch that showed nothing. */
async function describe(pid) {
  const lines = [];
  for (const member of await processTree(pid)) {
    let command = '?';
    let state = '?';
    try {
      command = readFileSync(`/proc/${member}/cmdline`, 'utf8').replaceAll('\0', ' ').trim();
      state = /^State:\s*(.*)$/m.exec(readFileSync(`/proc/${member}/status`, 'utf8'))?.[1] ?? '?';
    } catch {
      // ended meanwhile
    }
    lines.push(`pid ${member} (${state}): ${command}`);
    const stacks = await run('gdb', ['-p', String(member), '-batch', '-ex', 'thread apply all bt 12'], { timeout: 60000 }).then(
      ({ stdout }) => stdout,
      (error) => `gdb: ${error.message}`,
    );
    lines.push(stacks.split('\n').filter((line) => /^(Thread|#)/.test(line)).join('\n'));
  }
  return lines.join('\n');
}

const { ping, dist, exe } = await buildWithPing(resolve(options['build-dir']));
const server = await startFrameServer(ping, dist);
const xvfb = await startXvfb();
const busy = Array.from({ length: load }, () => spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }));
// Kept when a launch showed nothing, so it outlives the run.
const reports = mkdtempSync(join(tmpdir(), 'launch-loop-'));
const counts = { frame: 0, exited: 0, noFrame: 0 };
const times = [];
// Home folders of ended launches, each removed once its processes are gone.
const removals = [];
try {
  for (let number = 1; number <= launches; number += 1) {
    const home = freshUserDirs('launch-loop-home-');
    const painted = server.next();
    const started = performance.now();
    const installer = launch(exe, { ...process.env, ...home.env, DISPLAY: xvfb.display });
    let timer;
    const outcome = await Promise.race([
      painted.then((at) => ({ frame: at - started })),
      installer.exited.then(({ code, signal }) => ({ exited: code ?? signal })),
      new Promise((done) => (timer = setTimeout(() => done({ noFrame: true }), frameLimitMs))),
    ]).finally(() => clearTimeout(timer));
    if (outcome.frame !== undefined) {
      counts.frame += 1;
      times.push(outcome.frame);
    } else if (outcome.exited !== undefined) {
      counts.exited += 1;
      console.log(`launch ${number}: exited (${outcome.exited}) before its first frame`);
    } else {
      counts.noFrame += 1;
      const file = join(reports, `launch-${number}.txt`);
      writeFileSync(file, await describe(installer.pid));
      console.log(`launch ${number}: no frame within ${frameLimitMs} ms; described in ${file}`);
    }
    // Ended the two ways the tests and the benchmark end it; the next launch
    // starts at once, while the bus may still know this one. Its home folder
    // goes once its engine processes have ended by themselves.
    if (alive(installer.pid)) {
      installer.child.kill(number % 2 ? 'SIGKILL' : 'SIGTERM');
      await waitForExit(installer, 10000);
    }
    removals.push(home.remove().catch((error) => console.log(`launch ${number}: ${error.message}`)));
    if (number % 25 === 0) console.log(`${number} launches: ${JSON.stringify(counts)}`);
  }
  await Promise.all(removals);
} finally {
  for (const child of busy) child.kill('SIGKILL');
  await xvfb.stop();
  await server.close();
}
times.sort((a, b) => a - b);
console.log(`launches ${launches}, first frames ${counts.frame}, exited before a frame ${counts.exited}, no frame ${counts.noFrame}`);
if (times.length) console.log(`time to first frame: median ${times[times.length >> 1].toFixed(0)} ms, slowest ${times.at(-1).toFixed(0)} ms`);
if (counts.noFrame === 0) rmSync(reports, { recursive: true, force: true });
else console.log(`descriptions kept in ${reports}`);
process.exit(counts.frame === launches ? 0 : 1);
