// Turns the page's build output into a C++ table of zlib-compressed assets.
// Usage: node embed-assets.mjs <dist folder> <output .cpp>
import { readdirSync, readFileSync, writeFileSync, statSync } from 'node:fs';
import { join, relative, extname, sep } from 'node:path';
import { deflateSync, constants } from 'node:zlib';

const [distDir, outFile] = process.argv.slice(2);
if (!distDir || !outFile) {
  console.error('usage: embed-assets.mjs <dist folder> <output .cpp>');
  process.exit(2);
}

const mimeTypes = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.mjs': 'text/javascript',
  '.css': 'text/css',
  '.json': 'application/json',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.jpg': 'image/jpeg',
  '.webp': 'image/webp',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
  '.woff': 'font/woff',
  '.txt': 'text/plain',
};

function filesBelow(dir) {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? filesBelow(path) : [path];
  });
}

const files = filesBelow(distDir).sort();
if (!files.some((f) => relative(distDir, f) === 'index.html')) {
  console.error(`no index.html in ${distDir}`);
  process.exit(1);
}

// The policy the page's document states in its meta tag. The asset scheme
// sends it with every answer, so that no address of the page's own (a picture
// opened as a document, say) is ever shown without it.
function contentPolicy(html) {
  const tag = html.match(/<meta\s[^>]*http-equiv="Content-Security-Policy"[^>]*>/i)?.[0];
  const content = tag?.match(/\scontent="([^"]*)"/)?.[1];
  if (content === undefined) return undefined;
  return content
    .replace(/&#(\d+);/g, (_, code) => String.fromCodePoint(Number(code)))
    .replace(/&#x([0-9a-f]+);/gi, (_, code) => String.fromCodePoint(parseInt(code, 16)))
    .replaceAll('&quot;', '"')
    .replaceAll('&lt;', '<')
    .replaceAll('&gt;', '>')
    .replaceAll('&amp;', '&');
}

const policy = contentPolicy(readFileSync(join(distDir, 'index.html'), 'utf8'));
if (policy === undefined) {
  console.error(`no content security policy in ${join(distDir, 'index.html')}`);
  process.exit(1);
}

const arrays = [];
const entries = [];
files.forEach((file, index) => {
  const bytes = readFileSync(file);
  const compressed = deflateSync(bytes, { level: constants.Z_BEST_COMPRESSION });
  const urlPath = '/' + relative(distDir, file).split(sep).join('/');
  const mime = mimeTypes[extname(file).toLowerCase()] ?? 'application/octet-stream';
  arrays.push(`const unsigned char kAsset${index}[] = {${Array.from(compressed).join(',')}};`);
  entries.push(
    `  {${JSON.stringify(urlPath)}, ${JSON.stringify(mime)}, kAsset${index}, ${compressed.length}, ${bytes.length}},`,
  );
});

writeFileSync(
  outFile,
  `// Generated from the page build by tools/embed-assets.mjs.
#include "shell/page/page_assets.hpp"

namespace installer {
namespace {
${arrays.join('\n')}
const EmbeddedAsset kAssets[] = {
${entries.join('\n')}
};
}  // namespace

std::span<const EmbeddedAsset> page_assets() { return kAssets; }

const char* page_content_policy() { return ${JSON.stringify(policy)}; }

}  // namespace installer
`,
);
