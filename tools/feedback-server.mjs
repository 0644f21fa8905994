#!/usr/bin/env node
// A local feedback server for tests and the demo: answers every request with
// 200 and records it (method, path, headers, body), so a test can read back
// what the installer sent: the failure-log upload at "/feedback/software/",
// the crash report at "/feedback/software" and the error report at
// "/parse/error/". The records are offered in-process (`requests`) and over
// HTTP as JSON at GET /__requests (DELETE /__requests clears them).
//
//   node tools/feedback-server.mjs [--port N] [--host 127.0.0.1]
//
// No dependencies beyond Node itself.

import { createServer } from 'node:http';
import { fileURLToPath } from 'node:url';
import { listenOn } from './listen.mjs';

export const DEFAULT_HOST = '127.0.0.1';
export const REQUESTS_PATH = '/__requests';
export const FAIL_LOG_PATH = '/feedback/software/';
export const CRASH_REPORT_PATH = '/feedback/software';
export const ERROR_REPORT_PATH = '/parse/error/';
/** Bodies beyond this are cut off, so a runaway client cannot exhaust memory. */
export const MAX_BODY_BYTES = 16 * 1024 * 1024;

/** Splits a multipart/form-data body into its parts; [] when it is not one. */
export function parseMultipart(contentType, body) {
  const match = /boundary=(?:"([^"]+)"|([^;]+))/i.exec(contentType ?? '');
  if (!/^multipart\/form-data/i.test(contentType ?? '') || match === null) return [];
  const boundary = `--${match[1] ?? match[2]}`;
  const parts = [];
  const text = body.toString('latin1');
  const chunks = text.split(boundary).slice(1);
  for (const chunk of chunks) {
    if (chunk.startsWith('--')) break;
    const headerEnd = chunk.indexOf('\r\n\r\n');
    if (headerEnd < 0) continue;
    const headers = {};
    for (const line of chunk.slice(2, headerEnd).split('\r\n')) {
      const colon = line.indexOf(':');
      if (colon > 0) headers[line.slice(0, colon).trim().toLowerCase()] = line.slice(colon + 1).trim();
    }
    const disposition = headers['content-disposition'] ?? '';
    const name = /\bname="([^"]*)"/.exec(disposition)?.[1] ?? '';
    const filename = /\bfilename="([^"]*)"/.exec(disposition)?.[1];
    const raw = chunk.slice(headerEnd + 4).replace(/\r\n$/, '');
    const value = Buffer.from(raw, 'latin1').toString('utf8');
    parts.push(filename === undefined ? { name, value, headers } : { name, filename, value, headers });
  }
  return parts;
}

/** The body read by its content type: form fields, JSON value or parts; null for plain text. */
export function decodeBody(contentType, body) {
  const type = (contentType ?? '').split(';')[0].trim().toLowerCase();
  const text = body.toString('utf8');
  if (type === 'application/x-www-form-urlencoded') return [...new URLSearchParams(text)];
  if (type === 'multipart/form-data') return parseMultipart(contentType, body);
  if (type === 'application/json' || type === 'text/plain') {
    try {
      return JSON.parse(text);
    } catch {
      return null;
    }
  }
  return null;
}

export function createFeedbackServer() {
  const requests = [];
  // While holding, requests are taken and never answered, as by a server that
  // has stalled; they are neither recorded nor answered later.
  const holding = { on: false, held: new Set() };
  const server = createServer((request, response) => {
    if (holding.on) {
      holding.held.add(request.socket);
      return;
    }
    const chunks = [];
    let size = 0;
    request.on('data', (chunk) => {
      size += chunk.length;
      if (size <= MAX_BODY_BYTES) chunks.push(chunk);
    });
    request.on('end', () => {
      const path = request.url ?? '/';
      const answerHeaders = {
        // The page posts from its own origin; let it read the answer too.
        'access-control-allow-origin': '*',
        'access-control-allow-headers': '*',
        'access-control-allow-methods': 'GET, POST, OPTIONS',
      };
      if (path.split('?')[0] === REQUESTS_PATH) {
        if (request.method === 'DELETE') requests.length = 0;
        response.writeHead(200, { ...answerHeaders, 'content-type': 'application/json' });
        response.end(JSON.stringify(requests));
        return;
      }
      const body = Buffer.concat(chunks);
      const contentType = request.headers['content-type'];
      requests.push({
        method: request.method,
        path,
        headers: request.headers,
        body: body.toString('utf8'),
        truncated: size > MAX_BODY_BYTES,
        decoded: decodeBody(contentType, body),
      });
      response.writeHead(200, { ...answerHeaders, 'content-type': 'application/json' });
      response.end('{"ok":true}');
    });
  });
  return { server, requests, holding };
}

/** Listens on host:port (0 = a free port) and resolves once it accepts requests. */
export async function startFeedbackServer({ port = 0, host = DEFAULT_HOST } = {}) {
  const { server, requests, holding } = createFeedbackServer();
  const url = await listenOn(server, port, host);
  return {
    server,
    requests,
    url,
    clear() {
      requests.length = 0;
    },
    /** How many requests are held unanswered now. */
    get held() {
      return holding.held.size;
    },
    hold(on) {
      holding.on = on;
      if (on) return;
      // Whoever waited on a held request sees its connection end.
      for (const socket of holding.held) socket.destroy();
      holding.held.clear();
    },
    close() {
      server.closeAllConnections?.();
      return new Promise((resolve) => server.close(() => resolve()));
    },
  };
}

export function parseArgs(argv) {
  const options = { port: 0, host: DEFAULT_HOST };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i];
    const value = argv[i + 1];
    if ((arg === '--port' || arg === '--host') && value === undefined) throw new Error(`${arg} needs a value`);
    if (arg === '--port') {
      const port = Number(value);
      if (!Number.isInteger(port) || port < 0 || port > 65535) throw new Error(`bad port: ${value}`);
      options.port = port;
      i++;
    } else if (arg === '--host') {
      options.host = value;
      i++;
    } else {
      throw new Error(`unknown argument: ${arg}`);
    }
  }
  return options;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const running = await startFeedbackServer(parseArgs(process.argv.slice(2)));
  console.log(`feedback server listening on ${running.url}`);
  for (const signal of ['SIGINT', 'SIGTERM']) process.once(signal, () => void running.close().then(() => process.exit(0)));
}
