// The desktop process as a person and the system see it: agent mode, a second launch, closing the main
// window, exit requests with and without a code, and the termination signals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { EXE, Velmora, runOnce } from './velmora.mjs';

test('agent mode and interface mode are told apart by the exact single argument', async (t) => {
  const v = await Velmora.start();
  t.after(() => v.stop());
  const home = v.home;
  const r = await runOnce(home, ['vel']);
  assert.equal(r.code, 78);
  assert.equal(r.stderr, '', 'the agent prints nothing');
  // Anything else is interface mode; with an instance running in the same home it hands over and ends 0.
  // Bare words are ignored, and so is what follows "--", options or not.
  for (const args of [['vel', 'x'], ['VEL'], ['vel '], [], ['--', '--backend=bad'], ['x', '--', '--frobnicate']]) {
    const o = await runOnce(home, args);
    assert.equal(o.code, 0, `${JSON.stringify(args)}: ${o.stderr}`);
  }
});

test('the command line: usage, version and unknown options answer without starting the application', async (t) => {
  const { mkdtempSync, readdirSync, rmSync } = await import('node:fs');
  const os = await import('node:os');
  const path = await import('node:path');
  const home = mkdtempSync(path.join(os.tmpdir(), 'vm-cli-'));
  t.after(() => rmSync(home, { recursive: true, force: true }));
  const usage = /^usage: Velmora \[--backend=auto\|webkit\|loopback\] /;
  const cases = [
    { args: ['--help'], code: 0, stdout: usage, stderr: /^$/ },
    { args: ['-h'], code: 0, stdout: usage, stderr: /^$/ },
    { args: ['--backend=loopback', '--help'], code: 0, stdout: usage, stderr: /^$/ },
    { args: ['--version'], code: 0, stdout: /^Velmora \d+\.\d+\.\d+\n$/, stderr: /^$/ },
    { args: ['--frobnicate'], code: 2, stdout: /^$/, stderr: /^Velmora: unknown option '--frobnicate'\nusage: Velmora / },
    { args: ['-x', '--help'], code: 2, stdout: /^$/, stderr: /^Velmora: unknown option '-x'\nusage: Velmora / },
    { args: ['--backend'], code: 2, stdout: /^$/, stderr: /^Velmora: unknown option '--backend'\n/ },
  ];
  // An option of ours with a value it does not take: one line naming what it takes, wherever it stands.
  const takes = {
    backend: 'auto, webkit or loopback',
    tray: 'auto, recording or ayatana',
    monitor: 'WxH\\+X\\+Y@SCALE or none',
    'test-control': 'the path of a socket to listen on',
    'dialog-answers': 'the path of a file of answers',
    'time-divisor': 'a whole number from 1 to 1000',
    'test-fail': 'tray or tray,show',
  };
  for (const [args, option] of [
    [['--backend=bad'], 'backend'],
    [['--backend='], 'backend'],
    [['--backend=WEBKIT'], 'backend'],
    [['--backend=loopback', '--backend=bad'], 'backend'],
    [['word', '--backend=bad'], 'backend'],
    [['--tray=xyz'], 'tray'],
    [['--monitor=big'], 'monitor'],
    [['--backend=webkit', '--monitor=0x0+0+0@1'], 'monitor'],
    [['--test-control='], 'test-control'],
    [['--dialog-answers='], 'dialog-answers'],
    [['--time-divisor=0'], 'time-divisor'],
    [['--time-divisor=1001', '--backend=loopback'], 'time-divisor'],
    [['--test-fail=show'], 'test-fail'],
  ]) {
    cases.push({ args, code: 2, stdout: /^$/, stderr: new RegExp(`^Velmora: --${option} takes ${takes[option]}\n$`) });
  }
  for (const c of cases) {
    const r = await runOnce(home, c.args, 30000);
    const what = JSON.stringify(c.args);
    assert.equal(r.code, c.code, `${what}: ${r.stderr}`);
    assert.match(r.stdout, c.stdout, what);
    assert.match(r.stderr, c.stderr, what);
  }
  assert.deepEqual(readdirSync(home), [], 'nothing was started, so nothing was written');
});

test('a second launch brings main back un-minimised and focused', async (t) => {
  const v = await Velmora.start();
  t.after(() => v.stop());
  await v.ctl({ op: 'user', label: 'main', action: 'minimize' });
  await v.ctl({ op: 'user', label: 'main', action: 'close' });
  let [w] = await v.ctl({ op: 'windows' });
  assert.deepEqual([w.visible, w.minimized, w.focused], [false, true, false]);
  const second = await runOnce(v.home, ['argument'], 15000);
  assert.equal(second.code, 0, second.stderr);
  // Without a display (none in this environment) the native window can't open, and the launch says so.
  assert.match(second.stderr, /^Velmora: cannot open the display; the window is served on the loopback interface instead$/m);
  [w] = await v.ctl({ op: 'windows' });
  assert.deepEqual(w, {
    label: 'main', visible: true, focused: true, minimized: false, width: 760, height: 520, x: 0, y: 0, title: 'Velmora',
  });
  assert.equal(v.proc.exitCode, null);
});

test('closing main and an exit request without a code keep the process; reopen shows main', async (t) => {
  const v = await Velmora.start();
  t.after(() => v.stop());
  const menu = await v.until({ op: 'menu' });
  assert.ok(menu.items.some((i) => i.id === 'quit'), 'the menu-bar item exists');
  await v.ctl({ op: 'user', label: 'main', action: 'close' });
  assert.equal((await v.ctl({ op: 'windows' }))[0].visible, false);
  await v.ctl({ op: 'reopen' });
  assert.equal((await v.ctl({ op: 'windows' }))[0].visible, true);
  await v.ctl({ op: 'exit', code: null });
  const ws = await v.ctl({ op: 'windows' });
  assert.deepEqual(ws.map((w) => [w.label, w.visible]), [['main', false]], 'hidden, still running');
  assert.equal(v.proc.exitCode, null);
});

test('an exit request with a code ends the process with it; SIGTERM and SIGHUP end it with 0', async () => {
  for (const how of [{ op: 'exit', code: 0 }, { op: 'exit', code: 3 }, 'SIGTERM', 'SIGHUP']) {
    const v = await Velmora.start();
    if (typeof how === 'string') v.proc.kill(how);
    else await v.ctl(how);
    const r = await v.exited;
    assert.deepEqual(r, { code: typeof how === 'string' ? 0 : how.code, signal: null }, JSON.stringify(how));
    await v.stop();
  }
});

test('the instance socket is owner-only and refuses messages beyond its limit', async (t) => {
  const v = await Velmora.start();
  t.after(() => v.stop());
  const { statSync } = await import('node:fs');
  const net = await import('node:net');
  const sock = `${v.home}/.local/share/co.velmora.desktop.preview/instance.sock`;
  assert.equal(statSync(sock).mode & 0o777, 0o600);
  assert.equal(statSync(v.control).mode & 0o777, 0o600);
  // 80 KiB without a newline: the instance drops the connection without answering.
  const answer = await new Promise((resolve) => {
    const c = net.createConnection(sock);
    let got = '';
    c.on('data', (d) => (got += d));
    c.on('close', () => resolve(got));
    c.on('error', () => resolve(got));
    c.write('x'.repeat(80 * 1024));
  });
  assert.equal(answer, '');
  await v.ctl({ op: 'user', label: 'main', action: 'minimize' });
  const ws = await v.ctl({ op: 'windows' });
  assert.equal(ws[0].minimized, true, 'the refused message showed nothing');
  assert.ok(EXE);
});
