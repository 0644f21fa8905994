#!/usr/bin/env node
// A small update server for tests and the demo: serves a folder's files under
// a base path, the way the installer expects its update server to, and can
// build a release folder (zip package plus latest-mac.yml) to serve.
//
//   node tools/update-server.mjs --root DIR [--port N] [--host 127.0.0.1]
//        [--base-path /tune-forge-update-mac] [--make-release VERSION]
//        [--cut-at BYTES]
//
// With --make-release and no --port it only writes the release and exits.
// Files are served with validators (ETag, Last-Modified) and answer one byte
// range per request, so that an interrupted download can be continued. To
// show that, --cut-at drops the connection of the first GET of a zip package
// once the bytes before file position BYTES are sent (later ones are served
// whole), and each request carrying a Range header is logged to stdout as
// "range request bytes=N- answered 206".
// No dependencies beyond Node itself and the `7z` archiver.

import { execFile } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream } from 'node:fs';
import { chmod, mkdir, mkdtemp, open, readFile, rm, stat, writeFile } from 'node:fs/promises';
import { once } from 'node:events';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { join, relative, resolve, sep } from 'node:path';
import { pipeline } from 'node:stream/promises';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { listenOn } from './listen.mjs';

const execFileAsync = promisify(execFile);

export const DEFAULT_BASE_PATH = '/tune-forge-update-mac';
export const DEFAULT_HOST = '127.0.0.1';
export const APP_NAME = 'Brindle Tune Forge';
export const MANIFEST_NAME = 'latest-mac.yml';
/** Names the file to which the released product appends what it was started with. */
export const LAUNCH_REPORT_VARIABLE = 'TUNE_FORGE_LAUNCH_REPORT';

const contentTypes = new Map([
  ['.yml', 'text/yaml; charset=utf-8'],
  ['.yaml', 'text/yaml; charset=utf-8'],
  ['.zip', 'application/zip'],
  ['.json', 'application/json'],
]);

/** "/a/b/" and "a/b" both become "/a/b"; "" and "/" become "" (serve at the root). */
export function normaliseBasePath(basePath) {
  const trimmed = String(basePath).replace(/^\/+|\/+$/g, '');
  return trimmed === '' ? '' : `/${trimmed}`;
}

/**
 * The file under root that a request path names, or null when it names
 * nothing there. Paths that climb out of root, hide a NUL or cannot be decoded
 * name nothing, so no request can read files outside the served folder.
 */
