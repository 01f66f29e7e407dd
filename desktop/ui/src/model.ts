// The one model of the connection and the account behind the application view: the remote-access status and
// its freshness, the account snapshot, the daemon's code view, and the person's actions on them. It renders
// nothing; the gate, the frame and the pages read its values and call its operations.
//
// Overlap rules: at most one action runs; the ticket is raised by every action and when the view goes away,
// and anything that answers under an older ticket changes nothing; one status read per ticket is in flight;
// status polls and account refreshes coalesce; a status only ever moves to a larger `sequence`.

import { TEXT, cannotConnectSentence, isSignInNeeded, signInSentence } from './messages';
import { Client, Notifier, TimerHandle, Timers, Unlisten, WindowClient, isObject, str } from './platform';

export const MAX_SEQUENCE = 2 ** 53 - 1;
export const FRESH_MS = 90_000;
export const CLOCK_MS = 5_000;
export const ACCOUNT_RETRY_MS = 60_000;
export const LOADING = 'Loading…';

export type Action = 'sign-in' | 'connect' | 'disconnect' | 'sign-out';
export type ConnectionProblem = 'read' | 'change' | null;

export interface Presentation {
  text?: string | null;
  enabled?: boolean;
  online?: boolean;
  actionable?: boolean;
}

export interface Snapshot {
  enabled?: boolean;
  revision?: number | null;
  state?: string;
  error?: unknown;
  operation_id?: unknown;
  stopped?: unknown;
  observed_at_ms?: unknown;
  sequence?: unknown;
  presentation?: Presentation | null;
  [k: string]: unknown;
}

export interface Profile {
  principal_id?: string;
  display_name?: string | null;
  login?: string | null;
  email?: string | null;
  provider?: string | null;
  avatar_url?: string | null;
  team?: { name?: string | null; role?: string | null } | null;
}

export interface AccountSnapshot {
  selected?: boolean;
  binding?: string | null;
  server?: string | null;
  local_signed_out?: boolean;
  account?: { status?: string; session_id?: string | null; account?: Profile | null } | null;
  device?: { device_id?: string | null; name?: string | null; status?: string | null; revoked_at?: unknown } | null;
  errors?: { account?: unknown; device?: unknown } | null;
}

export interface Device {
  device_id: string;
  name: string;
  mode?: string;
  state?: string;
  alias?: string;
  team?: { slug: string; name: string };
}

export interface Policy {
  revision: number;
  mode: string;
  folders: string[];
}

export interface GithubRequest {
  id: string;
  machine: string;
  repository: string;
  action: { kind: string; branch?: string };
  choices: string[];
  expires_at: number;
}

export interface View {
  live?: boolean;
  device_id?: string;
  account?: Profile | null;
  policy?: Policy | null;
  devices?: Device[];
  github?: { requests?: GithubRequest[]; notices?: unknown[] } | null;
}

export interface SignOutArgs {
  binding: string;
  sessionId: string;
  principalId: string;
}

export const FINAL_REFUSALS = ['denied', 'cancelled', 'expired', 'signed_out'];
const KNOWN_ACCOUNT_STATUSES = ['active', 'pending', 'sign_out_pending', 'expired', 'signed_out', 'denied', 'cancelled'];
const SIGNED_OUT_STATUSES = ['pending', 'sign_out_pending', 'expired', 'signed_out', 'denied', 'cancelled'];

export interface ModelState {
  status: Snapshot | null;
  account: AccountSnapshot | null;
  codeView: View | null;
  action: Action | null;
  feedback: string;
  accountProblem: string;
  connectionProblem: ConnectionProblem;
  locallySignedOut: boolean;
  signInRequested: boolean;
  awaitingBrowser: boolean;
  signOutFailed: boolean;
  clock: number;
  refreshing: boolean;
  consoleBusy: boolean;
  // The first account read and the first status read have answered (either way). Until then the page makes no
  // claim about either: the gate is loading and the header shows no switch position and no connection state.
  accountRead: boolean;
  statusRead: boolean;
}

export interface Derived {
  accountShown: boolean;
  activeAccount: Profile | null;
  matchedView: View | null;
  profile: Profile | null;
  signedIn: boolean;
  fresh: boolean;
  // A status (or the failure to read one) has arrived; `enabled`, `online` and `statusText` mean something.
  statusKnown: boolean;
  enabled: boolean;
  online: boolean;
  statusText: string;
  switchUsable: boolean;
  deviceId: string | null;
  teamMac: boolean;
  teamName: string;
  problemText: string;
  staging: boolean;
}

