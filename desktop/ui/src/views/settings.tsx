// The Settings page: Account, General and About.

import { useEffect, useMemo, useState } from 'preact/hooks';
import { machineEntries } from '../machines';
import { profileHandle, profileName, providerName } from '../model';
import { modeInfo } from '../permissions';
import type { Client } from '../platform';
import {
  APP_VERSION, PrefKey, PrefsSection, SETTINGS_UNOPENED, SettingsCache, UpdateView, autoCheckBox, autoInstallBox,
  launchAtLogin, notificationStatus, notifyBox, updateControls,
} from '../settings';
import { Avatar, PRODUCTION_API_ORIGIN, PageHead, PageProps, STAGING_API_ORIGIN, Section, Segmented } from './app';
import { AppIcon, Bars, Check, Copy, ExternalLink, Spinner, TriangleAlert } from './icons';
import { useEvent, useNotifier } from './hooks';

export function SettingsPage(props: PageProps) {
  const { nav, setSection, titleRef } = props;
  return (
    <div class="page settings">
      <PageHead titleRef={titleRef} title="Settings">
        <Segmented<Section> name="settings-section" label="Settings section" value={nav.section} onChange={setSection}
                            options={[['account', 'Account'], ['general', 'General'], ['about', 'About']]} />
      </PageHead>
      {nav.section === 'account' && <AccountSection {...props} />}
      {nav.section === 'general' && <GeneralSection {...props} />}
      {nav.section === 'about' && <AboutSection {...props} />}
    </div>
  );
}

function host(origin: string): string {
  try {
    return new URL(origin).host;
  } catch {
    return origin;
  }
}

function Field({ label, children }: { label: string; children: preact.ComponentChildren }) {
  return (
    <div class="field">
      <div class="field-label">{label}</div>
      <div class="field-value">{children}</div>
    </div>
  );
}

function AccountSection({ model, d, go, client }: PageProps) {
  const p = d.profile;
  const name = profileName(p);
  const handle = profileHandle(p);
  const provider = providerName(p);
  const thisMac = machineEntries(d.matchedView, model.account, d.deviceId).find((m) => m.thisMac);
  const policy = d.matchedView?.policy ?? null;
  const mode = policy ? modeInfo(policy.mode) : undefined;
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return undefined;
    const t = setTimeout(() => setCopied(false), 1_500);
    return () => clearTimeout(t);
  }, [copied]);
  const team = d.teamMac ? null : p?.team && typeof p.team.name === 'string' ? p.team : null;
  return (
    <div class="section">
      <div class="profile-card">
        <Avatar profile={p} size={44} />
        <div>
          <div class="profile-name">{name}</div>
          {handle !== '' && handle !== name && <div class="profile-handle">{handle}</div>}
        </div>
      </div>
      <section class="panel" aria-labelledby="h-account">
        <h2 id="h-account">Account</h2>
        {provider && <Field label="Signed in with">{provider}</Field>}
        <Field label="Team">
          {d.teamMac ? <><span>{name}</span><span class="hint">This computer is a shared machine of the team.</span></>
            : team ? <><span>{team.name}</span><span class="hint">{team.role === 'admin' ? 'Admin' : 'Member'}</span></>
            : 'No team'}
        </Field>
        <div class="buttons">
          <button type="button" disabled={model.action !== null || !model.signOutArgs()} onClick={() => model.signOut()}>
            Sign Out
          </button>
          <button type="button" disabled={model.consoleBusy || model.action === 'sign-out'} onClick={() => model.openConsole()}>
            Open Console <ExternalLink size={13} />
          </button>
        </div>
      </section>
      <section class="panel" aria-labelledby="h-this-mac">
        <h2 id="h-this-mac">This computer</h2>
        <Field label="This computer">{thisMac?.name ?? '—'}</Field>
        <Field label="Permission">
          {mode ? <span class="perm"><Bars level={mode.level} /> {mode.name}</span> : <span>Appears when you’re connected</span>}
          <button type="button" class="small" onClick={() => go('permissions')}>Change…</button>
        </Field>
        <Field label="Server">
          {d.staging ? <span class="badge staging-badge">Staging</span> : <span>Production</span>}
          <span class="hint">{host(d.staging ? STAGING_API_ORIGIN : PRODUCTION_API_ORIGIN)}</span>
        </Field>
        <Field label="Device ID">
          {d.deviceId ? (
            <>
              <span class="selectable mono" title={d.deviceId}>{d.deviceId}</span>
              <button type="button" class="icon-button" aria-label={copied ? 'Device ID copied' : 'Copy device ID'}
                      onClick={() => client.invoke('copy_device_id').then(() => setCopied(true), () => {})}>
                {copied ? <Check size={13} /> : <Copy size={13} />}
              </button>
            </>
          ) : '—'}
        </Field>
        <p class="sr-only" role="status">{copied ? 'Device ID copied' : ''}</p>
      </section>
    </div>
  );
}

