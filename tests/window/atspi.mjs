// The installer's window as a screen reader and a keyboard-only user meet it:
// its accessibility tree and events read through AT-SPI (atspi.py, on the
// session's accessibility bus) and keys typed with xdotool into the X server.

import { execFile, spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

import { waitFor, within } from './harness.mjs';

const run = promisify(execFile);
const helper = join(dirname(fileURLToPath(import.meta.url)), 'atspi.py');
// Debian's interpreter, which has python3-gi and the Atspi typelib.
const python = '/usr/bin/python3';
// A bound against a hung bus, not an expectation of speed.
const helperLimitMs = 60000;

/** The accessibility tree of process pid's application ({role, name, states, text?, value?, actions?, children?}), or null. */
export async function accessibleTree(display, pid) {
  const { stdout } = await run(python, [helper, 'tree', String(pid)], {
    env: { ...process.env, DISPLAY: display },
    timeout: helperLimitMs,
    maxBuffer: 16 << 20,
  });
  return JSON.parse(stdout);
}

/** Every accessible of tree in document order, each with the roles of the accessibles above it. */
export function accessibles(tree, above = []) {
  if (tree === null) return [];
  const here = { ...tree, above };
  return [here, ...(tree.children ?? []).flatMap((child) => accessibles(child, [...above, tree.role]))];
}

/** The accessible that has the focus ({role, name, inPage}), or null. */
export function focusedAccessible(tree) {
  const focused = accessibles(tree).filter((node) => node.states.includes('focused'));
  const node = focused.at(-1);
  return node === undefined ? null : { role: node.role, name: node.name, inPage: node.above.includes('document web') };
}

/** Waits until the focus is on the accessible with role and name; returns the tree at that moment. */
export async function waitForFocus(display, pid, role, name, timeoutMs = 30000) {
  let last;
  try {
    return await waitFor(`the focus on the ${role} "${name}"`, async () => {
      const tree = await accessibleTree(display, pid);
      last = focusedAccessible(tree);
      return last?.role === role && last.name === name && tree;
    }, { timeoutMs, intervalMs: 200 });
  } catch (error) {
    throw new Error(`${error.message}; the focus is on ${JSON.stringify(last)}`);
  }
}

/** Does the action (its AT-SPI name) of the first accessible with role and name. */
export async function doAction(display, pid, role, name, action) {
  await run(python, [helper, 'act', String(pid), role, name, action], {
    env: { ...process.env, DISPLAY: display },
    timeout: helperLimitMs,
  });
}

/**
 * Listens to every event on the accessibility bus; resolves once listening.
 * events holds them ({type, detail1, detail2, data, source}) in arrival order.
 */
export async function listenToAccessibility(display) {
  const child = spawn(python, [helper, 'listen'], {
    env: { ...process.env, DISPLAY: display },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const events = [];
  const watchers = new Set();
  let ready;
  const isReady = new Promise((resolve, reject) => {
    ready = resolve;
    child.once('exit', (code) => reject(new Error(`the AT-SPI listener exited with ${code}`)));
  });
  let pending = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    pending += chunk;
    const lines = pending.split('\n');
    pending = lines.pop();
    for (const line of lines) {
      const parsed = JSON.parse(line);
      if (parsed === 'ready') {
        ready();
        continue;
      }
      events.push(parsed);
      for (const watcher of watchers) watcher();
    }
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await within(isReady, helperLimitMs, 'the AT-SPI listener to start');
  return {
    events,
    /** Resolves with the first event from index from on that matches; throws after timeoutMs. */
    waitFor(what, matches, { from = 0, timeoutMs = 30000 } = {}) {
      let check;
      const found = new Promise((resolve) => {
        check = () => {
          const event = events.slice(from).find(matches);
          if (event !== undefined) resolve(event);
        };
        watchers.add(check);
        check();
      });
      return within(found, timeoutMs, what).finally(() => watchers.delete(check));
    },
    async stop() {
      child.stdin.end();
      await within(exited, helperLimitMs, 'the AT-SPI listener to end');
    },
  };
}

/** Whether event is a live region's announcement: a region gains an accessible whose text is text. */
export function isAnnouncement(event, text) {
  return (
    event.type === 'object:children-changed:add' &&
    event.source.live !== undefined &&
    event.data?.text === text
  );
}

/**
 * Whether event has a screen reader speak text: a live region gains it, or an
 * accessible named text takes the focus.
 */
export function isSpoken(event, text) {
  return (
    isAnnouncement(event, text) ||
    (event.type === 'object:state-changed:focused' && event.detail1 === 1 && event.source.name === text)
  );
}

/** Types keys (xdotool's names, e.g. "Tab", "shift+Tab", "Return") into the X window windowId, one after the other. */
export async function pressKeys(display, windowId, ...keys) {
  await run('xdotool', ['windowfocus', '--sync', String(windowId), 'key', '--delay', '100', ...keys], {
    env: { ...process.env, DISPLAY: display },
    timeout: helperLimitMs,
  });
}
