// The Permissions page's form: the modes, the folder rows with their checks, the values derived from them,
// and applying a policy with the revision it expects. Only the newest check counts (the check generation);
// a policy older than the current one never replaces it.

import { FOLDER_LABELS, FolderCode, TEXT, isFolderCode, permissionApplySentence } from './messages';
import type { Policy } from './model';
import { Client, Notifier, TimerHandle, Timers, isObject } from './platform';

export type Mode = 'read_only' | 'workspace' | 'full_access';

export interface ModeInfo {
  id: Mode;
  name: string;
  line: string;
  level: number;
}

export const MODES: ModeInfo[] = [
  { id: 'read_only', name: 'Read only', line: 'Read files. Change nothing.', level: 1 },
  { id: 'workspace', name: 'Workspace', line: 'Read files. Write in folders you choose.', level: 2 },
  { id: 'full_access', name: 'Full access', line: 'Act as you, with no sandbox. Push and open PRs.', level: 3 },
];

export function modeInfo(id: unknown, teamMac = false): ModeInfo | undefined {
  const m = MODES.find((x) => x.id === id);
  if (m && teamMac && m.id === 'full_access') return { ...m, line: 'Act as this computer’s user, with no sandbox.' };
  return m;
}

export type RowState = 'checking' | 'ready' | FolderCode | 'offline' | 'folders_unavailable';

export interface Row {
  path: string;
  state: RowState;
}

export function rowLabel(state: RowState): string {
  if (state === 'offline' || state === 'folders_unavailable') return 'Not checked';
  if (isFolderCode(state)) return FOLDER_LABELS[state];
  return '';
}

export const PATH_COLLATOR = new Intl.Collator();

export function sortRows(rows: Row[]): Row[] {
  return [...rows].sort((a, b) => PATH_COLLATOR.compare(a.path, b.path));
}

// The folder's name (after the last "/") and its parent ("/" for a folder at the top).
export function splitPath(path: string): { name: string; parent: string } {
  const i = path.lastIndexOf('/');
  if (i < 0) return { name: path, parent: '' };
  return { name: path.slice(i + 1), parent: i === 0 ? '/' : path.slice(0, i) };
}

export interface FormInput {
  policy: Policy;
  selected: Mode;
  rows: Row[];
  chosenStart: string;
}

export interface FormDerived {
  workspace: boolean;
  ordered: Row[];
  start: string;
  toApply: string[];
  changed: boolean;
  offline: boolean;
  block: string | null;
  removed: number;
}

export function deriveForm(f: FormInput): FormDerived {
  const workspace = f.selected === 'workspace';
  const ordered = sortRows(f.rows);
  const start = ordered.some((r) => r.path === f.chosenStart) && f.chosenStart !== ''
    ? f.chosenStart
    : ordered[0]?.path ?? '';
  const toApply: string[] = [];
  if (workspace) {
    for (const p of [start, ...ordered.map((r) => r.path)]) if (p !== '' && !toApply.includes(p)) toApply.push(p);
  }
  const pf = f.policy.folders;
  const changed = f.selected !== f.policy.mode || (toApply[0] ?? '') !== (pf[0] ?? '') ||
    toApply.length !== pf.length || toApply.some((p) => !pf.includes(p));
  const offline = workspace && f.rows.some((r) => r.state === 'offline');
  let block: string | null = null;
  if (workspace) {
    if (offline) block = 'Turn on the connection to apply Workspace.';
    else if (f.rows.length === 0) block = 'Add at least one folder.';
    else if (f.rows.some((r) => r.state === 'checking')) block = 'Checking folders…';
    else if (f.rows.some((r) => r.state !== 'ready')) block = TEXT.removeFolders;
  }
  const removed = f.policy.mode === 'workspace' && f.selected !== 'workspace' ? pf.length : 0;
  return { workspace, ordered, start, toApply, changed, offline, block, removed };
}

// The bar's message when nothing blocks and no error stands.
export function applyMessage(removed: number): string {
  const lead = removed > 0 ? `${removed} ${removed === 1 ? 'folder' : 'folders'} will be removed. ` : '';
  return `${lead}Applying ends open sessions to this computer.`;
}