// The preferences of one section, read when it appears and whenever the window gains focus.
function usePrefs(client: Client, cache: SettingsCache): PrefsSection {
  const s = useMemo(() => new PrefsSection(client, cache), []);
  useNotifier(s);
  useEffect(() => {
    void s.read();
    const onFocus = () => void s.read();
    window.addEventListener('focus', onFocus);
    return () => {
      window.removeEventListener('focus', onFocus);
      s.dispose();
    };
  }, [s]);
  return s;
}

function Box({ label, hint, box, onChange, children }: {
  label: string; hint?: string; box: { checked: boolean; disabled: boolean }; onChange: (v: boolean) => void;
  children?: preact.ComponentChildren;
}) {
  return (
    <div class="check">
      <label>
        <input type="checkbox" checked={box.checked} disabled={box.disabled}
               onChange={(e) => {
                 const el = e.target as HTMLInputElement;
                 const want = el.checked;
                 el.checked = box.checked;
                 onChange(want);
               }} />
        <span>{label}</span>
      </label>
      {hint && <div class="hint">{hint}</div>}
      {children}
    </div>
  );
}

function GeneralSection({ client, cache, theme, setTheme }: PageProps) {
  const s = usePrefs(client, cache);
  const p = s.prefs;
  const save = (k: PrefKey) => (v: boolean) => void s.save(k, v);
  const login = launchAtLogin(p, s.saving);
  const notif = notificationStatus(p);
  // Set when "Open Settings…" could open nothing; cleared by the next attempt.
  const [unopened, setUnopened] = useState(false);
  const openSettings = () => {
    setUnopened(false);
    client.invoke('open_system_settings', { pane: 'notifications' }).catch(() => setUnopened(true)).then(() => s.read());
  };
  return (
    <div class="section">
      <section class="panel" aria-labelledby="h-appearance">
        <h2 id="h-appearance">Appearance</h2>
        <Segmented name="appearance" label="Appearance" value={theme} onChange={setTheme}
                   options={[['light', 'Light'], ['dark', 'Dark'], ['system', 'System']]} />
      </section>
      <section class="panel" aria-labelledby="h-startup">
        <h2 id="h-startup">Startup</h2>
        <Box label="Launch Velmora at login" box={login} onChange={save('launch_at_login')}>
          <div class={login.warning ? 'hint warn' : 'hint'}>
            {login.warning && <TriangleAlert size={13} />} {login.hint}
            {login.loginItems && (
              <> <button type="button" class="link" onClick={() => client.invoke('open_system_settings', { pane: 'login_items' }).catch(() => {})}>Open Startup Applications…</button></>
            )}
          </div>
        </Box>
      </section>
      <section class="panel" aria-labelledby="h-notifications">
        <h2 id="h-notifications">Notifications</h2>
        <div class="notif-status">
          <span class="dot" data-online={notif.lit} aria-hidden="true" />
          <span>{notif.text}</span>
          <button type="button" class="small" disabled={notif.disabled} onClick={openSettings}>
            {notif.button}
          </button>
        </div>
        {unopened && <p class="hint warn" role="status">{SETTINGS_UNOPENED}</p>}
        <Box label="Connection changes" hint="When this computer goes offline or reconnects." box={notifyBox(p, 'notify_connection', s.saving)}
             onChange={save('notify_connection')} />
        <Box label="Updates" hint="When a new version is ready to install." box={notifyBox(p, 'notify_updates', s.saving)}
             onChange={save('notify_updates')} />
      </section>
      {s.alert && <p class="alert" role="alert">{s.alert}</p>}
    </div>
  );
}

