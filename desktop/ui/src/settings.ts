// The Settings page's logic: the preferences with one save at a time per section, the update state with its
// controls, and the "Checked …" phrase.

import { TEXT, updateErrorSentence } from './messages';
import { Client, Notifier, isObject } from './platform';

export interface Preferences {
  launch_at_login?: string;
  notifications?: string;
  notify_connection?: boolean;
  notify_updates?: boolean;
  auto_check_updates?: boolean;
  auto_install_updates?: boolean;
  [k: string]: unknown;
}

export type PrefKey = 'launch_at_login' | 'notify_connection' | 'notify_updates' | 'auto_check_updates' | 'auto_install_updates';

export interface UpdateView {
  state: string;
  version?: string | null;
  progress?: number | null;
  checked_at_ms?: number | null;
  error?: unknown;
}

export const APP_VERSION = '0.3.2';

// The caches that live as long as the page: the last preferences view and the last update state that is not
// `checking`.
export class SettingsCache {
  prefs: Preferences | null = null;
  update: UpdateView | null = null;

  notePrefs(p: unknown): Preferences | null {
    if (isObject(p)) this.prefs = p as Preferences;
    return isObject(p) ? (p as Preferences) : null;
  }

  noteUpdate(u: unknown): UpdateView | null {
    if (!isUpdateView(u)) return null;
    if (u.state !== 'checking') this.update = u;
    return u;
  }

  // Opening Settings fetches both ahead (failures ignored).
  prefetch(client: Client): void {
    client.invoke('preferences').then((p) => this.notePrefs(p), () => {});
    client.invoke('update_status').then((u) => this.noteUpdate(u), () => {});
  }
}

export function isUpdateView(u: unknown): u is UpdateView {
  return isObject(u) && typeof u.state === 'string';
}

// The preferences of one section (General or About): read on appearance and on focus, saved one key at a time.
export class PrefsSection extends Notifier {
  prefs: Preferences | null;
  failed = false;
  saving: PrefKey | null = null;
  private readonly client: Client;
  private readonly cache: SettingsCache;
  private gone = false;

  constructor(client: Client, cache: SettingsCache) {
    super();
    this.client = client;
    this.cache = cache;
    this.prefs = cache.prefs;
  }

  dispose(): void {
    this.gone = true;
  }

  protected changed(): void {
    if (!this.gone) super.changed();
  }

  async read(): Promise<void> {
    try {
      const p = this.cache.notePrefs(await this.client.invoke('preferences'));
      if (!p) throw new Error('unreadable');
      this.prefs = p;
      this.failed = false;
    } catch {
      this.failed = true;
    }
    this.changed();
  }

  // Takes a change only while no save runs in this section.
  async save(key: PrefKey, value: boolean): Promise<void> {
    if (this.saving !== null) return;
    this.saving = key;
    this.changed();
    try {
      const p = this.cache.notePrefs(await this.client.invoke('set_preference', { key, value }));
      if (!p) throw new Error('unreadable');
      this.prefs = p;
      this.failed = false;
    } catch {
      this.failed = true;
    } finally {
      this.saving = null;
      this.changed();
    }
  }

  get alert(): string {
    return this.failed ? TEXT.settingFailed : '';
  }
}

export interface Checkbox {
  checked: boolean;
  disabled: boolean;
}

export function launchAtLogin(p: Preferences | null, saving: PrefKey | null): Checkbox & { hint: string; warning: boolean; loginItems: boolean } {
  const v = p?.launch_at_login;
  const hint = v === 'requires_approval' ? 'Waiting for your approval in the desktop’s startup applications.'
    : v === 'unavailable' ? 'Available once Velmora runs from Applications.'
    : 'Keeps Velmora in the panel after you log in.';
  return {
    checked: v === 'enabled' || v === 'requires_approval',
    disabled: !p || v === 'unavailable' || saving === 'launch_at_login',
    hint,
    warning: v === 'requires_approval',
    loginItems: v === 'requires_approval',
  };
}