// Checks the paths with the daemon, one more round per refused folder: the refused row takes its code and
// leaves the rest, which are asked again. Rows that normalise to an earlier row's path are dropped.
export async function checkFolders(client: Client, paths: string[]): Promise<Row[]> {
  const rows: Row[] = paths.map((path) => ({ path, state: 'checking' }));
  let remaining = [...rows];
  while (remaining.length > 0) {
    let reply: unknown;
    try {
      reply = await client.invoke('check_workspace_folders', { folders: remaining.map((r) => r.path) });
    } catch (code) {
      for (const r of remaining) r.state = code === 'code_unavailable' ? 'offline' : 'folders_unavailable';
      break;
    }
    if (isObject(reply) && Array.isArray(reply.folders)) {
      const got = reply.folders;
      remaining.forEach((r, i) => {
        if (typeof got[i] === 'string') r.path = got[i] as string;
        r.state = 'ready';
      });
      break;
    }
    const index = isObject(reply) ? reply.index : undefined;
    const code = isObject(reply) ? reply.code : undefined;
    if (typeof index !== 'number' || !Number.isInteger(index) || index < 0 || index >= remaining.length || !isFolderCode(code)) {
      for (const r of remaining) r.state = 'folders_unavailable';
      break;
    }
    remaining[index].state = code;
    remaining = remaining.filter((_, i) => i !== index);
  }
  const seen = new Set<string>();
  return rows.filter((r) => (seen.has(r.path) ? false : (seen.add(r.path), true)));
}

export const NOTICE_MS = 3_200;
export const RECHECK_MS = 500;

export interface Notice {
  text: string;
  warning: boolean;
}

export interface FormOptions {
  client: Client;
  timers: Timers;
  binding: string;
  policy: Policy;
}

export const PICKER_UNAVAILABLE = 'This window can’t show a folder picker. Open Velmora in its own window on this computer to add folders.';

export class PermissionsForm extends Notifier {
  policy: Policy;
  selected: Mode;
  rows: Row[] = [];
  chosenStart = '';
  applying = false;
  errorText = '';
  // Said where "Add folders…" can show no folder picker (a window without native dialogs).
  pickerNote = '';
  notice: Notice | null = null;
  confirming = false;
  private generation = 0;
  private ownRevision = 0;
  private recheckedOnline = false;
  private recheck: TimerHandle | null = null;
  private noticeTimer: TimerHandle | null = null;
  private disposed = false;
  private readonly opts: FormOptions;

  constructor(opts: FormOptions) {
    super();
    this.opts = opts;
    this.policy = opts.policy;
    this.selected = opts.policy.mode as Mode;
    this.reset();
  }

  get derived(): FormDerived {
    return deriveForm(this);
  }

  dispose(): void {
    this.disposed = true;
    this.generation++;
    this.cancelRecheck();
    if (this.noticeTimer !== null) this.opts.timers.clearTimeout(this.noticeTimer);
  }

  protected changed(): void {
    if (!this.disposed) super.changed();
  }

  // A policy given later replaces the current one only when its revision is greater.
  offer(policy: Policy): void {
    if (policy.revision > this.policy.revision) {
      this.policy = policy;
      this.reset();
    }
  }

  // The connection's online flag: coming back online re-checks rows left offline, once per return.
  setOnline(online: boolean): void {
    if (!online) {
      this.recheckedOnline = false;
      return;
    }
    if (!this.recheckedOnline && this.rows.some((r) => r.state === 'offline')) {
      this.recheckedOnline = true;
      void this.check(this.rows.map((r) => r.path));
    }
  }

  // Resets the form to the current policy ("Discard" does the same).
  reset(): void {
    this.cancelRecheck();
    this.generation++;
    this.selected = this.policy.mode as Mode;
    this.chosenStart = this.policy.folders[0] ?? '';
    this.errorText = '';
    if (this.policy.revision === this.ownRevision) {
      this.rows = this.policy.folders.map((path) => ({ path, state: 'ready' }));
    } else if (this.policy.folders.length > 0) {
      void this.check([...this.policy.folders]);
      return;
    } else {
      this.rows = [];
    }
    this.changed();
  }