export function statusError(s: Snapshot | null): string | null {
  return s && typeof s.error === 'string' ? s.error : null;
}

export function isFresh(s: Snapshot | null, clock: number): boolean {
  if (!s) return false;
  const t = s.observed_at_ms;
  return typeof t === 'number' && t > 0 && t <= clock && clock - t <= FRESH_MS;
}

function present(v: unknown): boolean {
  return v !== undefined && v !== null;
}

export function derive(st: ModelState, stagingOrigin: string): Derived {
  const accountShown = !st.locallySignedOut && st.account?.local_signed_out !== true;
  const acct = st.account?.account ?? null;
  const activeAccount = acct && acct.status === 'active' ? acct.account ?? null : null;
  let matchedView: View | null = null;
  const v = st.codeView;
  if (accountShown && v && isObject(v.account)) {
    if (st.account) {
      if (activeAccount && v.account.principal_id === activeAccount.principal_id &&
          v.device_id === st.account.device?.device_id) {
        matchedView = v;
      }
    } else if (v.live === true && st.accountProblem === '') {
      matchedView = v;
    }
  }
  const profile = accountShown ? (matchedView?.account ?? activeAccount) : null;
  const dev = st.account?.device;
  const signedIn = !!profile && (!st.account || (dev?.status === 'verified' && !present(dev?.revoked_at)));
  const fresh = isFresh(st.status, st.clock);
  const enabled = st.status?.presentation?.enabled === true;
  const online = fresh && st.status?.presentation?.online === true;
  const statusKnown = st.status !== null || st.statusRead;
  const statusText = !statusKnown ? LOADING
    : fresh ? (str(st.status?.presentation?.text) ?? 'Disconnected') : 'Disconnected';
  const rev = st.status?.revision;
  const revisionOk = typeof rev === 'number' && Number.isInteger(rev) && rev >= 0 && rev <= MAX_SEQUENCE;
  const switchUsable = signedIn && (
    (enabled && revisionOk) ||
    (fresh && st.connectionProblem === null && st.accountProblem === '' && st.status?.enabled === false &&
     !present(st.status?.operation_id) && !present(st.status?.error)));
  const deviceId = matchedView?.device_id ?? str(st.account?.device?.device_id) ?? null;
  const teamMac = profile?.provider === 'team';
  const teamName = teamMac ? (profile?.display_name || profile?.login || '') : '';
  const problemText = st.accountProblem ||
    (st.connectionProblem === 'read' ? TEXT.readProblem : st.connectionProblem === 'change' ? TEXT.changeProblem : '');
  const staging = typeof st.account?.server === 'string' && st.account.server === stagingOrigin;
  return {
    accountShown, activeAccount, matchedView, profile, signedIn, fresh, statusKnown, enabled, online, statusText,
    switchUsable,
    deviceId, teamMac, teamName, problemText, staging,
  };
}

export function profileName(p: Profile | null | undefined): string {
  return (p?.display_name || p?.login || '') as string;
}

// The second line of the profile: shown only when it differs from the name.
export function profileHandle(p: Profile | null | undefined): string {
  if (!p) return '';
  if (p.provider === 'team') return 'Team';
  if (p.provider === 'github' && p.login) return `${p.login}@GitHub`;
  return (p.email || p.login || '') as string;
}

export function providerName(p: Profile | null | undefined): string {
  return p?.provider === 'github' ? 'GitHub' : p?.provider === 'google' ? 'Google' : '';
}

type Poller = { kind: 'account' | 'status'; ms: number; handle: TimerHandle };

export interface ModelOptions {
  client: Client;
  window: Pick<WindowClient, 'show' | 'setFocus'>;
  timers: Timers;
  stagingOrigin: string;
  // Called when a sign-out starts (the application view then shows Machines).
  onSignOut?: () => void;
}

export class Model extends Notifier implements ModelState {
  status: Snapshot | null = null;
  account: AccountSnapshot | null = null;
  codeView: View | null = null;
  action: Action | null = null;
  feedback = '';
  accountProblem = '';
  connectionProblem: ConnectionProblem = null;
  locallySignedOut = false;
  signInRequested = false;
  awaitingBrowser = false;
  signOutFailed = false;
  pendingSignOut: SignOutArgs | null = null;
  identity: unknown[] | null = null;
  ticket = 0;
  clock: number;
  refreshing = false;
  consoleBusy = false;
  accountRead = false;
  statusRead = false;
  mounted = false;

