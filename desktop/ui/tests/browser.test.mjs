// The web interface in Debian's Chromium against the real application on the loopback backend: the page and
// its security policy, the grants of each window with their exact refusals, events, and the HTTP checks that
// keep other local pages and processes out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { Velmora } from './velmora.mjs';

const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

let app, browser, profile, foreign;

// A server of another origin: a script, an image and a JSON answer that the page must not reach.
function startForeign() {
  return new Promise((resolve) => {
    const s = http.createServer((req, res) => {
      s.hits.push(req.url);
      const types = { '/x.js': 'text/javascript', '/i.png': 'image/png', '/d.json': 'application/json' };
      res.writeHead(200, { 'Content-Type': types[req.url] ?? 'text/plain', 'Access-Control-Allow-Origin': '*' });
      res.end(req.url === '/x.js' ? 'window.__foreign = 1;' : '{}');
    });
    s.hits = [];
    s.listen(0, '127.0.0.1', () => resolve(s));
  });
}

before(async () => {
  app = await Velmora.start();
  foreign = await startForeign();
  profile = mkdtempSync(path.join(os.tmpdir(), 'vm-chromium-'));
  browser = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
});

after(async () => {
  await browser?.close();
  await app?.stop();
  foreign?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

async function openWindow(label) {
  const { url } = await app.window(label);
  const page = await browser.newPage();
  await page.goto(url);
  await page.waitForFunction(() => !!window.velmoraBridge);
  return page;
}

// Calls a command through the page's bridge: {ok: value} or {error: text}.
function invoke(page, command, args) {
  return page.evaluate(
    ([c, a]) => window.velmoraBridge.invoke(c, a).then((ok) => ({ ok }), (error) => ({ error })),
    [command, args],
  );
}

test('/, /machines and index.html give the page with a policy holding the served script\'s hash', async () => {
  const origin = app.origin();
  let script;
  for (const p of ['/', '/machines', '/index.html', '/machines/']) {
    const res = await fetch(origin + p);
    assert.equal(res.status, 200, p);
    assert.equal(res.headers.get('content-type'), 'text/html', p);
    const html = await res.text();
    script = /src="(\/assets\/index-[^"]+\.js)"/.exec(html)[1];
    const csp = res.headers.get('content-security-policy');
    const js = await (await fetch(origin + script)).arrayBuffer();
    const hash = createHash('sha256').update(Buffer.from(js)).digest('base64');
    const scriptSrc = csp.split('; ').find((d) => d.startsWith('script-src '));
    assert.equal(scriptSrc, `script-src 'self' 'sha256-${hash}'`, p);
    assert.match(csp, new RegExp(`connect-src ipc: http://ipc\\.localhost ${origin.replace(/\./g, '\\.')}(;|$)`));
  }
  const js = await fetch(origin + script);
  assert.equal(js.headers.get('content-type'), 'text/javascript');
  assert.equal(js.headers.get('content-security-policy'), null);
});