  async check(paths: string[], keepRows = false): Promise<void> {
    this.cancelRecheck();
    const gen = ++this.generation;
    this.errorText = '';
    if (!keepRows) this.rows = paths.map((path) => ({ path, state: 'checking' }));
    this.changed();
    const rows = await checkFolders(this.opts.client, paths);
    if (gen !== this.generation || this.disposed) return;
    this.rows = rows;
    this.changed();
  }

  select(mode: Mode): void {
    if (this.applying) return;
    this.selected = mode;
    this.errorText = '';
    this.changed();
  }

  setStart(path: string): void {
    if (this.applying) return;
    this.chosenStart = path;
    this.errorText = '';
    this.changed();
  }

  async addFolders(): Promise<void> {
    if (this.applying) return;
    let picked: unknown;
    try {
      picked = await this.opts.client.invoke('pick_workspace_folders');
    } catch (e) {
      const note = e === 'dialog_unavailable' ? PICKER_UNAVAILABLE : '';
      if (note !== this.pickerNote) {
        this.pickerNote = note;
        this.changed();
      }
      return;
    }
    if (this.pickerNote !== '') {
      this.pickerNote = '';
      this.changed();
    }
    if (!Array.isArray(picked)) return;
    const have = new Set(this.rows.map((r) => r.path));
    const fresh: string[] = [];
    for (const p of picked) if (typeof p === 'string' && !have.has(p) && !fresh.includes(p)) fresh.push(p);
    if (fresh.length === 0) return;
    await this.check([...this.rows.map((r) => r.path), ...fresh]);
  }

  remove(path: string): void {
    if (this.applying) return;
    this.rows = this.rows.filter((r) => r.path !== path);
    this.generation++;
    this.cancelRecheck();
    if (this.rows.some((r) => r.state === 'folder_overlap' || r.state === 'checking')) {
      this.recheck = this.opts.timers.setTimeout(() => {
        this.recheck = null;
        void this.check(this.rows.map((r) => r.path), true);
      }, RECHECK_MS);
    }
    this.changed();
  }

  // "Apply": moving to Full access from another mode asks first.
  requestApply(): void {
    const d = this.derived;
    if (this.applying || d.block !== null || !d.changed) return;
    if (this.selected === 'full_access' && this.policy.mode !== 'full_access') {
      this.confirming = true;
      this.changed();
      return;
    }
    void this.apply();
  }

  cancelConfirm(): void {
    this.confirming = false;
    this.changed();
  }

  async apply(): Promise<void> {
    if (this.applying) return;
    this.confirming = false;
    this.applying = true;
    this.errorText = '';
    this.changed();
    const mode = this.selected;
    const expected = this.policy.revision;
    try {
      const reply = await this.opts.client.invoke('set_device_policy', {
        binding: this.opts.binding,
        expectedRevision: expected,
        mode,
        folders: this.derived.toApply,
      });
      if (this.disposed) return;
      const policy = isObject(reply) && isPolicy(reply.policy) ? reply.policy : null;
      if (policy) {
        if (policy.revision < this.policy.revision) return;
        const conflict = reply && (reply as Record<string, unknown>).error === 'policy_conflict';
        if (!conflict) this.ownRevision = policy.revision;
        this.policy = policy;
        this.reset();
        this.showNotice(conflict
          ? { text: TEXT.policyConflict, warning: true }
          : { text: `Permission set to ${modeInfo(mode)?.name ?? mode}.`, warning: false });
      }
    } catch (code) {
      if (this.disposed) return;
      if (isFolderCode(code)) void this.check(this.rows.map((r) => r.path));
      this.errorText = permissionApplySentence(code);
    } finally {
      this.applying = false;
      this.changed();
    }
  }

  private showNotice(n: Notice): void {
    if (this.noticeTimer !== null) this.opts.timers.clearTimeout(this.noticeTimer);
    this.notice = n;
    this.noticeTimer = this.opts.timers.setTimeout(() => {
      this.noticeTimer = null;
      this.notice = null;
      this.changed();
    }, NOTICE_MS);
  }

  private cancelRecheck(): void {
    if (this.recheck !== null) {
      this.opts.timers.clearTimeout(this.recheck);
      this.recheck = null;
    }
  }
}

export function isPolicy(v: unknown): v is Policy {
  return isObject(v) && typeof v.revision === 'number' && typeof v.mode === 'string' && Array.isArray(v.folders) &&
    v.folders.every((f) => typeof f === 'string');
}
