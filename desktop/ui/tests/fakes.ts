// Fake timers and a scripted client for the pure modules' tests (Node 18's runner has no timer mocks).
import type { Client, Timers } from '../src/platform';

export class FakeTimers implements Timers {
  time: number;
  private seq = 0;
  private timers = new Map<number, { at: number; fn: () => void; every: number | null }>();
  constructor(start: number) {
    this.time = start;
  }
  now() {
    return this.time;
  }
  setTimeout(fn: () => void, ms: number) {
    const id = ++this.seq;
    this.timers.set(id, { at: this.time + ms, fn, every: null });
    return id;
  }
  setInterval(fn: () => void, ms: number) {
    const id = ++this.seq;
    this.timers.set(id, { at: this.time + ms, fn, every: ms });
    return id;
  }
  clearTimeout(h: unknown) {
    this.timers.delete(h as number);
  }
  clearInterval(h: unknown) {
    this.timers.delete(h as number);
  }
  // Moves the clock by `ms`, firing due timers in order and letting promises settle after each.
  async advance(ms: number) {
    const end = this.time + ms;
    for (;;) {
      await flush();
      let next: [number, { at: number; fn: () => void; every: number | null }] | null = null;
      for (const e of this.timers) if (e[1].at <= end && (!next || e[1].at < next[1].at)) next = e;
      if (!next) break;
      const [id, t] = next;
      this.time = t.at;
      if (t.every === null) this.timers.delete(id);
      else t.at += t.every;
      t.fn();
    }
    this.time = end;
    await flush();
  }
}

export async function flush() {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

type Reply = { ok: unknown } | { error: unknown } | { defer: true };

export class ScriptedClient implements Client {
  calls: { cmd: string; args: Record<string, unknown>; at: number }[] = [];
  replies: Record<string, Reply | Reply[]> = {};
  pending: { cmd: string; resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
  handlers = new Map<string, Set<(p: unknown) => void>>();
  constructor(private timers: { now(): number }) {}
  invoke(cmd: string, args: Record<string, unknown> = {}) {
    this.calls.push({ cmd, args, at: this.timers.now() });
    let r = this.replies[cmd];
    if (Array.isArray(r)) r = r.length > 1 ? r.shift()! : r[0];
    if (!r) return Promise.reject('unscripted_command');
    if ('defer' in r) return new Promise((resolve, reject) => this.pending.push({ cmd, resolve, reject }));
    if ('error' in r) return Promise.reject(r.error);
    return Promise.resolve(structuredCloneish(r.ok));
  }
  listen(event: string, fn: (p: unknown) => void) {
    let s = this.handlers.get(event);
    if (!s) this.handlers.set(event, (s = new Set()));
    s.add(fn);
    return Promise.resolve(() => { s!.delete(fn); });
  }
  emit(event: string, payload: unknown) {
    for (const h of [...(this.handlers.get(event) ?? [])]) h(payload);
  }
  settle(cmd: string, outcome: { ok: unknown } | { error: unknown }) {
    const i = this.pending.findIndex((p) => p.cmd === cmd);
    if (i < 0) throw new Error(`nothing pending for ${cmd}`);
    const [p] = this.pending.splice(i, 1);
    if ('error' in outcome) p.reject(outcome.error);
    else p.resolve(outcome.ok);
  }
  count(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).length;
  }
  times(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd).map((c) => c.at);
  }
}

function structuredCloneish<T>(v: T): T {
  return v === undefined ? v : JSON.parse(JSON.stringify(v));
}