function AboutSection({ client, cache, model }: PageProps) {
  const s = usePrefs(client, cache);
  const p = s.prefs;
  const [shown, setShown] = useState<UpdateView | null>(cache.update);
  const take = (u: unknown) => {
    const v = cache.noteUpdate(u);
    if (v) setShown(v);
  };
  useEffect(() => { client.invoke('update_status').then(take, () => {}); }, []);
  useEvent(client, 'update-status', take);
  const link = (l: string) => () => void client.invoke('open_link', { link: l }).catch(() => {});
  // A check asked for here shows as running until its answer comes, whatever the events said before.
  const [asked, setAsked] = useState(false);
  const check = () => {
    if (asked) return;
    setAsked(true);
    client.invoke('check_for_updates').then(take, () => {}).finally(() => setAsked(false));
  };
  const running = asked && (shown === null || shown.state === 'current' || shown.state === 'error');
  // While a check runs, the cache still holds the state before it.
  const c = updateControls(running ? { ...(shown ?? {}), state: 'checking' } : shown, cache.update, Date.now());
  return (
    <div class="section">
      <div class="about-head">
        <AppIcon size={48} />
        <div>
          <div class="about-name">Velmora for Linux</div>
          <div class="about-version">Version <span class="selectable">{APP_VERSION}</span></div>
          <div class="links">
            <button type="button" class="link" onClick={link('acknowledgements')}>Acknowledgements</button>
            <button type="button" class="link" onClick={link('privacy')}>Privacy Policy</button>
            <button type="button" class="link" onClick={link('terms')}>Terms of Service</button>
          </div>
        </div>
      </div>
      <div class="buttons">
        <button type="button" onClick={() => model.showConnectionLog()}>Show Connection Log</button>
        <button type="button" onClick={link('support')}>Report an Issue…</button>
      </div>
      <section class="panel" aria-labelledby="h-updates">
        <h2 id="h-updates">Updates</h2>
        <Box label="Automatically check for updates" box={autoCheckBox(p, s.saving)} onChange={(v) => void s.save('auto_check_updates', v)} />
        <Box label="Install updates automatically" hint="Only while no session is using this computer." box={autoInstallBox(p, s.saving)}
             onChange={(v) => void s.save('auto_install_updates', v)} />
        <div class="update" data-state={running ? 'checking' : shown?.state ?? 'none'}>
          {c.kind === 'unavailable' && <p>{c.text}</p>}
          {c.kind === 'check' && (
            <>
              <button type="button" class="fixed-width" disabled={c.busy} onClick={check}>
                {c.busy ? <><Spinner /> Checking…</> : 'Check for Updates'}
              </button>
              <p class="line">{c.upToDate}</p>
              <p class="line hint">{c.checked}</p>
            </>
          )}
          {c.kind === 'downloading' && (
            <>
              <p>{c.text}</p>
              {c.progress === null
                ? <progress aria-label="Download progress" max={1} />
                : <progress aria-label="Download progress" max={1} value={c.progress} />}
              <button type="button" class="link" onClick={link('release_notes')}>Release Notes</button>
            </>
          )}
          {c.kind === 'ready' && (
            <>
              <button type="button" class="primary" onClick={() => void client.invoke('restart_to_update').catch(() => {})}>Restart to Update</button>
              <p>{c.text}</p>
              <button type="button" class="link" onClick={link('release_notes')}>Release Notes</button>
            </>
          )}
          {c.kind === 'installing' && (
            <>
              <button type="button" disabled><Spinner /> Installing…</button>
              <p>{c.text}</p>
            </>
          )}
          {c.kind === 'attention' && (
            <>
              <p class="warn"><TriangleAlert size={13} /> {c.warning}</p>
              <p>{c.text}</p>
            </>
          )}
          {c.kind === 'error' && (
            <>
              <button type="button" onClick={check}>Try Again</button>
              <p class="warn"><TriangleAlert size={13} /> {c.warning}</p>
            </>
          )}
        </div>
      </section>
      {s.alert && <p class="alert" role="alert">{s.alert}</p>}
    </div>
  );
}
