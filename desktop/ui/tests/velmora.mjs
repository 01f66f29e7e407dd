// Starts the Velmora executable on the loopback backend in a fresh home folder and talks to its test control
// socket. Used by the browser and process tests.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const EXE = process.env.VELMORA;
if (!EXE) throw new Error('VELMORA must name the Velmora executable');

export class Velmora {
  // `exe`: another copy of the executable (a placed bundle's, say) instead of the built one.
  static async start({ home, extraArgs = [], exe = EXE } = {}) {
    const v = new Velmora();
    v.ownHome = !home;
    v.home = home ?? mkdtempSync(path.join(os.tmpdir(), 'vm-'));
    v.control = path.join(v.home, 'ctl');
    v.windowLines = [];
    v.stderr = '';
    v.proc = spawn(exe, ['--backend=loopback', `--test-control=${v.control}`, ...extraArgs], {
      env: { PATH: process.env.PATH, HOME: v.home, NO_AT_BRIDGE: '1' },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    v.exited = new Promise((resolve) => v.proc.on('exit', (code, signal) => resolve({ code, signal })));
    v.waiters = [];
    let buf = '';
    v.proc.stdout.on('data', (d) => {
      buf += d;
      let nl;
      while ((nl = buf.indexOf('\n')) >= 0) {
        const line = buf.slice(0, nl);
        buf = buf.slice(nl + 1);
        const m = /^window (\S+) (\S+)$/.exec(line);
        if (m) {
          v.windowLines.push({ label: m[1], url: m[2] });
          v.waiters = v.waiters.filter((w) => !w());
        }
      }
    });
    v.proc.stderr.on('data', (d) => (v.stderr += d));
    await v.window('main');
    return v;
  }

  // The address printed for the window `label` (waits for it).
  window(label, timeoutMs = 120000) {
    const find = () => [...this.windowLines].reverse().find((w) => w.label === label);
    const found = find();
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const t = setTimeout(() => reject(new Error(`no window ${label}; stderr: ${this.stderr}`)), timeoutMs);
      this.waiters.push(() => {
        const w = find();
        if (w) {
          clearTimeout(t);
          resolve(w);
        }
        return !!w;
      });
    });
  }

  origin() {
    return new URL(this.windowLines[0].url).origin;
  }

  // One control request; resolves with its answer, or fails with the error the application gave.
  ctl(request) {
    return controlAnswer(this.control, request);
  }

  // Repeats a control request until `accept` takes its answer (by default: until it is not null), for state
  // the application builds after its window appears, such as the drawn status menu. Fails after `timeoutMs`.
  async until(request, accept = (r) => r !== null, timeoutMs = 60000) {
    const deadline = Date.now() + timeoutMs;
    for (;;) {
      const r = await this.ctl(request);
      if (accept(r)) return r;
      if (Date.now() > deadline) throw new Error(`control ${JSON.stringify(request)}: still ${JSON.stringify(r)}`);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill('SIGKILL');
    await this.exited;
    if (this.ownHome) rmSync(this.home, { recursive: true, force: true });
  }
}

// One request to the control socket at `socket`; resolves with the parsed reply line.
export function controlRequest(socket, request) {
  return new Promise((resolve, reject) => {
    const c = net.createConnection(socket);
    let buf = '';
    c.on('data', (d) => {
      buf += d;
      const nl = buf.indexOf('\n');
      if (nl >= 0) {
        c.end();
        resolve(JSON.parse(buf.slice(0, nl)));
      }
    });
    c.on('error', reject);
    c.write(JSON.stringify(request) + '\n');
  });
}

// One request to the control socket at `socket`; resolves with its answer, or fails with the error it gave.
export async function controlAnswer(socket, request) {
  const r = await controlRequest(socket, request);
  if ('error' in r) throw new Error(`control ${JSON.stringify(request)}: ${r.error}`);
  return r.ok;
}

// Runs the executable once more with `args` in `home` and resolves with its exit status and outputs.
export function runOnce(home, args, timeoutMs = 120000) {
  return new Promise((resolve, reject) => {
    const p = spawn(EXE, args, { env: { PATH: process.env.PATH, HOME: home }, stdio: ['ignore', 'pipe', 'pipe'] });
    let err = '';
    let out = '';
    p.stderr.on('data', (d) => (err += d));
    p.stdout.on('data', (d) => (out += d));
    const t = setTimeout(() => {
      p.kill('SIGKILL');
      reject(new Error('timed out'));
    }, timeoutMs);
    p.on('exit', (code, signal) => {
      clearTimeout(t);
      resolve({ code, signal, stderr: err, stdout: out });
    });
  });
}
