// The page against a scripted bridge: the real page served by `Velmora --backend=loopback` (real policy,
// hashed assets) in Debian's Chromium, with a bridge of the native one's shape installed before the page's
// script by `addInitScript`. Replies are scripted per command; every call is logged with the page's clock.
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import assert from 'node:assert/strict';
import * as esbuild from 'esbuild';
import { chromium } from 'playwright-core';
import { Velmora } from './velmora.mjs';

// The interface's table of Linux wording (src/words.ts), compiled on the fly: {LINUX_WORDS, MAC_WORDS}.
export async function wordsTable() {
  const src = process.env.VELMORA_UI_SRC;
  if (!src) throw new Error('VELMORA_UI_SRC must name the interface\'s source folder');
  const out = await esbuild.build({
    entryPoints: [path.join(src, 'src', 'words.ts')], bundle: true, write: false, format: 'esm', platform: 'node',
    logLevel: 'silent',
  });
  return import(`data:text/javascript;base64,${Buffer.from(out.outputFiles[0].text).toString('base64')}`);
}

// One pattern of the words no page text may hold; "Mac" only as a word of its own ("Mac9" is a machine's name,
// "Machines" a page), the others anywhere.
export function macPattern(words) {
  const esc = (w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  return new RegExp(words.map((w) => (w === 'Mac' ? `\\b${esc(w)}\\b` : esc(w))).join('|'));
}
const MAC = macPattern((await wordsTable()).MAC_WORDS);

// Everything of the page a person reads: its text, the window title and the accessible names and hints.
export function pageWords(page) {
  return page.evaluate(() => {
    const parts = [document.title, document.body.innerText];
    for (const el of document.querySelectorAll('[aria-label], [title], [alt], [placeholder], [aria-description]')) {
      for (const a of ['aria-label', 'title', 'alt', 'placeholder', 'aria-description']) {
        if (el.hasAttribute(a)) parts.push(el.getAttribute(a));
      }
    }
    return parts.join('\n');
  });
}

export const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
  '--disable-renderer-backgrounding', '--disable-background-timer-throttling',
];

export const SHOTS = path.resolve('screenshots');

// Runs in the page before its own script. A reply is {ok: value}, {error: code}, {defer: true} (held until
// the test settles it) or {seq: [reply, ...]} (taken in order, the last one repeating).
function installFake(cfg) {
  const calls = [];
  const handlers = new Map();
  const pending = [];
  const fake = {
    calls,
    pending,
    replies: cfg.replies ?? {},
    emit(event, payload) {
      for (const h of [...(handlers.get(event) ?? [])]) h(payload);
    },
    listeners(event) {
      return (handlers.get(event) ?? new Set()).size;
    },
    settle(cmd, outcome) {
      const i = pending.findIndex((p) => p.cmd === cmd);
      if (i < 0) throw new Error(`nothing pending for ${cmd}`);
      const [p] = pending.splice(i, 1);
      if ('error' in outcome) p.reject(outcome.error);
      else p.resolve(outcome.ok);
    },
  };
  window.__fake = fake;
  const answer = (cmd) => {
    let spec = fake.replies[cmd];
    if (spec && Array.isArray(spec.seq)) spec = spec.seq.length > 1 ? spec.seq.shift() : spec.seq[0];
    if (spec === undefined) return Promise.reject('unscripted_command');
    if (spec.defer) return new Promise((resolve, reject) => pending.push({ cmd, resolve, reject }));
    if ('error' in spec) return Promise.reject(spec.error);
    return Promise.resolve(JSON.parse(JSON.stringify(spec.ok ?? null)));
  };
  const windowOp = (name) => (...args) => {
    calls.push({ cmd: `window.${name}`, args, at: Date.now() });
    return Promise.resolve();
  };
  window.velmoraBridge = {
    label: cfg.label,
    invoke(cmd, args) {
      calls.push({ cmd, args: args ?? {}, at: Date.now() });
      return answer(cmd);
    },
    listen(event, fn) {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(fn);
      return Promise.resolve(() => {
        set.delete(fn);
        return Promise.resolve();
      });
    },
    window: Object.fromEntries(['show', 'setFocus', 'close', 'setSize', 'startDragging', 'toggleMaximize']
      .map((n) => [n, windowOp(n)])),
  };
}

export class Harness {
  static async start() {
    const h = new Harness();
    h.app = await Velmora.start();
    h.profile = mkdtempSync(path.join(os.tmpdir(), 'vm-pages-'));
    h.browser = await chromium.launchPersistentContext(h.profile, {
      executablePath: '/usr/bin/chromium',
      headless: true,
      args: CHROMIUM_ARGS,
      viewport: { width: 760, height: 520 },
    });
    mkdirSync(SHOTS, { recursive: true });
    return h;
  }

  async stop() {
    await this.browser?.close();
    await this.app?.stop();
    if (this.profile) rmSync(this.profile, { recursive: true, force: true });
  }

  // A page with the fake bridge (unless `bridge` is false), its clock installed at `time`, and the theme stored.
  // `init`, when given, is one more script that runs in the page before its own (after the fake bridge's).
  async open({ label = 'main', replies = {}, time, theme, bridge = true, colorScheme = 'light', viewport, init } = {}) {
    const page = await this.browser.newPage();
    await page.emulateMedia({ colorScheme });
    if (viewport) await page.setViewportSize(viewport);
    // The clock stands still at `time` until the test moves it.
    if (time !== undefined) {
      await page.clock.install({ time: time - 1000 });
      await page.clock.pauseAt(time);
    }
    await page.addInitScript(([t]) => {
      if (t === null) localStorage.removeItem('velmora.theme');
      else localStorage.setItem('velmora.theme', t);
    }, [theme ?? null]);
    if (bridge) await page.addInitScript(installFake, { label, replies });
    if (init) await page.addInitScript(init);
    page.on('pageerror', (e) => { page.errors = [...(page.errors ?? []), String(e)]; });
    // No fragment: without the fake, the page finds no bridge at all.
    await page.goto(`${this.app.origin()}/index.html`);
    return page;
  }
}

export const calls = (page, cmd) =>
  page.evaluate((c) => window.__fake.calls.filter((x) => !c || x.cmd === c), cmd);
export const setReply = (page, cmd, spec) =>
  page.evaluate(([c, s]) => { window.__fake.replies[c] = s; }, [cmd, spec]);
export const emit = (page, event, payload) =>
  page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
export const settle = (page, cmd, outcome) =>
  page.evaluate(([c, o]) => window.__fake.settle(c, o), [cmd, outcome]);

// Saves the state as a PNG, and checks on the way that it speaks of this computer, never of the Mac.
export async function shot(page, name) {
  const words = await pageWords(page);
  const found = MAC.exec(words);
  assert.equal(found, null, `${name} shows "${found?.[0]}" in: ${words}`);
  await page.screenshot({ path: path.join(SHOTS, `${name}.png`) });
}

// Waits until `fn` (run in the page) returns a truthy value, then returns it.
export async function until(page, fn, arg) {
  const h = await page.waitForFunction(fn, arg, { timeout: 10000 });
  return h.jsonValue();
}
