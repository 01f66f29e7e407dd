// The application root of the window `main`: the appearance, the gate with its three faces, and the frame of
// the application view (header, sidebar, page area, feedback line) with the navigation between its pages.

import type { ComponentChildren, RefObject } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Bridge } from '../bridge';
import { Face, gateFace } from '../gate';
import { TEXT } from '../messages';
import { Derived, Model, Profile, profileHandle, profileName, providerName } from '../model';
import { Client, browserTimers } from '../platform';
import { SettingsCache } from '../settings';
import { Theme, readTheme, resolveTheme, writeTheme } from '../theme';
import { AppIcon, ChevronDown, Monitor, Settings as Gear, ShieldCheck, Spinner } from './icons';
import { clientOf, useEvent, useNotifier } from './hooks';
import { MachinesPage } from './machines';
import { PermissionsPage } from './permissions';
import { SettingsPage } from './settings';

export type Page = 'machines' | 'permissions' | 'settings';
export type Section = 'account' | 'general' | 'about';

export const STAGING_API_ORIGIN: string = __VELMORA_STAGING_API_ORIGIN__;
export const PRODUCTION_API_ORIGIN: string = __VELMORA_API_ORIGIN__;

const storage = () => window.localStorage;
const darkQuery = () => window.matchMedia('(prefers-color-scheme: dark)');

// Puts `data-theme` on the document element: the choice, or for `system` the system's scheme, followed live.
export function useAppearance(theme: Theme): void {
  useEffect(() => {
    const root = document.documentElement;
    const q = darkQuery();
    const apply = () => root.setAttribute('data-theme', resolveTheme(theme, q.matches));
    apply();
    if (theme !== 'system') return undefined;
    q.addEventListener('change', apply);
    return () => q.removeEventListener('change', apply);
  }, [theme]);
}

// The window `main` (and any window other than the approval window).
export function AppRoot({ bridge }: { bridge: Bridge | null }) {
  const [theme, setThemeState] = useState<Theme>(() => readTheme(storage));
  useAppearance(theme);
  const setTheme = (t: Theme) => {
    writeTheme(storage, t);
    setThemeState(t);
  };
  if (!bridge) {
    return <Card bridge={null} face={{ kind: 'prompt', text: 'Open the Desktop app to sign in.', alert: false, disabled: true }} />;
  }
  return <AppView bridge={bridge} theme={theme} setTheme={setTheme} />;
}

interface Nav {
  page: Page;
  section: Section;
  // Raised on every change of the page; the title (or the search field) takes the focus.
  count: number;
  focus: 'title' | 'search';
}

function AppView({ bridge, theme, setTheme }: { bridge: Bridge; theme: Theme; setTheme: (t: Theme) => void }) {
  const client = useMemo(() => clientOf(bridge), [bridge]);
  const cache = useMemo(() => new SettingsCache(), []);
  const [nav, setNav] = useState<Nav>({ page: 'machines', section: 'account', count: 0, focus: 'title' });
  const navRef = useRef<(to: string) => void>(() => {});
  const model = useMemo(
    () => new Model({
      client,
      window: bridge.window,
      timers: browserTimers,
      stagingOrigin: STAGING_API_ORIGIN,
      onSignOut: () => navRef.current('machines'),
    }),
    [client, bridge],
  );
  useNotifier(model);

  navRef.current = (to: string) => {
    let next: Nav;
    if (to === 'machines' || to === 'permissions' || to === 'settings') next = { ...nav, page: to, focus: 'title' };
    else if (to === 'about') next = { ...nav, page: 'settings', section: 'about', focus: 'title' };
    else if (to === 'find') next = { ...nav, page: 'machines', focus: 'search' };
    else return;
    if (to === 'settings' && nav.page !== 'settings') next.section = 'account';
    model.clearFeedback();
    if (next.page === 'settings') cache.prefetch(client);
    setNav({ ...next, count: nav.count + 1 });
  };

  useEvent(client, 'navigate', (p) => { if (typeof p === 'string') navRef.current(p); });

  useEffect(() => {
    model.start();
    const wake = () => { if (document.visibilityState === 'visible') model.wake(); };
    window.addEventListener('focus', wake);
    document.addEventListener('visibilitychange', wake);
    return () => {
      window.removeEventListener('focus', wake);
      document.removeEventListener('visibilitychange', wake);
      model.stop();
    };
  }, [model]);

  const d = model.derived;
  const face = gateFace(model, d);
  if (face.kind !== 'app') return <Card bridge={bridge} face={face} onPress={() => (face.kind === 'signed-out' && face.button === 'Retry sign out' ? model.signOut() : model.signIn())} />;
  return (
    <Frame bridge={bridge} client={client} model={model} d={d} nav={nav} go={(p) => navRef.current(p)}
           setSection={(s) => setNav({ ...nav, section: s })} cache={cache} theme={theme} setTheme={setTheme} />
  );
}