test('main: the page runs, grants hold with their exact refusals, and foreign content is blocked', async () => {
  const page = await openWindow('main');
  // Signed out in a fresh home, the gate shows the read problem until the first published connection state
  // arrives, then the sign-in prompt; which one is on screen depends on that state's timing.
  await page.getByText(/Connection temporarily unavailable\.|Sign in to connect this computer\./).waitFor();
  assert.equal(await page.getAttribute('html', 'data-theme'), 'light');
  assert.equal(await page.evaluate(() => location.hash), '', 'the token leaves the address');
  const cases = [
    ['plugin:window|show', { label: 'main' }, { ok: null }],
    ['plugin:window|set_focus', { label: 'main' }, { ok: null }],
    ['plugin:window|internal_toggle_maximize', { label: 'main' }, { ok: null }],
    ['plugin:window|close', { label: 'main' }, { error: 'Command plugin:window|close not allowed by ACL' }],
    ['plugin:window|set_size', { label: 'main', width: 900, height: 600 },
     { error: 'Command plugin:window|set_size not allowed by ACL' }],
    ['github_decide', { request: 'r1', decision: 'approve' }, { error: 'Command github_decide not allowed by ACL' }],
    ['Update_Status', {}, { error: 'Command Update_Status not allowed by ACL' }],
    ['plugin:app|version', {}, { error: 'Command plugin:app|version not allowed by ACL' }],
    ['sign_out_device', { binding: 'b'.repeat(63), sessionId: 's', principalId: 'p' }, { error: 'connector_invalid_request' }],
    ['set_remote_access', {}, { error: 'invalid args `enabled` for command `set_remote_access`: the key is missing' }],
    ['set_remote_access', { enabled: 'yes' },
     { error: 'invalid args `enabled` for command `set_remote_access`: expected a boolean, found string' }],
    ['set_device_policy', { binding: 'b', mode: 'read_only', folders: [] },
     { error: 'invalid args `expectedRevision` for command `set_device_policy`: the key is missing' }],
    ['open_link', { link: 'elsewhere' }, { error: 'invalid args `link` for command `open_link`: unknown variant "elsewhere"' }],
  ];
  for (const [cmd, args, want] of cases) assert.deepEqual(await invoke(page, cmd, args), want, cmd);
  // main may switch remote access: the answer is the published connection state.
  const switched = await invoke(page, 'set_remote_access', { enabled: true });
  assert.equal(switched.ok?.enabled, true, JSON.stringify(switched));

  const foreignOrigin = `http://127.0.0.1:${foreign.address().port}`;
  const blocked = await page.evaluate(async (fo) => {
    const violations = [];
    document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
    const inline = document.createElement('script');
    inline.textContent = 'window.__inline = 1;';
    document.body.appendChild(inline);
    const outside = document.createElement('script');
    outside.src = `${fo}/x.js`;
    const scriptDone = new Promise((r) => { outside.onload = () => r('loaded'); outside.onerror = () => r('blocked'); });
    document.body.appendChild(outside);
    const img = new Image();
    const imgDone = new Promise((r) => { img.onload = () => r('loaded'); img.onerror = () => r('blocked'); });
    img.src = `${fo}/i.png`;
    const fetched = await fetch(`${fo}/d.json`).then(() => 'loaded', () => 'blocked');
    const result = { script: await scriptDone, image: await imgDone, fetched };
    await new Promise((r) => setTimeout(r, 100));
    return { ...result, inline: window.__inline ?? null, foreign: window.__foreign ?? null, violations: violations.sort() };
  }, foreignOrigin);
  assert.deepEqual(blocked, {
    script: 'blocked', image: 'blocked', fetched: 'blocked', inline: null, foreign: null,
    violations: ['connect-src', 'img-src', 'script-src-elem', 'script-src-elem'],
  });
  assert.deepEqual(foreign.hits, [], 'nothing reached the other origin');
  await page.close();
});

// A copy that cannot connect as it is answers Sign in with what is missing and what to do, each time it is
// pressed: the build run where it was built, and a signed bundle placed in ~/Applications without the runtime.
test('sign-in from a copy that cannot connect says why on the gate', async () => {
  const cases = [
    ['the built executable as it is', () => undefined, 'move_to_applications',
     'Velmora connects this computer only from ~/Applications or /Applications. Put Velmora.app in ~/Applications, then open it there.'],
    ['a bundle without its runtime', (home) => {
      mkdirSync(path.join(home, 'Applications'));
      const bundle = path.join(home, 'Applications', 'Velmora.app');
      execFileSync(process.env.VELMORA_BUNDLE, [`--out=${bundle}`]);
      return path.join(bundle, 'Contents', 'MacOS', 'Velmora');
    }, 'payload_unavailable',
     'This copy of Velmora lacks the runtime it connects with. Put a complete Velmora.app in ~/Applications, then open it there.'],
  ];
  for (const [what, make, code, sentence] of cases) {
    const home = mkdtempSync(path.join(os.tmpdir(), 'vm-'));
    const copy = await Velmora.start({ home, exe: make(home) });
    const page = await browser.newPage();
    try {
      await page.goto((await copy.window('main')).url);
      for (let press = 1; press <= 2; press++) {
        const sign = page.getByRole('button', { name: 'Sign in' });
        await sign.waitFor();
        await page.waitForFunction(() => !document.querySelector('.gate button')?.disabled);
        await sign.click();
        await page.getByRole('alert').filter({ hasText: sentence }).waitFor();
        assert.equal(await page.getByRole('alert').innerText(), sentence, `${what}, press ${press}`);
      }
      assert.ok(copy.stderr.includes(code), `${what}: ${copy.stderr}`);
    } finally {
      await page.close();
      await copy.stop();
      rmSync(home, { recursive: true, force: true });
    }
  }
});

