// Builds the web interface: one script module and one style sheet with content-hashed names under assets/,
// and index.html that loads them. With --tests, bundles the pure modules' tests for `node --test` instead.
//
//   node build.mjs --src DIR --out DIR --node-modules DIR [--api-origin URL] [--staging-api-origin URL] [--tests]
import * as esbuild from 'esbuild';
import { mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';

const args = process.argv.slice(2);
const opt = (name) => {
  const i = args.indexOf(name);
  if (i < 0 || i + 1 >= args.length) throw new Error(`missing ${name}`);
  return path.resolve(args[i + 1]);
};
const src = opt('--src');
const out = opt('--out');
const nodeModules = opt('--node-modules');
const setting = (name, fallback) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : fallback;
};

const common = {
  bundle: true,
  nodePaths: [nodeModules],
  jsx: 'automatic',
  jsxImportSource: 'preact',
  legalComments: 'none',
  logLevel: 'warning',
  define: {
    __VELMORA_API_ORIGIN__: JSON.stringify(setting('--api-origin', 'https://api.velmora.co')),
    __VELMORA_STAGING_API_ORIGIN__: JSON.stringify(setting('--staging-api-origin', 'https://api.staging.velmora.co')),
  },
};

if (args.includes('--tests')) {
  const dir = path.join(src, 'tests');
  const entries = readdirSync(dir).filter((f) => f.endsWith('.test.ts')).map((f) => path.join(dir, f));
  rmSync(out, { recursive: true, force: true });
  await esbuild.build({
    ...common,
    entryPoints: entries,
    outdir: out,
    outExtension: { '.js': '.mjs' },
    format: 'esm',
    platform: 'node',
    target: 'node18',
  });
  process.exit(0);
}

rmSync(out, { recursive: true, force: true });
mkdirSync(path.join(out, 'assets'), { recursive: true });
const result = await esbuild.build({
  ...common,
  entryPoints: { index: path.join(src, 'src', 'main.tsx') },
  outdir: path.join(out, 'assets'),
  entryNames: '[name]-[hash]',
  format: 'esm',
  platform: 'browser',
  target: ['es2020', 'safari15'],
  minify: true,
  metafile: true,
});
const files = Object.keys(result.metafile.outputs).map((f) => path.basename(f));
const script = files.find((f) => f.endsWith('.js'));
const style = files.find((f) => f.endsWith('.css'));
if (!script || !style) throw new Error(`unexpected build outputs: ${files.join(', ')}`);
const html = `<!doctype html>
<html lang="en">
  <head>
    <meta charset="UTF-8" />
    <meta name="viewport" content="width=device-width, initial-scale=1.0" />
    <meta name="theme-color" content="#f8f9fb" />
    <title>Velmora Desktop — Preview</title>
    <script type="module" crossorigin src="/assets/${script}"></script>
    <link rel="stylesheet" crossorigin href="/assets/${style}">
  </head>
  <body>
    <div id="root"></div>
  </body>
</html>
`;
writeFileSync(path.join(out, 'index.html'), html);
