// The GitHub approval window: one request at a time out of the daemon's view, the person's answer through
// `github_decide`, and the rules by which the window closes itself.

import type { GithubRequest } from './model';
import { Client, Notifier, TimerHandle, Timers, WindowClient, isObject } from './platform';

export type Answer = 'approved' | 'denied' | 'expired' | 'wrong' | 'off';
const ANSWERS: Answer[] = ['approved', 'denied', 'expired', 'wrong', 'off'];

export const CLOSE_AFTER_MS = 3_000;
export const TICK_MS = 1_000;

export interface ApprovalOptions {
  client: Client;
  window: Pick<WindowClient, 'close'>;
  timers: Timers;
}

function isRequest(r: unknown): r is GithubRequest {
  return isObject(r) && typeof r.id === 'string';
}

export class Approval extends Notifier {
  requests: GithubRequest[] | null = null;
  current: GithubRequest | null = null;
  answer: Answer | null = null;
  handled = new Set<string>();
  busy = false;
  failed = false;
  closed = false;
  now: number;
  windowClosed = false;
  private closeTimer: TimerHandle | null = null;
  private tick: TimerHandle | null = null;
  private heard = false;
  private stop: (() => unknown) | null = null;
  private gone = false;
  private readonly opts: ApprovalOptions;

  constructor(opts: ApprovalOptions) {
    super();
    this.opts = opts;
    this.now = Math.floor(opts.timers.now() / 1000);
  }

  start(): void {
    const t = this.opts.timers;
    this.tick = t.setInterval(() => {
      this.now = Math.floor(t.now() / 1000);
      this.step();
    }, TICK_MS);
    this.opts.client.listen('code-view', (p) => {
      this.heard = true;
      this.take(p);
    }).then(
      (stop) => {
        if (this.gone) {
          void stop();
          return;
        }
        this.stop = stop;
        this.opts.client.invoke('code_view').then(
          (v) => { if (!this.heard) this.take(v); },
          () => { if (!this.heard) this.take(null); },
        );
      },
      () => {},
    );
  }

  dispose(): void {
    this.gone = true;
    const t = this.opts.timers;
    if (this.tick !== null) t.clearInterval(this.tick);
    this.cancelClose();
    if (this.stop) {
      try {
        void Promise.resolve(this.stop()).catch(() => {});
      } catch {
        // already ended
      }
    }
  }

  // A view (or null) from the event or from `code_view`.
  take(view: unknown): void {
    if (this.gone) return;
    this.closed = !isObject(view);
    const github = isObject(view) && isObject(view.github) ? view.github : null;
    const list = github && Array.isArray(github.requests) ? github.requests.filter(isRequest) : [];
    this.requests = list;
    this.step();
  }

  get live(): GithubRequest[] {
    return (this.requests ?? []).filter((r) => typeof r.expires_at === 'number' && r.expires_at > this.now && !this.handled.has(r.id));
  }

  get waiting(): number {
    return this.live.filter((r) => r.id !== this.current?.id).length;
  }

  // Picks the request to show after every change, and closes the window when nothing is left.
  step(): void {
    if (this.gone) return;
    if (this.closed && !this.busy) {
      this.closeWindow();
      this.changed();
      return;
    }
    if (this.requests !== null && this.answer === null && !this.busy) {
      const cur = this.current;
      if (cur && !(cur.expires_at > this.now)) {
        this.answered('expired');
        return;
      }
      if (!cur || !this.requests.some((r) => r.id === cur.id)) {
        this.failed = false;
        this.current = this.live[0] ?? null;
        if (!this.current) this.closeWindow();
      }
    }
    this.scheduleClose();
    this.changed();
  }

  async decide(decision: 'choose' | 'deny' | 'off', choice?: string): Promise<void> {
    const req = this.current;
    if (this.busy || !req || this.gone) return;
    if (this.answer !== null && !(this.answer === 'wrong' && decision === 'off')) return;
    this.busy = true;
    this.failed = false;
    this.changed();
    try {
      const args: Record<string, unknown> = { request: req.id, decision };
      if (decision === 'choose') args.choice = choice;
      const reply = await this.opts.client.invoke('github_decide', args);
      if (typeof reply !== 'string' || !ANSWERS.includes(reply as Answer)) throw new Error('no answer');
      this.busy = false;
      this.answered(reply as Answer);
    } catch {
      this.failed = true;
    } finally {
      this.busy = false;
      this.step();
    }
  }

  private answered(a: Answer): void {
    this.answer = a;
    if (this.current) this.handled.add(this.current.id);
    if (a === 'off') for (const r of this.requests ?? []) this.handled.add(r.id);
    this.failed = false;
    this.cancelClose();
    this.step();
  }

  // "Show next": the next live request, or the window closes when none is left.
  showNext(): void {
    this.answer = null;
    this.current = null;
    this.cancelClose();
    this.step();
  }

  private scheduleClose(): void {
    const a = this.answer;
    const closes = (a === 'approved' || a === 'denied' || a === 'expired') && this.waiting === 0;
    if (!closes) {
      this.cancelClose();
      return;
    }
    if (this.closeTimer === null) {
      this.closeTimer = this.opts.timers.setTimeout(() => {
        this.closeTimer = null;
        this.closeWindow();
        this.changed();
      }, CLOSE_AFTER_MS);
    }
  }

  private cancelClose(): void {
    if (this.closeTimer !== null) {
      this.opts.timers.clearTimeout(this.closeTimer);
      this.closeTimer = null;
    }
  }

  private closeWindow(): void {
    if (this.windowClosed) return;
    this.windowClosed = true;
    this.opts.window.close().catch(() => {});
  }
}
