// The first painted frame of the installer's page, as the start-up benchmark
// and the launch loop see it: a build whose page requests a loopback address
// once its first frame is painted (the INSTALLER_FIRST_FRAME_PING setting),
// and the server that notes the request and serves the built page.

import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { performance } from 'node:perf_hooks';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { freePort } from '../tests/window/harness.mjs';

const repo = resolve(dirname(fileURLToPath(import.meta.url)), '..');

// The ping address is compiled into the page, so a build dir keeps its port:
// reusing it spares a page rebuild on every run.
function cachedPing(buildDir) {
  const cache = join(buildDir, 'CMakeCache.txt');
  if (!existsSync(cache)) return undefined;
  return /^INSTALLER_FIRST_FRAME_PING:STRING=(.+)$/m.exec(readFileSync(cache, 'utf8'))?.[1];
}

/** Builds the installer in buildDir with the ping; {ping, dist, exe}. */
export async function buildWithPing(buildDir) {
  const previous = cachedPing(buildDir);
  const ping = previous ?? `http://127.0.0.1:${await freePort()}/frame`;
  const steps = [
    ['cmake', ['-S', repo, '-B', buildDir, `-DINSTALLER_FIRST_FRAME_PING=${ping}`]],
    ['cmake', ['--build', buildDir, '--target', 'installer', '-j2']],
  ];
  for (const [command, args] of steps) {
    const step = spawnSync(command, args, { stdio: ['ignore', 'ignore', 'inherit'] });
    if (step.status !== 0) throw new Error(`${command} ${args.join(' ')} failed`);
  }
  const dist = join(buildDir, 'page-dist');
  const scripts = readdirSync(join(dist, 'assets')).filter((name) => name.endsWith('.js'));
  if (!scripts.some((name) => readFileSync(join(dist, 'assets', name), 'utf8').includes(ping))) {
    throw new Error(`the page in ${dist} does not request ${ping}: the setting did not reach the page build`);
  }
  const exe = join(buildDir, 'Brindle Tune Forge Installer.app/Contents/MacOS/brindle-tune-forge-installer');
  return { ping: new URL(ping), dist, exe };
}

const contentTypes = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

/**
 * The platform globals the host injects before the page's scripts, taken from
 * their one definition in the native source, so that a browser without the
 * host shows the same page with the same globals.
 */
function pageGlobalsScript() {
  const source = readFileSync(join(repo, 'shell', 'page_globals.hpp'), 'utf8');
  const literal = /kPageGlobalsScript =([\s\S]*?");$/m.exec(source);
  if (literal === null) throw new Error('shell/page/page_globals.hpp no longer defines kPageGlobalsScript');
  return Array.from(literal[1].matchAll(/"((?:[^"\\]|\\.)*)"/g), (part) => JSON.parse(`"${part[1]}"`)).join('');
}

// The page's policy allows only scripts of its own origin: the globals come
// as a file of that origin, loaded before anything else in the document.
const globalsPath = '/page-globals.js';

/**
 * Serves dist, with the host's page globals run first in index.html, and notes
 * when the ping arrives; next() resolves with that time.
 */
export async function startFrameServer(ping, dist) {
  let arrived;
  const globals = pageGlobalsScript();
  const server = createServer((request, response) => {
    const path = new URL(request.url, ping).pathname;
    if (path === ping.pathname) {
      arrived?.(performance.now());
      response.writeHead(204, { 'access-control-allow-origin': '*' }).end();
      return;
    }
    if (path === globalsPath) {
      response.writeHead(200, { 'content-type': contentTypes['.js'] }).end(globals);
      return;
    }
    const file = normalize(join(dist, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dist + '/') || !existsSync(file) || !statSync(file).isFile()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': contentTypes[extname(file)] ?? 'application/octet-stream' });
    if (file === join(dist, 'index.html')) {
      response.end(readFileSync(file, 'utf8').replace('<head>', `<head><script src="${globalsPath}"></script>`));
      return;
    }
    response.end(readFileSync(file));
  });
  await new Promise((done, fail) => {
    server.once('error', fail);
    server.listen(Number(ping.port), '127.0.0.1', done);
  });
  return {
    next: () => new Promise((done) => (arrived = done)),
    close: () => {
      server.closeAllConnections();
      return new Promise((done) => server.close(done));
    },
  };
}
