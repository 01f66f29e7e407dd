// The same page in the system web view (WebKitGTK) under Xvfb, driven through the test control socket's
// `eval`: grants with their exact refusals, the page's security policy, and navigation kept on the app.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { EXE, controlAnswer } from './velmora.mjs';

const skip = !existsSync('/usr/bin/xvfb-run') && 'xvfb-run is not installed';
let home, proc, exited, foreign, stderr = '';

const ctl = (request) => controlAnswer(path.join(home, 'ctl'), request);

const evalIn = (label, script) => ctl({ op: 'eval', label, script });
const call = (label, cmd, args) =>
  evalIn(label, `try { return { ok: await window.velmoraBridge.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)}) }; }
                 catch (e) { return { error: e }; }`);

async function waitFor(fn, what, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if (await fn()) return;
    } catch {}
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; stderr: ${stderr}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

before(async () => {
  if (skip) return;
  home = mkdtempSync(path.join(os.tmpdir(), 'vm-wk-'));
  foreign = await new Promise((resolve) => {
    const s = http.createServer((req, res) => {
      s.hits.push(req.url);
      res.writeHead(200, { 'Content-Type': 'text/javascript' });
      res.end('window.__foreign = 1;');
    });
    s.hits = [];
    s.listen(0, '127.0.0.1', () => resolve(s));
  });
  proc = spawn('xvfb-run', ['-a', '-s', '-screen 0 1024x768x24 -nolisten tcp',
                            EXE, '--backend=webkit', `--test-control=${path.join(home, 'ctl')}`], {
    env: { PATH: process.env.PATH, HOME: home, NO_AT_BRIDGE: '1' },
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  proc.stderr.on('data', (d) => (stderr += d));
  exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  await waitFor(async () => (await evalIn('main', 'return !!window.velmoraBridge')) === true, 'the page');
});

after(async () => {
  if (skip) return;
  if (proc.exitCode === null && proc.signalCode === null) {
    try { process.kill(-proc.pid, 'SIGKILL'); } catch {}
  }
  await exited;
  foreign.close();
  rmSync(home, { recursive: true, force: true });
});

test('the application menu is the main window\'s menu bar, above its page', { skip }, async () => {
  // main is 520 points tall; the menu bar takes its height from the page.
  const main = await evalIn('main', 'return window.innerHeight');
  assert.ok(main > 400 && main < 520, `page height ${main}`);
});

test('grants and refusals in the system web view', { skip }, async () => {
  const cases = [
    ['main', 'github_decide', { request: 'r1', decision: 'approve' }, { error: 'Command github_decide not allowed by ACL' }],
    ['main', 'set_remote_access', {}, { error: 'invalid args `enabled` for command `set_remote_access`: the key is missing' }],
    ['main', 'sign_out_device', { binding: 'b'.repeat(63), sessionId: 's', principalId: 'p' }, { error: 'connector_invalid_request' }],
    ['main', 'plugin:window|show', { label: 'main' }, { ok: null }],
    ['main', 'plugin:window|close', { label: 'main' }, { error: 'Command plugin:window|close not allowed by ACL' }],
  ];
  for (const [label, cmd, args, want] of cases) assert.deepEqual(await call(label, cmd, args), want, cmd);

  // The approval window's page finds no view (`code_view` answers null) and closes its window.
  await ctl({ op: 'open', label: 'github-approval', url: 'index.html' });
  await waitFor(async () => (await ctl({ op: 'windows' })).map((w) => w.label).join() === 'main', 'the approval window to close');
});

test('the gate renders in the system web view with the appearance set', { skip }, async () => {
  // Signed out, the gate shows the read problem until the first published connection state arrives, then the
  // sign-in prompt; which one is on screen depends on that state's timing.
  await waitFor(async () => /Connection temporarily unavailable\.|Sign in to connect this computer\./
    .test(await evalIn('main', 'return document.body.innerText')), 'the gate');
  const r = await evalIn('main', `return { theme: document.documentElement.getAttribute('data-theme'),
    title: document.title, heading: document.querySelector('h1').textContent,
    signIn: [...document.querySelectorAll('button')].some((b) => b.textContent === 'Sign in' && !b.disabled) };`);
  assert.deepEqual(r, { theme: 'light', title: 'Velmora Desktop — Preview', heading: 'Velmora', signIn: true });
});

test('the page\'s policy blocks inline and foreign scripts; foreign navigation leaves the page where it is', { skip }, async () => {
  const fo = `http://127.0.0.1:${foreign.address().port}`;
  const r = await evalIn('main', `
    const v = [];
    document.addEventListener('securitypolicyviolation', (e) => v.push(e.effectiveDirective));
    const s = document.createElement('script');
    s.textContent = 'window.__inline = 1;';
    document.body.appendChild(s);
    const o = document.createElement('script');
    o.src = ${JSON.stringify(fo)} + '/x.js';
    const loaded = await new Promise((res) => { o.onload = () => res('loaded'); o.onerror = () => res('blocked'); document.body.appendChild(o); });
    await new Promise((res) => setTimeout(res, 100));
    return { inline: window.__inline ?? null, foreign: window.__foreign ?? null, loaded, v: v.sort(),
             script: document.querySelector('script[src]').src.startsWith('app://localhost/assets/') };`);
  assert.deepEqual(r, { inline: null, foreign: null, loaded: 'blocked', v: ['script-src-elem', 'script-src-elem'], script: true });
  await evalIn('main', `location.href = ${JSON.stringify(fo)} + '/page'; return null;`);
  await new Promise((res) => setTimeout(res, 500));
  assert.equal(await evalIn('main', 'return location.origin + location.pathname'), 'app://localhost/index.html');
  assert.deepEqual(foreign.hits, []);
});

test('an exit request with code 0 ends the application with 0', { skip }, async () => {
  await ctl({ op: 'exit', code: 0 });
  assert.deepEqual(await exited, { code: 0, signal: null });
});