export function resolveRequestPath(root, basePath, requestPath) {
  const base = normaliseBasePath(basePath);
  const pathOnly = requestPath.split(/[?#]/)[0] ?? '';
  if (!pathOnly.startsWith(`${base}/`)) return null;
  let decoded;
  try {
    decoded = decodeURIComponent(pathOnly.slice(base.length + 1));
  } catch {
    return null;
  }
  if (decoded === '' || decoded.includes('\0') || decoded.includes('\\')) return null;
  const segments = decoded.split('/');
  if (segments.some((segment) => segment === '..' || segment === '.' || segment === '')) return null;
  const rootPath = resolve(root);
  const filePath = resolve(rootPath, ...segments);
  const inside = relative(rootPath, filePath);
  if (inside === '' || inside.startsWith('..') || inside.startsWith(sep)) return null;
  return filePath;
}

function contentType(filePath) {
  const dot = filePath.lastIndexOf('.');
  return (dot >= 0 && contentTypes.get(filePath.slice(dot).toLowerCase())) || 'application/octet-stream';
}

function answerText(head, response, status, text, headers = {}) {
  const body = Buffer.from(`${text}\n`);
  head(status, { 'Content-Type': 'text/plain; charset=utf-8', 'Content-Length': body.length, ...headers });
  response.end(body);
}

/**
 * A strong validator of the file as it is now. The modification time is taken
 * in nanoseconds, so that a rewrite of the same size still changes the tag as
 * soon as the file system's clock has moved on.
 */
function entityTag(info) {
  return `"${info.size.toString(16)}-${info.mtimeNs.toString(16)}"`;
}

/**
 * The bytes a Range header asks of a file of `size` bytes: {first, last}
 * (both included), 'unsatisfiable' when it starts at or past the end, or null
 * when the header is to be ignored and the whole file sent. Only one range is
 * served: several ranges would need a multipart body that no client of this
 * server asks for, and HTTP lets a server answer them with the whole file.
 */
function requestedRange(header, size) {
  const match = /^bytes=(\d*)-(\d*)$/i.exec(header.trim());
  if (match === null || (match[1] === '' && match[2] === '')) return null;
  const [, from, to] = match;
  if (from === '') {
    // A suffix of zero bytes, or any suffix of an empty file, selects nothing.
    const suffix = Number(to);
    return suffix === 0 || size === 0 ? 'unsatisfiable' : { first: Math.max(0, size - suffix), last: size - 1 };
  }
  const first = Number(from);
  const last = to === '' ? Infinity : Number(to);
  if (last < first) return null;
  return first >= size ? 'unsatisfiable' : { first, last: Math.min(last, size - 1) };
}

/** Writes the bytes of filePath from first up to end (excluded) into response. */
async function writePiece(response, filePath, first, end) {
  const piece = Buffer.alloc(end - first);
  const file = await open(filePath);
  try {
    await file.read(piece, 0, piece.length, first);
  } finally {
    await file.close();
  }
  if (!response.write(piece)) await once(response, 'drain');
}

/**
 * An http.Server serving the files of root under basePath; not yet listening.
 * beforeFile(filePath), when given, is awaited before a found file is answered,
 * so a test or demo can hold a download back while it looks at the installer.
 * ranges: false ignores Range headers, as servers without range support do;
 * a function (filePath, request) decides it for each request.
 * cutBody(filePath, request) may name an absolute file position at which the
 * body of a GET is cut off and the connection dropped, as a broken network
 * would. stallBody(filePath, request) may name {at, bytesPerSecond, until}: the
 * body before file position `at` goes out at about bytesPerSecond (as fast as
 * it can when not given), then nothing, the connection kept open, until the
 * promise `until` settles; the rest follows. paceBody(filePath, request) may
 * answer {stops, pass}: the rest of the body is then sent up to each file
 * position in stops (ascending) and held there until pass(stop) resolves, so
 * that a test sees the download at chosen points. Each request is appended to
 * `requests` on arrival as {method, path, range, ifRange, status, sent,
 * stalled}; status is filled in, and onAnswer(entry) called, once the status
 * line is decided; sent, the bytes of the file the body carries (up to a cut),
 * once the body starts; stalled becomes true, and onStall(entry) is called,
 * once everything before the stall is written.
 */
export function createUpdateServer({
  root,
  basePath = DEFAULT_BASE_PATH,
  beforeFile = async () => {},
  ranges = true,
  cutBody = () => undefined,
  stallBody = () => undefined,
  paceBody = () => undefined,
  requests = [],
  onAnswer = () => {},
  onStall = () => {},
}) {
  return createServer(async (request, response) => {
    const entry = {
      method: request.method,
      path: request.url ?? '/',
      range: request.headers.range ?? null,
      ifRange: request.headers['if-range'] ?? null,
      status: null,
      sent: null,
      stalled: false,
    };
    requests.push(entry);
    const head = (status, headers) => {
      entry.status = status;
      onAnswer(entry);
      response.writeHead(status, headers);
    };
    if (request.method !== 'GET' && request.method !== 'HEAD') {
      answerText(head, response, 405, 'method not allowed', { Allow: 'GET, HEAD' });
      return;
    }
    const filePath = resolveRequestPath(root, basePath, request.url ?? '/');
    let info;
    try {
      info = filePath === null ? null : await stat(filePath, { bigint: true });
    } catch {
      info = null;
    }
    if (filePath === null || info === null || !info.isFile()) {
      answerText(head, response, 404, 'not found');
      return;
    }
    await beforeFile(filePath);
    const size = Number(info.size);
    const validators = { ETag: entityTag(info), 'Last-Modified': info.mtime.toUTCString() };
    // A server without range support says nothing about ranges rather than "none".
    const honoursRanges = typeof ranges === 'function' ? ranges(filePath, request) : ranges;
    const fileHeaders = honoursRanges ? { 'Accept-Ranges': 'bytes', ...validators } : validators;
    // An If-Range that names another version of the file means the client's
    // partial copy is stale: it gets the whole file instead of the rest.
    const ifRange = request.headers['if-range'];
    const current = ifRange === undefined || ifRange === validators.ETag || ifRange === validators['Last-Modified'];
    const wanted = honoursRanges && current && request.headers.range !== undefined ? requestedRange(request.headers.range, size) : null;
    if (wanted === 'unsatisfiable') {
      answerText(head, response, 416, 'range not satisfiable', { ...fileHeaders, 'Content-Range': `bytes */${size}` });
      return;
    }
    const { first, last } = wanted ?? { first: 0, last: size - 1 };
    // Content-Length lets the installer's progress bar show a percentage.
    head(wanted === null ? 200 : 206, {
      'Content-Type': contentType(filePath),
      'Content-Length': last - first + 1,
      ...fileHeaders,
      ...(wanted === null ? {} : { 'Content-Range': `bytes ${first}-${last}/${size}` }),
    });
    if (request.method === 'HEAD') {
      response.end();
      return;
    }
    // A cut position outside this body (a range that starts past it, or the
    // file's end) leaves nothing to cut.
    const cutAt = cutBody(filePath, request);
    const cut = Number.isInteger(cutAt) && cutAt >= first && cutAt <= last;
    const end = cut ? cutAt : last + 1;
    entry.sent = end - first;
    const stall = stallBody(filePath, request);
    const stallAt = stall !== undefined && stall.at > first && stall.at < end ? stall.at : undefined;
    try {
      if (stallAt !== undefined) {
        await sendPaced(filePath, first, stallAt, stall.bytesPerSecond, response);
        entry.stalled = true;
        onStall(entry);
        await stall.until;
        if (response.destroyed) return;
      }
      const from = stallAt ?? first;
      // Read in 1 MiB pieces rather than the default 64 KiB: on loopback the
      // server shares the machine with the client it serves, and per-piece
      // work made it the busiest process of a download.
      if (end > from) {
        const pace = paceBody(filePath, request);
        const stops = (pace?.stops ?? []).filter((stop) => stop > from && stop < end);
        let at = from;
        for (const stop of stops) {
          await writePiece(response, filePath, at, stop);
          await pace.pass(stop);
          at = stop;
        }
        await pipeline(createReadStream(filePath, { start: at, end: end - 1, highWaterMark: 1 << 20 }), response, {
          end: !cut,
        });
      } else if (cut) {
        // Nothing of the body goes out; the status line and headers still do.
        response.flushHeaders();
      } else {
        response.end();
      }
    } catch {
      // Headers are out already; a read failure can only cut the connection,
      // which the client sees as a short body rather than a complete file.
      response.destroy();
      return;
    }
    if (!cut) return;
    // Ending the socket first sends everything written so far and only then
    // closes this side; destroying it at once could drop bytes still queued,
    // and the client would not get exactly the bytes before the cut.
    const socket = response.socket;
    socket.end(() => socket.destroy());
  });
}

/**
 * Writes the file's bytes from `first` up to `end` to the response without
 * ending it, in pieces of 64 KiB, at about bytesPerSecond when that is given.
 */
async function sendPaced(filePath, first, end, bytesPerSecond, response) {
  const piece = 64 * 1024;
  const started = Date.now();
  const bytes = await readFile(filePath);
  for (let at = first; at < end; at += piece) {
    const chunk = bytes.subarray(at, Math.min(at + piece, end));
    if (!response.write(chunk)) await new Promise((resolveDrain) => response.once('drain', resolveDrain));
    if (bytesPerSecond !== undefined) {
      const due = started + ((at + chunk.length - first) / bytesPerSecond) * 1000;
      const wait = due - Date.now();
      if (wait > 0) await new Promise((resolveWait) => setTimeout(resolveWait, wait));
    }
  }
}

/**
 * Starts serving; resolves with the server, its base URL (no trailing slash),
 * the log of the requests it got (see createUpdateServer) and close(). Port 0
 * picks a free port.
 */
export async function startUpdateServer({
  root,
  port = 0,
  host = DEFAULT_HOST,
  basePath = DEFAULT_BASE_PATH,
  beforeFile,
  ranges,
  cutBody,
  stallBody,
  paceBody,
  onAnswer,
  onStall,
}) {
  const requests = [];
  const server = createUpdateServer({
    root,
    basePath,
    beforeFile,
    ranges,
    cutBody,
    stallBody,
    paceBody,
    requests,
    onAnswer,
    onStall,
  });
  const url = `${await listenOn(server, port, host)}${normaliseBasePath(basePath)}`;
  return {
    server,
    url,
    requests,
    close: () =>
      new Promise((resolveClose) => {
        server.closeAllConnections();
        server.close(() => resolveClose());
      }),
  };
}

// The version becomes part of a file name and of the manifest, so it is held
// to the characters release versions use: no path separators, no YAML syntax.
const versionPattern = /^[0-9A-Za-z][0-9A-Za-z.+-]*$/;

/**
 * The product's stand-in executable: it prints what it was started with and,
 * when LAUNCH_REPORT_VARIABLE names a file, appends one line to it, so that a
 * demo or test that only sees the installer can tell what the product got.
 * The line is tab-separated: the executable's absolute path, the version and
 * START_LANG=value.
 */
export function productScript(version) {
  return (
    '#!/bin/sh\n' +
    `echo "${APP_NAME} ${version} START_LANG=$START_LANG"\n` +
    `report=\${${LAUNCH_REPORT_VARIABLE}:-}\n` +
    'if [ -n "$report" ]; then\n' +
    '  self="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"\n' +
    `  printf '%s\\t%s\\tSTART_LANG=%s\\n' "$self" '${version}' "$START_LANG" >> "$report"\n` +
    'fi\n'
  );
}

/** Splits a launch report line into {path, version, startLang}; null when it is not one. */
export function parseLaunchReport(line) {
  const match = /^([^\t]+)\t([^\t]+)\tSTART_LANG=([^\t]*)$/.exec(line);
  return match === null ? null : { path: match[1], version: match[2], startLang: match[3] };
}

export function packageName(version) {
  return `${APP_NAME.replaceAll(' ', '-')}-${version}.zip`;
}

/** Standard Base64 of the SHA-512 digest, the form the manifest's sha512 takes. */
export async function sha512Base64(filePath) {
  return createHash('sha512').update(await readFile(filePath)).digest('base64');
}

/**
 * Writes into root a zip package holding "Brindle Tune Forge.app" at its top
 * level and a latest-mac.yml naming it. Resolves with the manifest's fields.
 * payloadBytes adds a resource of that many random bytes to the bundle, for a
 * package large enough that its download takes a while.
 */
export async function makeRelease(root, version, { payloadBytes = 0 } = {}) {
  if (typeof version !== 'string' || !versionPattern.test(version)) {
    throw new Error(`unusable release version ${JSON.stringify(version)}: use letters, digits, ".", "+" and "-"`);
  }
  await mkdir(root, { recursive: true });
  const staging = await mkdtemp(join(tmpdir(), 'update-release-'));
  try {
    const bundle = join(staging, `${APP_NAME}.app`, 'Contents');
    await mkdir(join(bundle, 'MacOS'), { recursive: true });
    const executable = join(bundle, 'MacOS', APP_NAME);
    await writeFile(executable, productScript(version));
    await chmod(executable, 0o755);
    await writeFile(
      join(bundle, 'Info.plist'),
      '<?xml version="1.0" encoding="UTF-8"?>\n<plist version="1.0"><dict>\n' +
        `<key>CFBundleName</key><string>${APP_NAME}</string>\n` +
        `<key>CFBundleShortVersionString</key><string>${version}</string>\n` +
        `<key>CFBundleExecutable</key><string>${APP_NAME}</string>\n</dict></plist>\n`,
    );
    if (payloadBytes > 0) {
      await mkdir(join(bundle, 'Resources'));
      await writeFile(join(bundle, 'Resources', 'payload.bin'), randomBytes(payloadBytes));
    }
    const path = packageName(version);
    const zipPath = resolve(root, path);
    // 7z adds to an existing archive; a rebuilt release must not keep old entries.
    await rm(zipPath, { force: true });
    await execFileAsync('7z', ['a', '-tzip', zipPath, `${APP_NAME}.app`], { cwd: staging });
    const sha512 = await sha512Base64(zipPath);
    // Quoted, so that a version such as 1.10 stays text instead of becoming a number.
    await writeFile(join(root, MANIFEST_NAME), `version: '${version}'\npath: '${path}'\nsha512: '${sha512}'\n`);
    return { version, path, sha512 };
  } finally {
    await rm(staging, { recursive: true, force: true });
  }
}

const usage =
  'usage: update-server.mjs --root DIR [--port N] [--host 127.0.0.1] [--base-path PATH] [--make-release VERSION]' +
  ' [--cut-at BYTES]';

/** Reads the command line; throws with the usage text on anything it does not know. */
export function parseArgs(argv) {
  const options = {
    root: undefined,
    port: undefined,
    host: DEFAULT_HOST,
    basePath: DEFAULT_BASE_PATH,
    release: undefined,
    cutAt: undefined,
  };
  const keys = {
    '--root': 'root',
    '--port': 'port',
    '--host': 'host',
    '--base-path': 'basePath',
    '--make-release': 'release',
    '--cut-at': 'cutAt',
  };
  for (let i = 0; i < argv.length; i += 2) {
    const key = keys[argv[i]];
    const value = argv[i + 1];
    if (key === undefined || value === undefined) throw new Error(`unexpected argument ${argv[i]}\n${usage}`);
    options[key] = value;
  }
  if (options.root === undefined) throw new Error(`--root is required\n${usage}`);
  if (options.port !== undefined) {
    const port = Number(options.port);
    if (!/^\d+$/.test(options.port) || port > 65535) throw new Error(`--port must be 0 to 65535\n${usage}`);
    options.port = port;
  }
  if (options.cutAt !== undefined) {
    const cutAt = Number(options.cutAt);
    if (!/^\d+$/.test(options.cutAt) || !Number.isSafeInteger(cutAt)) {
      throw new Error(`--cut-at must be a whole number of bytes, 0 or more\n${usage}`);
    }
    options.cutAt = cutAt;
  }
  if (options.port === undefined && options.release === undefined) throw new Error(`nothing to do: give --port or --make-release\n${usage}`);
  return options;
}

async function main(argv) {
  const options = parseArgs(argv);
  if (options.release !== undefined) {
    const release = await makeRelease(options.root, options.release);
    console.log(`release ${release.version} written: ${release.path} sha512 ${release.sha512}`);
  }
  if (options.port === undefined) return;
  let cutPending = options.cutAt !== undefined;
  const running = await startUpdateServer({
    ...options,
    cutBody: (filePath) => {
      if (!cutPending || contentType(filePath) !== 'application/zip') return undefined;
      cutPending = false;
      return options.cutAt;
    },
    onAnswer: (entry) => {
      if (entry.range !== null) console.log(`range request ${entry.range} answered ${entry.status}`);
    },
  });
  console.log(`listening on ${running.url}`);
  const stop = () => {
    running.close().then(() => process.exit(0));
  };
  process.once('SIGINT', stop);
  process.once('SIGTERM', stop);
}

if (process.argv[1] !== undefined && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main(process.argv.slice(2)).catch((error) => {
    console.error(error instanceof Error ? error.message : error);
    process.exit(1);
  });
}