test('events reach a window only after it listens', async () => {
  const page = await openWindow('main');
  await page.evaluate(() => { window.__heard = []; });
  await app.ctl({ op: 'emit', label: 'main', event: 'probe', payload: { n: 1 } });
  await page.evaluate(() => window.velmoraBridge.listen('probe', (p) => window.__heard.push(p)));
  await app.ctl({ op: 'emit', label: 'main', event: 'probe', payload: { n: 2 } });
  await app.ctl({ op: 'emit', label: 'main', event: 'other', payload: 3 });
  await page.waitForFunction(() => window.__heard.length > 0);
  assert.deepEqual(await page.evaluate(() => window.__heard), [{ n: 2 }]);
  await page.close();
});

test('subscriptions belong to the window: after the browser opens its event stream again, emit reaches the page', async () => {
  const page = await openWindow('main');
  await page.evaluate(() => { window.__heard = []; });
  await page.evaluate(() => window.velmoraBridge.listen('probe', (p) => window.__heard.push(p)));
  // A second stream for the window ends the page's; the page's EventSource then reconnects by itself, and that
  // stream in turn ends this one.
  const { url } = await app.window('main');
  const token = new URLSearchParams(new URL(url).hash.slice(1)).get('token');
  const res = await fetch(`${app.origin()}/events?token=${encodeURIComponent(token)}`);
  assert.equal(res.status, 200);
  const reader = res.body.getReader();
  while (!(await reader.read()).done);
  await app.ctl({ op: 'emit', label: 'main', event: 'probe', payload: { n: 1 } });
  await page.waitForFunction(() => window.__heard.length > 0, null, { timeout: 20000 });
  assert.deepEqual(await page.evaluate(() => window.__heard), [{ n: 1 }]);
  await page.close();
});