  private lastSequence = 0;
  // The revision whose stop (`stopped`) the feedback line has already told.
  private stopTold: unknown = null;
  private refreshRequested = false;
  private refreshAfterAction = false;
  private read: { ticket: number; promise: Promise<Snapshot | null> } | null = null;
  private poll: { ticket: number; again: boolean } | null = null;
  private poller: Poller | null = null;
  private accountTimer: TimerHandle | null = null;
  private clockTimer: TimerHandle | null = null;
  private unlistenStatus: Unlisten | null = null;
  private codeSub: { signedOut: boolean; stop: Unlisten | null; gone: boolean } | null = null;
  private readonly opts: ModelOptions;
  private cached: Derived | null = null;

  constructor(opts: ModelOptions) {
    super();
    this.opts = opts;
    this.clock = opts.timers.now();
  }

  get derived(): Derived {
    return (this.cached ??= derive(this, this.opts.stagingOrigin));
  }

  // Every change goes through here: derived values are recomputed, the end of a browser sign-in is noticed,
  // the polling timers follow, and the views hear of it.
  protected changed(): void {
    this.cached = null;
    if (this.mounted) {
      const d = this.derived;
      if (this.awaitingBrowser && d.signedIn && d.online) {
        this.awaitingBrowser = false;
        this.cached = null;
        const w = this.opts.window;
        void w.show().catch(() => {}).then(() => w.setFocus()).catch(() => {});
      }
      this.schedule();
      this.followSignOut();
    }
    super.changed();
  }

  // ---- life of the view ----

  start(): void {
    if (this.mounted) return;
    this.mounted = true;
    const t = this.opts.timers;
    this.clockTimer = t.setInterval(() => {
      this.clock = t.now();
      this.changed();
    }, CLOCK_MS);
    this.refreshAccount();
    const statusSub = this.opts.client.listen('remote-access-observed', (p) => {
      if (isObject(p)) this.accept(p as Snapshot);
      else this.pollStatus();
    });
    statusSub.then(
      (stop) => {
        if (!this.mounted) void stop();
        else {
          this.unlistenStatus = stop;
          this.pollStatus();
        }
      },
      () => {},
    );
    this.changed();
  }

  stop(): void {
    if (!this.mounted) return;
    const t = this.opts.timers;
    if (this.poller) t.clearInterval(this.poller.handle);
    if (this.accountTimer !== null) t.clearInterval(this.accountTimer);
    if (this.clockTimer !== null) t.clearInterval(this.clockTimer);
    this.poller = null;
    this.accountTimer = this.clockTimer = null;
    safeStop(this.unlistenStatus);
    this.unlistenStatus = null;
    this.endCodeSub();
    this.mounted = false;
    this.ticket++;
  }

  // The window gained focus or the document became visible: the polling step runs at once.
  wake(): void {
    if (!this.mounted) return;
    if (this.pollKind() === 'account') this.refreshAccount();
    else this.pollStatus();
  }

  // ---- status ----

  // Accepts a status when it moves the sequence forward; anything else is ignored, also the reply of the
  // person's own action.
  accept(s: unknown): boolean {
    if (!this.mounted || !isObject(s)) return false;
    const seq = s.sequence;
    if (typeof seq !== 'number' || !Number.isInteger(seq) || seq < 1 || seq > MAX_SEQUENCE || seq <= this.lastSequence) {
      return false;
    }
    this.status = s as Snapshot;
    this.statusRead = true;
    this.lastSequence = seq;
    this.connectionProblem = null;
    // Remote access switched off for the person (the app is not where it must run, the core is not
    // compatible ...): the switch went off on its own, so the feedback line says the connection failed, and
    // why when the person can mend it.
    if (typeof s.stopped === 'string' && s.revision !== this.stopTold) {
      this.stopTold = s.revision;
      this.feedback = cannotConnectSentence(s) ?? TEXT.connectFailed;
    }
    this.clock = this.opts.timers.now();
    this.changed();
    return true;
  }

  get acceptedSequence(): number {
    return this.lastSequence;
  }

