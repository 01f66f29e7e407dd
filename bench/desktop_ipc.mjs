// In one Chromium: IPC round trips over Velmora's loopback backend against small fetches from aiohttp, and
// the script asset (decompressed per request) against aiohttp's static handler. Figures only.
//
//   node bench/desktop_ipc.mjs BUILD_DIR
import { spawn } from 'node:child_process';
import { mkdtempSync, readdirSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const build = path.resolve(process.argv[2] ?? 'build');
const ui = path.join(build, 'desktop/ui');
const { chromium } = await import(pathToFileURL(path.join(ui, 'node_modules/playwright-core/index.mjs')).href);
const CALLS = 2000, FETCHES = 500, ROUNDS = 3;

function firstLine(proc, re) {
  return new Promise((resolve, reject) => {
    let buf = '';
    proc.stdout.on('data', (d) => {
      buf += d;
      const m = re.exec(buf);
      if (m) resolve(m);
    });
    proc.on('exit', (c) => reject(new Error(`exited ${c}`)));
  });
}

const home = mkdtempSync(path.join(os.tmpdir(), 'vm-bench-'));
const app = spawn(path.join(build, 'desktop/Velmora'), ['--backend=loopback'], { env: { PATH: process.env.PATH, HOME: home } });
const peer = spawn('/usr/bin/python3', [path.join(path.dirname(new URL(import.meta.url).pathname), 'desktop_ipc_peer.py'), path.join(ui, 'dist')]);
const [, appUrl] = await firstLine(app, /^window main (\S+)$/m);
const [, peerPort] = await firstLine(peer, /^(\d+)$/m);
const script = readdirSync(path.join(ui, 'dist/assets')).find((f) => f.endsWith('.js'));
const profile = mkdtempSync(path.join(os.tmpdir(), 'vm-bench-chromium-'));
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
         '--disable-background-networking', '--disable-component-update', '--disable-sync',
         '--disable-renderer-backgrounding', '--disable-background-timer-throttling'],
});

async function measure(page, fn, arg) {
  const best = [];
  for (let r = 0; r < ROUNDS; r++) best.push(await page.evaluate(fn, arg));
  return Math.min(...best);
}

// Microseconds per sequential round trip.
const viaBridge = async ([n]) => {
  const t = performance.now();
  for (let i = 0; i < n; i++) await window.velmoraBridge.invoke('update_status').catch(() => {});
  return ((performance.now() - t) * 1000) / n;
};
const viaFetch = async ([n]) => {
  const t = performance.now();
  for (let i = 0; i < n; i++) await (await fetch('/ipc/update_status', { method: 'POST', body: '{}' })).json();
  return ((performance.now() - t) * 1000) / n;
};
const getAsset = async ([n, url]) => {
  const t = performance.now();
  let bytes = 0;
  for (let i = 0; i < n; i++) bytes += (await (await fetch(url, { cache: 'no-store' })).arrayBuffer()).byteLength;
  if (bytes === 0) throw new Error('empty');
  return ((performance.now() - t) * 1000) / n;
};

const appPage = await browser.newPage();
await appPage.goto(appUrl);
await appPage.waitForFunction(() => !!window.velmoraBridge);
const peerPage = await browser.newPage();
await peerPage.goto(`http://127.0.0.1:${peerPort}/`);

const rows = [
  ['IPC round trip (us)', await measure(appPage, viaBridge, [CALLS]), await measure(peerPage, viaFetch, [CALLS])],
  [`script asset ${script} (us)`, await measure(appPage, getAsset, [FETCHES, `/assets/${script}`]),
   await measure(peerPage, getAsset, [FETCHES, `/assets/${script}`])],
];
console.log(`${'measure'.padEnd(40)} ${'Velmora'.padStart(10)} ${'aiohttp'.padStart(10)}`);
for (const [name, a, b] of rows) console.log(`${name.padEnd(40)} ${a.toFixed(1).padStart(10)} ${b.toFixed(1).padStart(10)}`);

await browser.close();
app.kill('SIGTERM');
peer.kill('SIGTERM');
rmSync(profile, { recursive: true, force: true });
rmSync(home, { recursive: true, force: true });
