// Debian's Chromium, driven by playwright-core, opens pages of Machine B through A's local web gateway as a
// person would, then a page of another origin tries to reach into them. Run by test_gateway.py with one JSON
// argument {entry, alias, first, second, spare}: the entry port, B's alias and the ports of three of B's
// programs. Prints one JSON line of what it saw; the test judges it.
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

const require = createRequire(path.join(process.env.VEL_NODE_MODULES, 'x.js'));
const { chromium } = require('playwright-core');

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const cfg = JSON.parse(process.argv[2]);
const entry = (port) => `http://localhost:${cfg.entry}/${cfg.alias}/${port}/`;
const out = {};

// A site of another origin on the same host (so the browser sends it the gateway's cookies too).
function foreignSite() {
  return new Promise((resolve) => {
    const s = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<!doctype html><title>elsewhere</title><p>another site</p>');
    });
    s.listen(0, '127.0.0.1', () => resolve(s));
  });
}

// Opens the entry address of `port` in `page` and confirms: returns the address it landed on before confirming.
async function openAndConfirm(page, port) {
  await page.goto(entry(port));
  const landed = page.url();
  const asked = [await page.textContent('h1'), await page.textContent('main p')];
  await Promise.all([page.waitForNavigation(), page.click('button')]);
  return { landed, asked };
}

// Submits a form of the current page (another origin) to `action`; returns the reply's status.
async function postForm(page, action, fields) {
  const [response] = await Promise.all([
    page.waitForNavigation(),
    page.evaluate(
      ({ action, fields }) => {
        const f = document.createElement('form');
        f.method = 'post';
        f.action = action;
        for (const [k, v] of Object.entries(fields)) {
          const i = document.createElement('input');
          i.type = 'hidden';
          i.name = k;
          i.value = v;
          f.appendChild(i);
        }
        document.body.appendChild(f);
        f.submit();
      },
      { action, fields },
    ),
  ]);
  return response.status();
}

const profile = mkdtempSync(path.join(os.tmpdir(), 'vgw-chromium-'));
const site = await foreignSite();
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: CHROMIUM_ARGS,
});
try {
  // The first page: land, confirm, see B's program.
  const page = await browser.newPage();
  const first = await openAndConfirm(page, cfg.first);
  out.landed = first.landed;
  out.asked = first.asked;
  out.after = { url: page.url(), h1: await page.textContent('h1') };
  const origin = new URL(page.url()).origin;
  out.echo = await page.evaluate(
    () =>
      new Promise((resolve) => {
        const ws = new WebSocket(`ws://${location.host}/ws`);
        ws.onopen = () => ws.send('through the gateway');
        ws.onmessage = (e) => {
          resolve(e.data);
          ws.close();
        };
        ws.onerror = () => resolve('error');
        setTimeout(() => resolve('timeout'), 10000);
      }),
  );
  // B's program sets an HttpOnly cookie; it comes back to this page only.
  await page.goto(`${origin}/cookie?c=${encodeURIComponent('sid=1; Path=/; HttpOnly')}`);
  out.script_cookies = await page.evaluate(() => document.cookie);
  out.first_whoami = await page.evaluate(async () => (await fetch('/whoami')).json());

  // A second page of the same machine never gets it.
  const page2 = await browser.newPage();
  const second = await openAndConfirm(page2, cfg.second);
  out.second_landed = second.landed;
  out.second_whoami = await page2.evaluate(async () => (await fetch('/whoami')).json());

  // A third page that has a port but was never confirmed.
  const r = await fetch(entry(cfg.spare), { redirect: 'manual' });
  const spare = new URL(r.headers.get('location')).origin;

  // Another origin posts, fetches, opens a WebSocket and sends the confirmation form into the page ports.
  const evil = await browser.newPage();
  const statuses = {};
  evil.on('response', (res) => {
    const m = /\/(evil-[a-z]+)/.exec(res.url());
    if (m) statuses[m[1]] = res.status();
  });
  const elsewhere = `http://127.0.0.1:${site.address().port}/`;
  await evil.goto(elsewhere);
  const foreign = {};
  foreign.post = await postForm(evil, `${origin}/evil-post`, { x: '1' });
  await evil.goto(elsewhere);
  await evil.evaluate(async (url) => {
    await fetch(url, { method: 'POST', mode: 'no-cors', credentials: 'include', body: 'x=1' });
  }, `${origin}/evil-fetch`);
  foreign.fetch = statuses['evil-fetch'] ?? 'none';
  foreign.websocket = await evil.evaluate(
    (url) =>
      new Promise((resolve) => {
        const ws = new WebSocket(url);
        ws.onopen = () => resolve('opened');
        ws.onerror = () => resolve('refused');
        setTimeout(() => resolve('timeout'), 10000);
      }),
    `${origin.replace('http:', 'ws:')}/evil-ws`,
  );
  foreign.confirm = await postForm(evil, `${spare}/`, { vel_open: '1' });
  out.foreign = foreign;
  await evil.goto(`${spare}/`);
  out.spare_after = await evil.textContent('h1');
  out.cookies = await browser.cookies();
} finally {
  await browser.close();
  site.close();
  rmSync(profile, { recursive: true, force: true });
}
console.log(JSON.stringify(out));