  readStatus(ticket = this.ticket): Promise<Snapshot | null> {
    if (!this.mounted || ticket !== this.ticket) return Promise.reject(new Error('stale'));
    if (this.read && this.read.ticket === ticket) return this.read.promise;
    const before = this.lastSequence;
    const entry: { ticket: number; promise: Promise<Snapshot | null> } = { ticket, promise: Promise.resolve(null) };
    entry.promise = (async () => {
      try {
        const reply = await this.opts.client.invoke('get_remote_access_status');
        if (ticket === this.ticket) {
          this.accept(reply);
          this.readAnswered();
        }
        return this.status ?? (isObject(reply) ? (reply as Snapshot) : null);
      } catch (e) {
        if (this.mounted && ticket === this.ticket && this.lastSequence === before && this.connectionProblem !== 'change') {
          this.connectionProblem = 'read';
          this.changed();
        }
        if (ticket === this.ticket) this.readAnswered();
        throw e;
      } finally {
        if (this.read === entry) this.read = null;
      }
    })();
    this.read = entry;
    return entry.promise;
  }

  // A read answered without a status the model took (a failure, or a reply it could not use): from now on the
  // page shows what the rules say for that, no longer the loading state.
  private readAnswered(): void {
    if (this.statusRead || !this.mounted) return;
    this.statusRead = true;
    this.changed();
  }

  async pollStatus(): Promise<void> {
    if (this.action || !this.mounted || (this.locallySignedOut && !this.signInRequested)) return;
    if (this.poll && this.poll.ticket === this.ticket) {
      this.poll.again = true;
      return;
    }
    const p = { ticket: this.ticket, again: false };
    this.poll = p;
    try {
      do {
        p.again = false;
        try {
          await this.readStatus(p.ticket);
        } catch {
          // shown through the connection problem
        }
      } while (p.again && p.ticket === this.ticket && !this.action && this.mounted);
    } finally {
      if (this.poll === p) this.poll = null;
    }
  }

  // ---- account ----

  async refreshAccount(): Promise<void> {
    if (this.locallySignedOut && !this.signInRequested) return;
    this.refreshRequested = true;
    if (this.refreshing || this.action || !this.mounted) return;
    this.refreshing = true;
    this.changed();
    try {
      while (this.mounted && this.refreshRequested && !this.action) {
        await this.accountRound();
      }
    } finally {
      this.refreshing = false;
      this.changed();
    }
  }

  private async accountRound(): Promise<void> {
    this.refreshRequested = false;
    const ticket = this.ticket;
    this.readStatus(ticket).catch(() => {});
    let reply: { ok: true; value: unknown } | { ok: false };
    try {
      reply = { ok: true, value: await this.opts.client.invoke('connector_snapshot') };
    } catch {
      reply = { ok: false };
    }
    if (!this.mounted || ticket !== this.ticket) {
      if (!this.locallySignedOut) this.refreshRequested = true;
      return;
    }
    this.clock = this.opts.timers.now();
    this.accountRead = true;
    let usable = false;
    if (reply.ok) {
      const s = (isObject(reply.value) ? reply.value : {}) as AccountSnapshot;
      if (s.local_signed_out === true) this.locallySignedOut = true;
      else if (this.locallySignedOut && !this.signInRequested) {
        this.changed();
        return;
      }
      const status = s.account?.status;
      if (this.signInRequested && typeof status === 'string' && FINAL_REFUSALS.includes(status)) {
        this.signInRequested = false;
        this.awaitingBrowser = false;
      }
      const unusable = s.local_signed_out !== true && s.selected !== false && (
        present(s.errors?.account) || present(s.errors?.device) || !isObject(s.account) ||
        !KNOWN_ACCOUNT_STATUSES.includes(status as string) || (status === 'active' && !isObject(s.account?.account)));
      const list = identityOf(s);
      const changedIdentity = list.some((v, i) => present(v) && (!this.identity || v !== this.identity[i]));
      const signedOut = s.local_signed_out === true || s.selected === false ||
        SIGNED_OUT_STATUSES.includes(status as string) || present(s.device?.revoked_at) || s.device?.status === 'revoked';
      if (signedOut || (unusable && changedIdentity)) {
        usable = signedOut && !unusable;
        this.identity = null;
        this.account = signedOut ? s : null;
      } else if (!unusable) {
        usable = true;
        if (this.signInRequested && status === 'active') {
          this.locallySignedOut = false;
          this.signOutFailed = false;
          this.pendingSignOut = null;
          this.signInRequested = false;
          const inFlight = this.read && this.read.ticket === ticket ? this.read.promise : Promise.resolve(null);
          inFlight.catch(() => null).then(() => this.readStatus(ticket)).catch(() => {});
        }
        this.account = s;
        this.identity = list;
      }
    }
    this.accountProblem = usable ? '' : TEXT.accountProblem;
    this.changed();
  }

