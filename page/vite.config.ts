import react from '@vitejs/plugin-react';
import { defineConfig } from 'vitest/config';
import type { BuildSettings } from './src/buildSettings';

// The native build passes every setting, so an empty value means "not chosen"
// and falls back to the placeholder like an unset one.
function setting(name: string, fallback: string): string {
  return process.env[name] || fallback;
}

function readBuildSettings(): BuildSettings {
  return {
    appIdentifier: setting('INSTALLER_APP_IDENTIFIER', 'com.example.brindle.tuneforge.installer'),
    updateServers: setting(
      'INSTALLER_UPDATE_SERVERS',
      'https://update1.brindle.example;https://update2.brindle.example',
    )
      .split(';')
      .map((server) => server.trim())
      .filter((server) => server !== ''),
    feedbackServer: setting('INSTALLER_FEEDBACK_SERVER', 'https://feedback.brindle.example'),
    parseServer: setting('INSTALLER_PARSE_SERVER', 'https://parse.brindle.example/parse'),
    parseSpareServer: setting('INSTALLER_PARSE_SPARE_SERVER', 'https://parse-spare.brindle.example/parse'),
    parseAppId: setting('INSTALLER_PARSE_APP_ID', 'brindle-tune-forge'),
    websites: {
      international: setting('INSTALLER_WEBSITE_INTERNATIONAL', 'https://www.brindle.example'),
      german: setting('INSTALLER_WEBSITE_GERMAN', 'https://de.brindle.example'),
      french: setting('INSTALLER_WEBSITE_FRENCH', 'https://fr.brindle.example'),
      japanese: setting('INSTALLER_WEBSITE_JAPANESE', 'https://jp.brindle.example'),
    },
    firstFramePing: setting('INSTALLER_FIRST_FRAME_PING', ''),
  };
}

// Libraries are split by origin so that a change to the page's own code leaves
// the three library chunks, and their hashed names, unchanged.
function libraryChunk(id: string): string | undefined {
  const path = id.replaceAll('\\', '/');
  if (!path.includes('/node_modules/')) return undefined;
  if (/\/node_modules\/(react|react-dom|scheduler)\//.test(path)) return 'react';
  if (path.includes('/node_modules/@radix-ui/')) return 'radix';
  return 'vendor';
}

export default defineConfig({
  base: '/',
  plugins: [react()],
  define: {
    __BUILD_SETTINGS__: JSON.stringify(readBuildSettings()),
  },
  build: {
    outDir: process.env.PAGE_OUT_DIR || 'dist',
    emptyOutDir: true,
    target: 'es2022',
    cssCodeSplit: false,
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
  },
});
