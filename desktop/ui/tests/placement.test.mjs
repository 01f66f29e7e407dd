// Placement at launch as an unprivileged user: the bundle made by velmora-bundle started from outside the
// Applications folders, with the person's answers scripted. Checks the exit status, the dialogs shown, what
// ends up in ~/Applications and the Trash, that the right copy is reopened, and that no temporary folder stays.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { chownSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const BUNDLE_TOOL = process.env.VELMORA_BUNDLE;
const NOBODY = 65534;
const MOVE_Q = { kind: 'message', message: 'Move Velmora to Applications?',
  informative: 'Velmora connects this computer only from ~/Applications or /Applications. An earlier version there moves to the Trash.',
  buttons: ['Move to Applications', 'Quit'] };
const FAILED = { kind: 'message', message: 'Velmora couldn\u2019t move itself.',
  informative: 'Put Velmora.app in ~/Applications, then open it there.', buttons: ['OK'] };

function makeBundle(dest, opts = []) {
  mkdirSync(path.dirname(dest), { recursive: true });
  execFileSync(BUNDLE_TOOL, [`--out=${dest}`, ...opts]);
}

function chownTree(p) {
  chownSync(p, NOBODY, NOBODY);
  for (const e of readdirSync(p, { withFileTypes: true })) {
    const f = path.join(p, e.name);
    if (e.isDirectory()) chownTree(f);
    else chownSync(f, NOBODY, NOBODY);
  }
}

// Processes whose executable lies under `dir`.
function runningUnder(dir) {
  const out = [];
  for (const pid of readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if (readlinkSync(`/proc/${pid}/exe`).startsWith(dir + '/')) out.push({ pid: Number(pid), exe: readlinkSync(`/proc/${pid}/exe`) });
    } catch {}
  }
  return out;
}

async function launch(home, exe, answers) {
  const file = path.join(home, 'answers');
  writeFileSync(file, answers.join('\n') + '\n');
  chownSync(file, NOBODY, NOBODY);
  return new Promise((resolve) => {
    const p = spawn(exe, [`--dialog-answers=${file}`, '--backend=loopback'], {
      uid: NOBODY, gid: NOBODY, cwd: home, env: { PATH: process.env.PATH, HOME: home }, stdio: ['ignore', 'pipe', 'pipe'],
    });
    let err = '';
    p.stderr.on('data', (d) => (err += d));
    // A guard against a hang only: on a machine with every core busy a move takes tens of seconds.
    const timer = setTimeout(() => p.kill('SIGKILL'), 120000);
    p.on('exit', (code) => {
      clearTimeout(timer);
      const dialogs = err.split('\n').filter((l) => l.startsWith('dialog: ')).map((l) => JSON.parse(l.slice(8)));
      resolve({ code, dialogs, stderr: err });
    });
  });
}