  // ---- polling ----

  private pollKind(): 'account' | 'status' {
    return this.awaitingBrowser || this.account?.account?.status === 'pending' ? 'account' : 'status';
  }

  pollInterval(): { kind: 'account' | 'status'; ms: number } {
    const kind = this.pollKind();
    if (kind === 'account') return { kind, ms: 1_000 };
    const s = this.status;
    const errorCondition = this.connectionProblem !== null || present(s?.error) || s?.state === 'error';
    const moving = s?.state === 'starting' || s?.state === 'stopping' || present(s?.operation_id);
    if (moving && !errorCondition) return { kind, ms: 1_000 };
    if (errorCondition || s?.state === 'pairing_required') return { kind, ms: 5_000 };
    return { kind, ms: 60_000 };
  }

  private schedule(): void {
    const t = this.opts.timers;
    const want = this.pollInterval();
    if (!this.poller || this.poller.kind !== want.kind || this.poller.ms !== want.ms) {
      if (this.poller) t.clearInterval(this.poller.handle);
      const handle = t.setInterval(() => {
        if (want.kind === 'account') this.refreshAccount();
        else this.pollStatus();
      }, want.ms);
      this.poller = { ...want, handle };
    }
    if (this.accountProblem && this.accountTimer === null) {
      this.accountTimer = t.setInterval(() => this.refreshAccount(), ACCOUNT_RETRY_MS);
    } else if (!this.accountProblem && this.accountTimer !== null) {
      t.clearInterval(this.accountTimer);
      this.accountTimer = null;
    }
  }

  // ---- code view ----

  // The "code-view" subscription, renewed whenever the locally signed out flag changes.
  private followSignOut(): void {
    if (this.codeSub && this.codeSub.signedOut === this.locallySignedOut) return;
    this.endCodeSub();
    const sub = { signedOut: this.locallySignedOut, stop: null as Unlisten | null, gone: false };
    this.codeSub = sub;
    let key: string | null = null;
    let heard = false;
    this.opts.client.listen('code-view', (p) => {
      if (sub.gone) return;
      heard = true;
      const view = isObject(p) ? (p as View) : null;
      const k = JSON.stringify([view?.account?.principal_id ?? null, view?.device_id ?? null, !isObject(view?.policy)]);
      const differs = key !== null && k !== key;
      key = k;
      this.codeView = view;
      this.changed();
      if (differs) this.refreshAccount();
    }).then(
      (stop) => {
        if (sub.gone) {
          safeStop(stop);
          return;
        }
        sub.stop = stop;
        this.opts.client.invoke('code_view').then(
          (v) => {
            if (sub.gone || heard) return;
            this.codeView = isObject(v) ? (v as View) : null;
            this.changed();
          },
          () => {},
        );
      },
      () => {},
    );
  }

  private endCodeSub(): void {
    if (!this.codeSub) return;
    this.codeSub.gone = true;
    safeStop(this.codeSub.stop);
    this.codeSub = null;
  }

  // ---- actions ----

  private async runAction(kind: 'sign-in' | 'connect' | 'disconnect'): Promise<void> {
    if (this.action) return;
    const signIn = kind === 'sign-in';
    const revision = this.status?.revision;
    this.ticket++;
    const ticket = this.ticket;
    if (signIn) this.refreshAfterAction = true;
    this.action = kind;
    this.feedback = '';
    this.changed();
    const live = () => this.mounted && ticket === this.ticket;
    try {
      const reply = signIn
        ? await this.opts.client.invoke('start_device_sign_in')
        : await this.opts.client.invoke('set_remote_access', { enabled: kind === 'connect' });
      if (live()) {
        this.accept(reply);
        const r = reply as Snapshot | null;
        if (isObject(r) && r.sequence === this.lastSequence) {
          const err = statusError(r);
          if ((err !== null || r.state === 'error') && !isSignInNeeded(err)) {
            this.feedback = cannotConnectSentence(r) ?? TEXT.connectFailed;
            if (signIn) this.signInRequested = this.awaitingBrowser = false;
          }
        }
      }
    } catch (code) {
      if (live()) {
        if (this.status?.revision === revision) {
          this.connectionProblem = 'change';
          this.feedback = (signIn ? signInSentence(code) : undefined) ?? TEXT.changeFailed;
        }
        if (signIn) this.signInRequested = this.awaitingBrowser = false;
      }
    } finally {
      if (live()) {
        this.action = null;
        this.changed();
        this.pollStatus();
        if (signIn || this.refreshAfterAction || this.refreshRequested) {
          this.refreshAfterAction = false;
          this.refreshAccount();
        }
      }
    }
  }

