// What the framework-free modules need of their surroundings, injected so that tests drive them with a fake
// clock: the command, event and window clients, and the wall clock with its timers.

export type TimerHandle = unknown;

export interface Timers {
  now(): number;
  setTimeout(fn: () => void, ms: number): TimerHandle;
  clearTimeout(handle: TimerHandle): void;
  setInterval(fn: () => void, ms: number): TimerHandle;
  clearInterval(handle: TimerHandle): void;
}

export type Unlisten = () => unknown;

export interface Client {
  // Calls a command with named arguments (keys whose value is undefined are left out); rejects with the
  // command's error.
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  // Subscribes to an event; resolves with the function that ends the subscription.
  listen(event: string, fn: (payload: unknown) => void): Promise<Unlisten>;
}

export interface WindowClient {
  show(): Promise<void>;
  setFocus(): Promise<void>;
  close(): Promise<void>;
  setSize(width: number, height: number): Promise<void>;
}

export const browserTimers: Timers = {
  now: () => Date.now(),
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  setInterval: (fn, ms) => setInterval(fn, ms),
  clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
};

export function isObject(v: unknown): v is Record<string, unknown> {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

export function str(v: unknown): string | undefined {
  return typeof v === 'string' ? v : undefined;
}

// Leaves out the keys whose value is undefined.
export function cleanArgs(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args)) if (v !== undefined) out[k] = v;
  return out;
}

// A tiny change notifier shared by the controllers.
export class Notifier {
  private listeners = new Set<() => void>();
  subscribe(fn: () => void): () => void {
    this.listeners.add(fn);
    return () => this.listeners.delete(fn);
  }
  protected changed(): void {
    for (const fn of [...this.listeners]) fn();
  }
}