// The copies started under `home` (killed once seen). A copy is reopened within 0.2 s of the first one's end;
// when none is expected, 1.5 s without one is taken as none.
async function reopened(home, expected) {
  for (let i = 0; i < (expected ? 100 : 15); i++) {
    const found = runningUnder(home);
    if (found.length) {
      for (const f of found) process.kill(f.pid, 'SIGKILL');
      return found.map((f) => f.exe);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return [];
}

const cases = [
  { name: 'move from Downloads', from: 'Downloads/Velmora.app', answers: ['0'],
    code: 0, dialogs: [{ ...MOVE_Q, answer: 0 }], installed: '0.3.2', reopens: 'Applications/Velmora.app' },
  { name: 'the person quits', from: 'Downloads/Velmora.app', answers: ['1'],
    code: 0, dialogs: [{ ...MOVE_Q, answer: 1 }], installed: null, reopens: null },
  { name: 'the same version installed: handed over without a question', from: 'Downloads/Velmora.app',
    existing: { version: '0.3.2' }, answers: [], code: 0, dialogs: [], installed: '0.3.2', reopens: 'Applications/Velmora.app' },
  { name: 'a newer version installed: handed over', from: 'Downloads/Velmora.app', existing: { version: '0.4.0' },
    answers: [], code: 0, dialogs: [], installed: '0.4.0', reopens: 'Applications/Velmora.app' },
  { name: 'an older version installed: replaced, the old one in the Trash', from: 'Downloads/Velmora.app',
    existing: { version: '0.3.1' }, answers: ['0'], code: 0, dialogs: [{ ...MOVE_Q, answer: 0 }], installed: '0.3.2',
    trashed: true, reopens: 'Applications/Velmora.app' },
  { name: 'translocated, the same version installed but quarantined: no hand-over, replaced on confirmation',
    from: 'AppTranslocation/D1/d/Velmora.app', existing: { version: '0.3.2', quarantine: true }, answers: ['0'], code: 0,
    dialogs: [{ ...MOVE_Q, answer: 0 }], installed: '0.3.2', trashed: true, reopens: 'Applications/Velmora.app' },
  { name: 'translocated, the same version installed without quarantine: handed over',
    from: 'AppTranslocation/D1/d/Velmora.app', existing: { version: '0.3.2' }, answers: [], code: 0, dialogs: [],
    installed: '0.3.2', reopens: 'Applications/Velmora.app' },
  { name: 'another application at the target is kept', from: 'Downloads/Velmora.app',
    existing: { version: '0.1.0', identifier: 'org.example.other' }, answers: ['0', '0'], code: 1,
    dialogs: [{ ...MOVE_Q, answer: 0 }, { ...FAILED, answer: 0 }], installed: '0.1.0', reopens: null },
  { name: 'an unsigned bundle is not moved', from: 'Downloads/Velmora.app', bundleOpts: ['--unsigned'], answers: ['0', '0'],
    code: 1, dialogs: [{ ...MOVE_Q, answer: 0 }, { ...FAILED, answer: 0 }], installed: null, reopens: null },
  { name: 'a changed bundle is not moved', from: 'Downloads/Velmora.app', tamper: true, answers: ['0', '0'],
    code: 1, dialogs: [{ ...MOVE_Q, answer: 0 }, { ...FAILED, answer: 0 }], installed: null, reopens: null },
  { name: 'a folder whose name only begins with Applications is outside', from: 'Applications Copy/Velmora.app',
    answers: ['1'], code: 0, dialogs: [{ ...MOVE_Q, answer: 1 }], installed: null, reopens: null },
  { name: 'already placed: the application starts', from: 'Applications/Velmora.app', answers: [], code: null,
    dialogs: [], installed: '0.3.2', reopens: null, starts: true },
];

for (const c of cases) {
  test(`placement: ${c.name}`, { skip: !BUNDLE_TOOL && 'VELMORA_BUNDLE is not set' }, async () => {
    const home = mkdtempSync(path.join(os.tmpdir(), 'vm-place-'));
    try {
      const from = path.join(home, c.from);
      makeBundle(from, c.bundleOpts ?? []);
      if (c.tamper) writeFileSync(path.join(from, 'Contents', 'extra.txt'), 'added after signing');
      if (c.existing) {
        makeBundle(path.join(home, 'Applications/Velmora.app'),
                   [`--version=${c.existing.version}`, ...(c.existing.identifier ? [`--identifier=${c.existing.identifier}`] : [])]);
      }
      if (c.existing?.quarantine) {
        execFileSync('/usr/bin/python3', ['-c', 'import os,sys; os.setxattr(sys.argv[1], "user.com.apple.quarantine", b"0081;0;x;")',
                                          path.join(home, 'Applications/Velmora.app')]);
      }
      chownTree(home);
      const exe = path.join(from, 'Contents/MacOS/Velmora');
      let r;
      if (c.starts) {
        const p = spawn(exe, ['--backend=loopback'], { uid: NOBODY, gid: NOBODY, env: { PATH: process.env.PATH, HOME: home }, stdio: ['ignore', 'pipe', 'pipe'] });
        const line = await new Promise((res) => p.stdout.once('data', (d) => res(String(d))));
        assert.match(line, /^window main http:\/\/127\.0\.0\.1:\d+\//);
        p.kill('SIGTERM');
        r = await new Promise((res) => p.on('exit', (code) => res({ code: null, dialogs: [], exitCode: code })));
        assert.equal(r.exitCode, 0);
      } else {
        r = await launch(home, exe, c.answers);
      }
      assert.equal(r.code, c.code, r.stderr);
      assert.deepEqual(r.dialogs, c.dialogs);
      const target = path.join(home, 'Applications/Velmora.app');
      if (c.installed) {
        const plist = execFileSync('cat', [path.join(target, 'Contents/Info.plist')]).toString();
        assert.match(plist, new RegExp(`<string>${c.installed.replace(/\./g, '\\.')}</string>`));
      } else {
        assert.equal(existsSync(target), false);
      }
      const apps = path.join(home, 'Applications');
      if (existsSync(apps)) assert.deepEqual(readdirSync(apps).filter((n) => n.startsWith('.velmora-move-')), []);
      const trash = path.join(home, '.local/share/Trash');
      assert.equal(existsSync(path.join(trash, 'files/Velmora.app')), !!c.trashed);
      if (c.trashed) assert.ok(existsSync(path.join(trash, 'info/Velmora.app.trashinfo')));
      assert.ok(existsSync(from), 'the running bundle stays where it was');
      const opened = await reopened(home, !!c.reopens);
      assert.deepEqual(opened, c.reopens ? [path.join(home, c.reopens, 'Contents/MacOS/Velmora')] : []);
      // The launcher entry: written for the moved copy before it is reopened and by a copy started in its place,
      // never for a copy outside the Applications folder (a handed-over copy may have written its own).
      const entry = path.join(home, '.local/share/applications/co.velmora.desktop.preview.desktop');
      const moved = c.code === 0 && c.dialogs.some((d) => d.message === MOVE_Q.message && d.answer === 0);
      if (moved || c.starts) assert.ok(existsSync(entry), 'the launcher entry was written');
      if (!c.reopens && !c.starts) assert.equal(existsSync(entry), false, 'no launcher entry without a placed copy');
      if (existsSync(entry)) {
        const exec = readFileSync(entry, 'utf8').split('\n').find((l) => l.startsWith('Exec='));
        assert.equal(exec, `Exec="${path.join(target, 'Contents/MacOS/Velmora')}"`);
        execFileSync('desktop-file-validate', [entry]);
      }
    } finally {
      for (const f of runningUnder(home)) process.kill(f.pid, 'SIGKILL');
      rmSync(home, { recursive: true, force: true });
    }
  });
}
