// The page that every window of the application loads; what it shows depends on the window's label.

import { render } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { Bridge, installBridge } from './bridge';
import './style.css';

type Page = 'machines' | 'permissions' | 'settings';
const PAGES: { id: Page; title: string }[] = [
  { id: 'machines', title: 'Machines' },
  { id: 'permissions', title: 'Permissions' },
  { id: 'settings', title: 'Settings' },
];

function NoBridge() {
  return (
    <main class="gate">
      <section class="card">
        <h1>Velmora</h1>
        <p>Open the Desktop app to sign in.</p>
        <button type="button" disabled>Sign in</button>
      </section>
    </main>
  );
}

function pageFromPath(path: string): Page {
  const name = path.replace(/^\/+/, '').replace(/\.html$/, '');
  return (PAGES.find((p) => p.id === name)?.id ?? 'machines');
}

function Shell({ bridge }: { bridge: Bridge }) {
  const [page, setPage] = useState<Page>(pageFromPath(location.pathname));
  const [status, setStatus] = useState<string>('');
  useEffect(() => {
    let unlisten: (() => Promise<void>) | null = null;
    bridge.listen<string>('navigate', (to) => {
      if (to === 'about') setPage('settings');
      else if (to === 'find') setPage('machines');
      else if (PAGES.some((p) => p.id === to)) setPage(to as Page);
    }).then((u) => (unlisten = u), () => {});
    bridge.invoke('update_status').then(
      () => setStatus(''),
      (code) => setStatus(code === 'not_available_yet' ? 'This part of Velmora is not available yet.' : String(code)),
    );
    return () => { if (unlisten) void unlisten(); };
  }, [bridge]);
  const title = PAGES.find((p) => p.id === page)!.title;
  return (
    <div class="app">
      <header class="titlebar" onMouseDown={(e) => { if (e.target === e.currentTarget) void bridge.window.startDragging().catch(() => {}); }}
              onDblClick={() => void bridge.window.toggleMaximize().catch(() => {})}>
        <span class="brand">Velmora</span>
      </header>
      <nav aria-label="Navigation" class="sidebar">
        {PAGES.map((p) => (
          <button type="button" key={p.id} aria-current={p.id === page ? 'page' : undefined} onClick={() => setPage(p.id)}>
            {p.title}
          </button>
        ))}
      </nav>
      <main class="content">
        <h1 tabIndex={-1}>{title}</h1>
        {status && <p class="notice" role="status">{status}</p>}
      </main>
    </div>
  );
}

function Approval({ bridge }: { bridge: Bridge }) {
  const [view, setView] = useState<unknown>(null);
  useEffect(() => {
    let unlisten: (() => Promise<void>) | null = null;
    bridge.listen('code-view', (v) => setView(v)).then((u) => (unlisten = u), () => {});
    return () => { if (unlisten) void unlisten(); };
  }, [bridge]);
  return (
    <main class="approval">
      <h1>GitHub request</h1>
      <p>{view === null ? 'No request is waiting.' : 'A request is waiting.'}</p>
    </main>
  );
}

function App() {
  const bridge = installBridge();
  if (!bridge) return <NoBridge />;
  document.documentElement.dataset.window = bridge.label;
  return bridge.label === 'github-approval' ? <Approval bridge={bridge} /> : <Shell bridge={bridge} />;
}

render(<App />, document.getElementById('root')!);
