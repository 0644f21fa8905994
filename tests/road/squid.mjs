// A real Squid on 127.0.0.1 for a road: open, or asking for a Basic or a
// Digest sign-in (user SQUID_USER, password SQUID_PASSWORD). Started and ended
// by pid.

import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, readFileSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { join } from 'node:path';

import { freePort, temporaryFolder, waitFor } from '../window/harness.mjs';

export const SQUID_USER = 'alice';
export const SQUID_PASSWORD = 's3cret';

function accepts(port) {
  return new Promise((resolve) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

/** Starts Squid; `signIn` ('basic' or 'digest') makes it ask for that sign-in. */
export async function startSquid({ signIn } = {}) {
  const folder = temporaryFolder('road-squid-');
  // Squid started as root works as its own user: it must read and write here.
  chmodSync(folder.path, 0o777);
  const port = await freePort();
  const lines = [
    `http_port 127.0.0.1:${port}`,
    'pid_filename none',
    `cache_log ${join(folder.path, 'cache.log')}`,
    `access_log stdio:${join(folder.path, 'access.log')} squid`,
    'cache deny all',
    `coredump_dir ${folder.path}`,
    'shutdown_lifetime 0 seconds',
  ];
  const passwords = join(folder.path, 'passwords');
  if (signIn === 'basic') {
    const hash = execFileSync('openssl', ['passwd', '-apr1', SQUID_PASSWORD], { encoding: 'utf8' }).trim();
    writeFileSync(passwords, `${SQUID_USER}:${hash}\n`);
    lines.push(`auth_param basic program /usr/lib/squid/basic_ncsa_auth ${passwords}`);
  } else if (signIn === 'digest') {
    // The Digest helper reads the passwords as they are.
    writeFileSync(passwords, `${SQUID_USER}:${SQUID_PASSWORD}\n`);
    lines.push(`auth_param digest program /usr/lib/squid/digest_file_auth ${passwords}`);
  }
  if (signIn !== undefined) {
    lines.push(
      `auth_param ${signIn} children 2`,
      `auth_param ${signIn} realm office`,
      'acl signed_in proxy_auth REQUIRED',
      'http_access allow signed_in',
      'http_access deny all',
    );
  } else {
    lines.push('http_access allow all');
  }
  writeFileSync(join(folder.path, 'squid.conf'), `${lines.join('\n')}\n`, { mode: 0o644 });
  const child = spawn('/usr/sbin/squid', ['-N', '-f', join(folder.path, 'squid.conf')], { stdio: 'ignore' });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  await waitFor('Squid to listen', () => accepts(port), { timeoutMs: 20000 });
  return {
    url: (userinfo = '') => `http://${userinfo ? `${userinfo}@` : ''}127.0.0.1:${port}`,
    address: `http://127.0.0.1:${port}/`,
    /** [status, url] of every request Squid answered. */
    requests() {
      let text = '';
      try {
        text = readFileSync(join(folder.path, 'access.log'), 'utf8');
      } catch {
        return [];
      }
      return text
        .split('\n')
        .map((line) => line.trim().split(/\s+/))
        .filter((fields) => fields.length > 6 && fields[6] !== 'error:transaction-end-before-headers')
        .map((fields) => [Number(fields[3].split('/')[1]), fields[6]]);
    },
    async stop() {
      child.kill('SIGTERM');
      await exited;
      folder.remove();
    },
  };
}