function dragStrip(bridge: Bridge | null) {
  return (e: MouseEvent) => {
    if (bridge && e.button === 0 && e.target === e.currentTarget) void bridge.window.startDragging().catch(() => {});
  };
}

// Both gate cards: the icon, "Velmora", the text and the button, or a spinner while waiting.
function Card({ bridge, face, onPress }: { bridge: Bridge | null; face: Face; onPress?: () => void }) {
  return (
    <div class="gate" data-face={face.kind}>
      <div class="drag-strip" onMouseDown={dragStrip(bridge)} />
      <main class="card">
        <AppIcon size={56} />
        <h1>Velmora</h1>
        {face.kind === 'waiting' ? (
          <p class="waiting" role="status"><Spinner /> {face.text}</p>
        ) : face.kind === 'app' ? null : (
          <>
            <p class="card-text" role={face.alert ? 'alert' : undefined}>{face.text}</p>
            <button type="button" class="primary" disabled={face.disabled} onClick={onPress}>
              {face.kind === 'signed-out' ? face.button : 'Sign in'}
            </button>
          </>
        )}
      </main>
    </div>
  );
}

interface FrameProps {
  bridge: Bridge;
  client: Client;
  model: Model;
  d: Derived;
  nav: Nav;
  go: (to: string) => void;
  setSection: (s: Section) => void;
  cache: SettingsCache;
  theme: Theme;
  setTheme: (t: Theme) => void;
}

export interface PageProps extends FrameProps {
  titleRef: RefObject<HTMLHeadingElement>;
  searchRef: RefObject<HTMLInputElement>;
}

const TITLES: Record<Page, string> = { machines: 'Machines', permissions: 'Permissions', settings: 'Settings' };

function Frame(props: FrameProps) {
  const { bridge, model, d, nav, go } = props;
  const titleRef = useRef<HTMLHeadingElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (nav.count === 0) return;
    if (nav.focus === 'search' && searchRef.current) searchRef.current.focus();
    else titleRef.current?.focus();
  }, [nav.count]);
  const busy = model.action !== null;
  const feedback = model.feedback || (model.connectionProblem === 'change' ? TEXT.changeProblem : '');
  const pageProps: PageProps = { ...props, titleRef, searchRef };
  return (
    <div class="app">
      <header class="header" onMouseDown={dragStrip(bridge)} onDblClick={(e) => {
        if (e.target === e.currentTarget) void bridge.window.toggleMaximize().catch(() => {});
      }}>
        {d.statusKnown ? (
          <button type="button" role="switch" class="switch" aria-label="This computer’s connection" aria-checked={d.enabled}
                  aria-busy={busy} data-online={d.online} disabled={!d.switchUsable || busy}
                  onClick={() => model.toggleConnection()}>
            <span class="knob" />
          </button>
        ) : (
          // No position until the first status arrives: the line beside it says it is loading.
          <span class="switch pending" aria-hidden="true"><span class="knob" /></span>
        )}
        <div class="who">
          <div class="who-name">{profileName(d.profile)}</div>
          <div class="who-status" data-online={d.online}>{d.statusText}</div>
        </div>
        <ProfileMenu key={d.profile?.principal_id ?? ''} profile={d.profile} busy={busy || !model.signOutArgs()} onSignOut={() => model.signOut()} />
      </header>
      <nav class="sidebar" aria-label="Navigation">
        <div class="brand"><AppIcon size={22} /><span>Velmora</span></div>
        <NavButton page="machines" nav={nav} go={go} icon={<Monitor />} />
        <NavButton page="permissions" nav={nav} go={go} icon={<ShieldCheck />} />
        {d.staging && <p class="staging">Staging · Test environment</p>}
        <div class="grow" />
        <NavButton page="settings" nav={nav} go={go} icon={<Gear />} />
      </nav>
      <main class="content">
        {nav.page === 'machines' && <MachinesPage {...pageProps} />}
        {nav.page === 'permissions' && <PermissionsPage {...pageProps} />}
        {nav.page === 'settings' && <SettingsPage {...pageProps} />}
        <p class="feedback" role="alert">{feedback}</p>
      </main>
    </div>
  );
}

