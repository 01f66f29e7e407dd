// Native dialogs in the system web view (WebKitGTK) under Xvfb: the page asks for the folder picker and the
// release notes, the GTK dialogs come up on the main thread, and the test control socket answers them as the
// person would (chooses folders, presses a button).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { EXE, controlAnswer } from './velmora.mjs';

const skip = !existsSync('/usr/bin/xvfb-run') && 'xvfb-run is not installed';
const IDENTIFIER = 'co.velmora.desktop.preview';
const NOTES = 'Faster sign-in.\nFixes for the menu.';
let home, proc, exited, stderr = '';

const ctl = (request) => controlAnswer(path.join(home, 'ctl'), request);

const evalIn = (script) => ctl({ op: 'eval', label: 'main', script });

// Starts a command from the page without waiting for it; `answer(key)` reads its answer once it came.
const start = (key, cmd, args) =>
  evalIn(`window.__answers = window.__answers || {};
          window.velmoraBridge.invoke(${JSON.stringify(cmd)}, ${JSON.stringify(args)})
            .then((ok) => { window.__answers[${JSON.stringify(key)}] = { ok }; },
                  (error) => { window.__answers[${JSON.stringify(key)}] = { error }; });
          return null;`);
const answer = (key) => evalIn(`return (window.__answers || {})[${JSON.stringify(key)}] ?? null;`);

async function waitFor(fn, what, ms = 60000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn().catch(() => undefined);
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}; stderr: ${stderr}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A private record in the companion folder, as the application writes them.
function companionRecord(name, value) {
  let dir = home;
  for (const part of ['.local', 'share', IDENTIFIER, 'companion']) {
    dir = path.join(dir, part);
    mkdirSync(dir, { recursive: true });
    chmodSync(dir, 0o700);
  }
  writeFileSync(path.join(dir, name), JSON.stringify(value), { mode: 0o600 });
}

before(async () => {
  if (skip) return;
  home = mkdtempSync(path.join(os.tmpdir(), 'vm-dlg-'));
  // No automatic update checks; a downloaded update whose offer carries release notes.
  companionRecord('preferences.json', { format: 1, notify_connection: true, notify_updates: true, auto_check_updates: false,
                                        auto_install_updates: false, launch_at_login_off: false });
  const pair = { coreVersion: '1.4.0', payloadSha256: 'a'.repeat(64), managementContract: 1, channel: 'preview',
                 desktopCommit: 'd'.repeat(40), connectorCommit: 'e'.repeat(40), target: 'linux-x86_64',
                 bundleId: IDENTIFIER, coreCommit: 'c'.repeat(40),
                 connector: { version: '2.0.0', manifestSha256: 'b'.repeat(64), companionProtocol: 1 },
                 compatible: [{ coreVersion: null, coreCommit: null, connectorSha256: null }] };
  const offer = { version: '0.4.0', notes: NOTES, pair,
                  url: 'https://updates.invalid/linux/preview/releases/Velmora-0.4.0.app.tar.gz',
                  signature: 'untrusted comment: test\nsignature' };
  companionRecord('updates.json', { checked_at: Date.now(), offer, intent: null,
                                    ready: { version: '0.4.0', sha256: 'ab'.repeat(32) }, notified: '0.4.0' });
  for (const d of ['folders/a b', 'folders/c']) mkdirSync(path.join(home, d), { recursive: true });
  proc = spawn('xvfb-run', ['-a', '-s', '-screen 0 1024x768x24 -nolisten tcp',
                            EXE, '--backend=webkit', `--test-control=${path.join(home, 'ctl')}`], {
    env: { PATH: process.env.PATH, HOME: home, NO_AT_BRIDGE: '1', GSETTINGS_BACKEND: 'memory' },
    stdio: ['ignore', 'ignore', 'pipe'],
    detached: true,
  });
  proc.stderr.on('data', (d) => (stderr += d));
  exited = new Promise((resolve) => proc.on('exit', (code, signal) => resolve({ code, signal })));
  await waitFor(async () => (await evalIn('return !!window.velmoraBridge')) === true, 'the page');
});

after(async () => {
  if (skip) return;
  if (proc.exitCode === null && proc.signalCode === null) {
    try { process.kill(-proc.pid, 'SIGKILL'); } catch {}
  }
  await exited;
  rmSync(home, { recursive: true, force: true });
});

const shown = () => ctl({ op: 'dialogs' });

test('the folder picker comes up for the page and answers the folder the person chose', { skip }, async () => {
  const wanted = path.join(home, 'folders/a b');
  await start('pick', 'pick_workspace_folders', {});
  const [picker] = await waitFor(async () => (await shown()).length === 1 && shown(), 'the folder picker');
  assert.deepEqual({ ...picker, chosen: undefined },
                   { kind: 'folders', title: '', message: '', informative: '', buttons: ['Cancel', 'Select'], chosen: undefined });
  assert.equal(await answer('pick'), null, 'the command waits for the person');
  // The picker reads the folder's folder before it shows the choice; the person presses Select once it does.
  await ctl({ op: 'dialog_choose', folder: wanted });
  await waitFor(async () => (await shown())[0]?.chosen.join() === wanted, 'the chosen folder');
  await ctl({ op: 'dialog_press', button: 1 });
  // The picker gives a file URL; the page gets its path, the space in it unescaped.
  assert.deepEqual(await waitFor(() => answer('pick'), 'the picked folder'), { ok: [wanted] });
  assert.deepEqual(await shown(), []);
});

test('a cancelled folder picker answers no folders', { skip }, async () => {
  await start('cancel', 'pick_workspace_folders', {});
  await waitFor(async () => (await shown()).length === 1, 'the folder picker');
  await ctl({ op: 'dialog_press', button: 0 });
  assert.deepEqual(await waitFor(() => answer('cancel'), 'the answer'), { ok: [] });
  assert.deepEqual(await shown(), []);
});

test('the release notes come up in a box titled with the version, without the page waiting for it', { skip }, async () => {
  await start('notes', 'open_link', { link: 'release_notes' });
  assert.deepEqual(await waitFor(() => answer('notes'), 'the answer'), { ok: null });
  const boxes = await waitFor(async () => (await shown()).length === 1 && shown(), 'the release notes');
  assert.deepEqual(boxes, [{ kind: 'message', title: 'Velmora 0.4.0', message: NOTES, informative: '', buttons: ['OK'] }]);
  // The application goes on while the box is up.
  assert.equal(await evalIn('return 1 + 1'), 2);
  await ctl({ op: 'dialog_press', button: 0 });
  await waitFor(async () => (await shown()).length === 0, 'the box to close');
  assert.doesNotMatch(stderr, /fatal/);
});