  // The connection switch: connect when the presentation is off, disconnect when on; only while usable.
  toggleConnection(): void {
    if (!this.derived.switchUsable || this.action) return;
    void this.runAction(this.derived.enabled ? 'disconnect' : 'connect');
  }

  connect(): Promise<void> {
    return this.runAction('connect');
  }

  disconnect(): Promise<void> {
    return this.runAction('disconnect');
  }

  signIn(): Promise<void> {
    if (this.action || this.signOutFailed) return Promise.resolve();
    this.signInRequested = true;
    this.awaitingBrowser = true;
    return this.runAction('sign-in');
  }

  // What a sign-out sends: the one that failed, or the account's binding and session and the profile's principal.
  // Null until the account has been read (the application view may show first, from the code view), so the
  // Sign Out buttons stay unavailable until pressing them can do something.
  signOutArgs(): { binding: string; sessionId: string; principalId: string } | null {
    if (this.pendingSignOut) return this.pendingSignOut;
    const binding = str(this.account?.binding);
    const sessionId = str(this.account?.account?.session_id);
    const principalId = str(this.derived.profile?.principal_id);
    return binding && sessionId && principalId ? { binding, sessionId, principalId } : null;
  }

  async signOut(): Promise<void> {
    if (this.action) return;
    const args = this.signOutArgs();
    if (!args) return;
    this.pendingSignOut = args;
    this.ticket++;
    const ticket = this.ticket;
    this.locallySignedOut = true;
    this.signInRequested = this.awaitingBrowser = this.refreshRequested = this.refreshAfterAction = false;
    this.identity = null;
    this.signOutFailed = false;
    this.consoleBusy = false;
    this.action = 'sign-out';
    this.account = null;
    this.status = null;
    this.statusRead = false;
    this.accountProblem = '';
    this.connectionProblem = null;
    this.feedback = '';
    this.opts.onSignOut?.();
    this.changed();
    try {
      const reply = await this.opts.client.invoke('sign_out_device', { ...args });
      if (!this.mounted || ticket !== this.ticket) return;
      if (!isObject(reply) || reply.local_signed_out !== true) throw new Error('not saved');
      this.account = reply as AccountSnapshot;
    } catch {
      if (this.mounted && ticket === this.ticket) {
        this.signOutFailed = true;
        this.feedback = TEXT.signOutFailed;
      }
    } finally {
      if (ticket === this.ticket) {
        this.action = null;
        this.changed();
      }
    }
  }

  async openConsole(deviceId?: string): Promise<void> {
    const binding = str(this.account?.binding);
    if (!binding || !this.derived.profile || this.consoleBusy) return;
    const ticket = this.ticket;
    this.consoleBusy = true;
    this.feedback = '';
    this.changed();
    try {
      await this.opts.client.invoke('open_console', deviceId === undefined ? { binding } : { binding, deviceId });
    } catch {
      if (ticket === this.ticket) this.feedback = TEXT.consoleFailed;
    } finally {
      this.consoleBusy = false;
      this.changed();
    }
  }

  async showConnectionLog(): Promise<void> {
    this.feedback = '';
    this.changed();
    try {
      await this.opts.client.invoke('show_connection_log');
    } catch {
      this.feedback = TEXT.noLog;
      this.changed();
    }
  }

  // Resolves true when the command was copied (the page then marks the machine for a while).
  async copySshCommand(deviceId: string): Promise<boolean> {
    this.feedback = '';
    this.changed();
    try {
      await this.opts.client.invoke('copy_ssh_command', { deviceId });
      return true;
    } catch {
      this.feedback = TEXT.copyFailed;
      this.changed();
      return false;
    }
  }

  clearFeedback(): void {
    if (this.feedback === '') return;
    this.feedback = '';
    this.changed();
  }
}

function identityOf(s: AccountSnapshot): unknown[] {
  return [s.binding, s.account?.session_id, s.account?.account?.principal_id, s.device?.device_id];
}

function safeStop(stop: Unlisten | null): void {
  if (!stop) return;
  try {
    const r = stop();
    if (r instanceof Promise) r.catch(() => {});
  } catch {
    // ending a subscription that is already gone
  }
}