function NavButton({ page, nav, go, icon }: { page: Page; nav: Nav; go: (p: string) => void; icon: ComponentChildren }) {
  return (
    <button type="button" class="nav" aria-current={nav.page === page ? 'page' : undefined} onClick={() => go(page)}>
      {icon}<span>{TITLES[page]}</span>
    </button>
  );
}

// The heading row of a page: the title (focused on page change), a line under it, and the page's control.
export function PageHead({ titleRef, title, line, children }: {
  titleRef: RefObject<HTMLHeadingElement>; title: string; line?: string; children?: ComponentChildren;
}) {
  return (
    <div class="page-head">
      <div>
        <h1 tabIndex={-1} ref={titleRef}>{title}</h1>
        {line && <p class="page-line">{line}</p>}
      </div>
      {children && <div class="page-control">{children}</div>}
    </div>
  );
}

const failedAvatars = new Set<string>();

// The avatar image, or the first letter of the name in a circle when there is none or it failed to load.
export function Avatar({ profile, size = 28 }: { profile: Profile | null; size?: number }) {
  const [, bump] = useState(0);
  const url = typeof profile?.avatar_url === 'string' && profile.avatar_url !== '' ? profile.avatar_url : null;
  if (url && !failedAvatars.has(url)) {
    return (
      <img class="avatar" src={url} width={size} height={size} alt="Account avatar" referrerpolicy="no-referrer"
           onError={() => { failedAvatars.add(url); bump((n) => n + 1); }} />
    );
  }
  const letter = Array.from(profileName(profile))[0]?.toUpperCase() ?? '';
  return (
    <span class="avatar avatar-letter" role="img" aria-label="Default account avatar"
          style={{ width: `${size}px`, height: `${size}px`, fontSize: `${Math.round(size * 0.45)}px` }}>
      {letter}
    </span>
  );
}

// The profile menu: a disclosure with the avatar; closes on Escape, on a press outside, and after a button.
function ProfileMenu({ profile, busy, onSignOut }: { profile: Profile | null; busy: boolean; onSignOut: () => void }) {
  const ref = useRef<HTMLDetailsElement>(null);
  const [open, setOpen] = useState(false);
  const close = () => {
    const el = ref.current;
    if (!el) return;
    el.open = false;
    setOpen(false);
    el.querySelector('summary')?.focus();
  };
  useEffect(() => {
    if (!open) return undefined;
    const outside = (e: PointerEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node)) {
        ref.current.open = false;
        setOpen(false);
      }
    };
    document.addEventListener('pointerdown', outside);
    return () => document.removeEventListener('pointerdown', outside);
  }, [open]);
  const name = profileName(profile);
  const handle = profileHandle(profile);
  const provider = providerName(profile);
  return (
    <details class="profile" ref={ref} onToggle={() => setOpen(!!ref.current?.open)}
             onKeyDown={(e) => { if (e.key === 'Escape' && ref.current?.open) { e.preventDefault(); close(); } }}>
      <summary aria-label="Velmora account"><Avatar profile={profile} /><ChevronDown size={12} /></summary>
      <div class="menu">
        <div class="menu-name">{name}</div>
        {handle !== '' && handle !== name && <div class="menu-handle">{handle}</div>}
        {provider && <div class="menu-provider">Signed in with {provider}</div>}
        <button type="button" disabled={busy} onClick={() => { close(); onSignOut(); }}>Sign out</button>
      </div>
    </details>
  );
}

// A three-way control: native radio buttons styled as segments.
export function Segmented<T extends string>({ name, label, value, options, onChange }: {
  name: string; label: string; value: T; options: [T, string][]; onChange: (v: T) => void;
}) {
  return (
    <div class="segmented" role="radiogroup" aria-label={label}>
      {options.map(([v, text]) => (
        <label class={v === value ? 'seg on' : 'seg'}>
          <input type="radio" name={name} value={v} checked={v === value} onChange={() => onChange(v)} />
          <span>{text}</span>
        </label>
      ))}
    </div>
  );
}
