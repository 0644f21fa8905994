import { readFileSync } from 'node:fs';
import react from '@vitejs/plugin-react';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';
import { pruneStylesheet } from './vite-plugins/pruneStyles';
import type { BuildSettings } from './src/buildSettings';

// settings.cmake holds every setting's default; the native build passes the
// chosen values in the environment, and a page built on its own uses the defaults.
const settingDefaults = new Map(
  Array.from(
    readFileSync(new URL('../settings.cmake', import.meta.url), 'utf8').matchAll(
      /^set\((INSTALLER_\w+) "([^"]*)" CACHE/gm,
    ),
    (match) => [match[1]!, match[2]!] as const,
  ),
);

// An empty value means "not chosen" and falls back to the default like an unset one.
function setting(name: string): string {
  return process.env[name] || settingDefaults.get(name) || '';
}

function readBuildSettings(): BuildSettings {
  return {
    appIdentifier: setting('INSTALLER_APP_IDENTIFIER'),
    updateServers: setting('INSTALLER_UPDATE_SERVERS')
      .split(';')
      .map((server) => server.trim())
      .filter((server) => server !== ''),
    feedbackServer: setting('INSTALLER_FEEDBACK_SERVER'),
    parseServer: setting('INSTALLER_PARSE_SERVER'),
    parseSpareServer: setting('INSTALLER_PARSE_SPARE_SERVER'),
    parseAppId: setting('INSTALLER_PARSE_APP_ID'),
    timeServer: setting('INSTALLER_TIME_SERVER'),
    websites: {
      international: setting('INSTALLER_WEBSITE_INTERNATIONAL'),
      german: setting('INSTALLER_WEBSITE_GERMAN'),
      french: setting('INSTALLER_WEBSITE_FRENCH'),
      japanese: setting('INSTALLER_WEBSITE_JAPANESE'),
    },
    firstFramePing: setting('INSTALLER_FIRST_FRAME_PING'),
    // The keys themselves stay in the native build; the page only learns that there are some.
    releaseSigned: process.env.INSTALLER_RELEASE_SIGNED === '1',
  };
}

// The origins of the servers the build names; an address that is not one is left out.
function serverOrigins(settings: BuildSettings): string[] {
  const addresses = [
    ...settings.updateServers,
    settings.feedbackServer,
    settings.parseServer,
    settings.parseSpareServer,
    settings.timeServer,
    settings.firstFramePing,
  ];
  const origins = addresses.flatMap((address) => {
    if (!URL.canParse(address)) return [];
    const { origin, protocol } = new URL(address);
    return protocol === 'http:' || protocol === 'https:' ? [origin] : [];
  });
  return [...new Set(origins)];
}

/**
 * The page's content policy: its own scripts, styles and pictures only, no
 * inline script, no frames, no forms, and connections only to the servers the
 * build names. It comes first in the document, before anything it governs.
 */
function contentSecurityPolicy(settings: BuildSettings): string {
  const connect = serverOrigins(settings);
  return [
    "default-src 'none'",
    "script-src 'self'",
    "style-src 'self'",
    "img-src 'self'",
    "font-src 'self'",
    `connect-src ${connect.length > 0 ? connect.join(' ') : "'none'"}`,
    "frame-src 'none'",
    "child-src 'none'",
    "object-src 'none'",
    "base-uri 'none'",
    "form-action 'none'",
  ].join('; ');
}

function contentSecurityPolicyTag(settings: BuildSettings): Plugin {
  return {
    name: 'content-security-policy',
    apply: 'build',
    transformIndexHtml: () => [
      {
        tag: 'meta',
        attrs: { 'http-equiv': 'Content-Security-Policy', content: contentSecurityPolicy(settings) },
        injectTo: 'head-prepend',
      },
    ],
  };
}

const buildSettings = readBuildSettings();

// Libraries are split by origin so that a change to the page's own code leaves
// the three library chunks, and their hashed names, unchanged.
function libraryChunk(id: string): string | undefined {
  const path = id.replaceAll('\\', '/');
  if (!path.includes('/node_modules/')) return undefined;
  if (/\/node_modules\/(react|react-dom|scheduler)\//.test(path)) return 'react';
  if (/\/node_modules\/(@radix-ui\/|radix-ui\/)/.test(path)) return 'radix';
  return 'vendor';
}

export default defineConfig({
  base: '/',
  plugins: [react(), contentSecurityPolicyTag(buildSettings), pruneStylesheet()],
  define: {
    __BUILD_SETTINGS__: JSON.stringify(buildSettings),
  },
  build: {
    outDir: process.env.PAGE_OUT_DIR || 'dist',
    emptyOutDir: true,
    target: 'es2022',
    cssCodeSplit: false,
    // Every picture is a file of its own with its content hash in the name.
    assetsInlineLimit: 0,
    // The embedded engine understands modulepreload; the polyfill would only
    // add a fetch of every chunk through the custom scheme.
    modulePreload: { polyfill: false },
    rollupOptions: {
      output: { manualChunks: libraryChunk },
    },
  },
  test: {
    environment: 'jsdom',
    restoreMocks: true,
    // Limits against a hang, not guesses of speed: on a loaded machine the
    // analytics client's own retries against refused servers alone took
    // longer than the default 5 s.
    testTimeout: 60_000,
    hookTimeout: 60_000,
    // tests/ holds the browser tests, which node:test runs against the built page.
    include: ['src/**/*.test.{ts,tsx}', 'vite-plugins/**/*.test.ts'],
  },
});