export function notificationStatus(p: Preferences | null): { lit: boolean; text: string; button: string; disabled: boolean } {
  const n = p?.notifications;
  return {
    lit: n === 'authorized',
    text: n === 'authorized' ? 'Allowed' : n === 'denied' ? "Off in the desktop's settings"
      : n === 'unavailable' ? 'No notification server is running' : 'Not set up',
    button: n === 'not_determined' ? 'Turn On…' : 'Open Settings…',
    disabled: !p,
  };
}

// Said when "Open Settings…" could open nothing.
export const SETTINGS_UNOPENED = 'Couldn’t open the notification settings on this computer.';

export function notifyBox(p: Preferences | null, key: 'notify_connection' | 'notify_updates', saving: PrefKey | null): Checkbox {
  const denied = p?.notifications === 'denied';
  return { checked: p?.[key] === true && !denied, disabled: !p || denied || saving === key };
}

export function autoCheckBox(p: Preferences | null, saving: PrefKey | null): Checkbox {
  return { checked: p?.auto_check_updates === true, disabled: !p || saving === 'auto_check_updates' };
}

export function autoInstallBox(p: Preferences | null, saving: PrefKey | null): Checkbox {
  return {
    checked: p?.auto_check_updates === true && p?.auto_install_updates === true,
    disabled: !p || p.auto_check_updates !== true || saving === 'auto_install_updates',
  };
}

const RELATIVE = new Intl.RelativeTimeFormat('en', { numeric: 'auto' });

// "Checked …" from `checked_at_ms`: nothing when missing or 0; under a minute "Checked just now"; then the
// relative phrase in minutes under an hour, in rounded hours under a day, else in rounded days.
export function checkedPhrase(checkedAtMs: unknown, now: number): string {
  if (typeof checkedAtMs !== 'number' || !Number.isFinite(checkedAtMs) || checkedAtMs === 0) return '';
  const minutes = Math.max(0, now - checkedAtMs) / 60_000;
  if (minutes < 1) return 'Checked just now';
  const m = Math.round(minutes);
  if (m < 60) return `Checked ${RELATIVE.format(-m, 'minute')}`;
  if (m < 1_440) return `Checked ${RELATIVE.format(-Math.round(minutes / 60), 'hour')}`;
  return `Checked ${RELATIVE.format(-Math.round(minutes / 1_440), 'day')}`;
}

export type UpdateControls =
  | { kind: 'none' }
  | { kind: 'unavailable'; text: string }
  | { kind: 'check'; busy: boolean; upToDate: string; checked: string }
  | { kind: 'downloading'; text: string; progress: number | null }
  | { kind: 'ready'; text: string }
  | { kind: 'installing'; text: string }
  | { kind: 'attention'; warning: string; text: string }
  | { kind: 'error'; warning: string };

// What the update controls show for the shown state; `previous` is the cached state before a check began.
export function updateControls(shown: UpdateView | null, previous: UpdateView | null, now: number): UpdateControls {
  if (!shown) return { kind: 'none' };
  switch (shown.state) {
    case 'unavailable':
      return { kind: 'unavailable', text: 'Updates are not available in this build.' };
    case 'current':
      return { kind: 'check', busy: false, upToDate: 'Velmora is up to date.', checked: checkedPhrase(shown.checked_at_ms, now) };
    case 'checking': {
      const wasCurrent = previous?.state === 'current';
      return {
        kind: 'check',
        busy: true,
        upToDate: wasCurrent ? 'Velmora is up to date.' : '',
        checked: wasCurrent ? checkedPhrase(previous!.checked_at_ms, now) : '',
      };
    }
    case 'downloading':
      return {
        kind: 'downloading',
        text: `Downloading ${shown.version ?? ''}…`,
        progress: typeof shown.progress === 'number' ? Math.min(1, Math.max(0, shown.progress)) : null,
      };
    case 'ready':
      return { kind: 'ready', text: `Version ${shown.version ?? ''} is ready.` };
    case 'installing':
      return { kind: 'installing', text: 'Velmora restarts when it is done.' };
    case 'attention':
      return { kind: 'attention', warning: 'An earlier update needs attention.', text: 'Review it from the panel.' };
    case 'error':
      return { kind: 'error', warning: updateErrorSentence(shown.error) };
    default:
      return { kind: 'none' };
  }
}