test('github-approval: its own grants, the refusals of main\'s commands, and closing itself', async () => {
  await app.ctl({ op: 'open', label: 'github-approval', url: 'index.html' });
  const { url } = await app.window('github-approval');
  const port = Number(new URL(url).port);
  const token = new URL(url).hash.match(/token=([^&]+)/)[1];
  const call = async (cmd, args) => {
    const r = await request(port, { path: `/ipc/${encodeURIComponent(cmd)}`, body: JSON.stringify(args),
                                    headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' } });
    assert.equal(r.status, 200, cmd);
    return JSON.parse(r.body);
  };
  const cases = [
    ['set_remote_access', { enabled: true }, { error: 'Command set_remote_access not allowed by ACL' }],
    ['copy_ssh_command', { deviceId: 'd' }, { error: 'Command copy_ssh_command not allowed by ACL' }],
    ['check_for_updates', {}, { error: 'Command check_for_updates not allowed by ACL' }],
    ['plugin:window|show', { label: 'github-approval' }, { error: 'Command plugin:window|show not allowed by ACL' }],
    ['github_decide', { decision: 'approve' }, { error: 'invalid args `request` for command `github_decide`: the key is missing' }],
    ['github_decide', { request: 'r1', decision: 'approve' }, { error: 'github_request_unavailable' }],
    ['code_view', {}, { ok: null }],
    ['plugin:window|set_size', { label: 'github-approval', width: 400, height: 300 }, { ok: null }],
  ];
  for (const [cmd, args, want] of cases) assert.deepEqual(await call(cmd, args), want, cmd);
  const ws = await app.ctl({ op: 'windows' });
  assert.deepEqual(ws.find((w) => w.label === 'github-approval').width, 400);
  // The page: `code_view` answers no view, so the window closes itself.
  const page = await browser.newPage();
  const closing = page.waitForResponse((r) => r.url().endsWith('/ipc/plugin%3Awindow%7Cclose'));
  await page.goto(url);
  assert.equal((await closing).status(), 200);
  assert.deepEqual((await app.ctl({ op: 'windows' })).map((w) => w.label), ['main']);
  await page.close();
});

// Raw HTTP requests with chosen Host, Origin and token, on one kept-alive connection where it matters.
function request(port, { method = 'POST', path: p = '/ipc/sign_out_device', headers = {}, body = '{}' }) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: p, headers, agent: false }, (res) => {
      let data = '';
      res.on('data', (d) => (data += d));
      res.on('end', () => resolve({ status: res.statusCode, body: data }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

test('no token 401, another token 401, a foreign Origin or Host 403, an oversized body 413', async () => {
  const port = Number(new URL(app.origin()).port);
  const token = new URL((await app.window('main')).url).hash.match(/token=([^&]+)/)[1];
  const auth = { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' };
  const cases = [
    [{ headers: {} }, 401],
    [{ headers: { Authorization: 'Bearer ' + 'A'.repeat(43) } }, 401],
    [{ headers: { Authorization: `Bearer ${token}x` } }, 401],
    [{ headers: { ...auth, Origin: 'http://localhost:' + port } }, 403],
    [{ headers: { ...auth, Origin: 'null' } }, 403],
    [{ headers: { ...auth, Host: 'localhost:' + port } }, 403],
    [{ headers: { ...auth, Host: 'evil.test' } }, 403],
    [{ method: 'GET', path: '/', headers: { Host: `localhost:${port}` }, body: '' }, 403],
    [{ method: 'GET', path: `/events?token=${'B'.repeat(43)}`, body: '' }, 401],
    [{ headers: auth, body: JSON.stringify({ x: 'y'.repeat(2 << 20) }) }, 413],
    [{ headers: { ...auth, Origin: app.origin() } }, 200],
  ];
  for (const [req, status] of cases) {
    const r = await request(port, req);
    assert.equal(r.status, status, JSON.stringify(req.headers));
    if (status === 200) {
      assert.deepEqual(JSON.parse(r.body),
        { error: 'invalid args `binding` for command `sign_out_device`: the key is missing' });
    }
  }
});

test('a refused request is answered without its body being read, and its connection ends', async () => {
  const { createConnection } = await import('node:net');
  const port = Number(new URL(app.origin()).port);
  const host = `127.0.0.1:${port}`;
  const exchange = (text) =>
    new Promise((resolve, reject) => {
      const c = createConnection(port, '127.0.0.1');
      let got = '';
      c.on('data', (d) => (got += d));
      c.on('end', () => resolve(got));
      c.on('error', reject);
      c.write(text);
    });
  const statuses = (answer) => [...answer.matchAll(/HTTP\/1\.1 (\d{3}) /g)].map((m) => Number(m[1]));
  const body = JSON.stringify({ enabled: true });
  // The body is announced but never sent, and a second request waits behind it: the refusal is answered at
  // once and the connection closed, so nothing behind it is read as a request.
  const refused = await exchange(
    `POST /ipc/set_remote_access HTTP/1.1\r\nHost: ${host}\r\nContent-Type: application/json\r\nContent-Length: ${body.length + 100}\r\n\r\n${body}` +
      `GET /machines HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);
  assert.deepEqual(statuses(refused), [401]);
  const foreign = await exchange(
    `POST /ipc/set_remote_access HTTP/1.1\r\nHost: ${host}\r\nOrigin: http://evil.test\r\nContent-Length: ${body.length}\r\n\r\n`);
  assert.deepEqual(statuses(foreign), [403]);
  // The window is answered as before on a connection of its own.
  const page = await exchange(`GET /machines HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`);
  assert.deepEqual(statuses(page), [200]);
  assert.match(page, /<div id="root"><\/div>/);
});
