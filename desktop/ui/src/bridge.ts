// The page bridge: `window.velmoraBridge`, the one way a page reaches the native side, whichever backend
// shows it. In the system web view it speaks through the "ipc" script-message handler (each call answered
// by a promise); on the loopback backend through `POST /ipc/<command>` with the window's token, and hears
// events on an EventSource. Calls reject with the native side's error string.

import { openEnvelope, parseFragment } from './fragment';

export type Unlisten = () => Promise<void>;

export interface WindowOps {
  show(): Promise<void>;
  setFocus(): Promise<void>;
  close(): Promise<void>;
  setSize(width: number, height: number): Promise<void>;
  startDragging(): Promise<void>;
  toggleMaximize(): Promise<void>;
}

export interface Bridge {
  label: string;
  invoke<T = unknown>(command: string, args?: Record<string, unknown>): Promise<T>;
  listen<T = unknown>(event: string, fn: (payload: T) => void): Promise<Unlisten>;
  window: WindowOps;
}

interface WebKitHost {
  webkit?: { messageHandlers?: { ipc?: { postMessage(message: unknown): Promise<unknown> } } };
  velmoraBridge?: Bridge;
  __velmoraEmit?: (event: string, payload: unknown) => void;
}

const STORE_KEY = 'velmora.window';

type Handler = (payload: unknown) => void;

function makeBridge(label: string, call: (cmd: string, args: Record<string, unknown>) => Promise<unknown>,
                    ready: () => Promise<void>, handlers: Map<string, Set<Handler>>): Bridge {
  const invoke = <T>(command: string, args: Record<string, unknown> = {}) => call(command, args) as Promise<T>;
  const op = (name: string, extra: Record<string, unknown> = {}) =>
    invoke<void>(`plugin:window|${name}`, { label, ...extra }).then(() => undefined);
  return {
    label,
    invoke,
    async listen<T>(event: string, fn: (payload: T) => void): Promise<Unlisten> {
      await ready();
      const id = await invoke<number>('plugin:event|listen', { event });
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      const h = fn as Handler;
      set.add(h);
      return async () => {
        set!.delete(h);
        await invoke('plugin:event|unlisten', { event, eventId: id });
      };
    },
    window: {
      show: () => op('show'),
      setFocus: () => op('set_focus'),
      close: () => op('close'),
      setSize: (width, height) => op('set_size', { width, height }),
      startDragging: () => op('start_dragging'),
      toggleMaximize: () => op('internal_toggle_maximize'),
    },
  };
}

function dispatch(handlers: Map<string, Set<Handler>>, event: string, payload: unknown) {
  for (const h of handlers.get(event) ?? []) {
    try {
      h(payload);
    } catch (e) {
      console.error(e);
    }
  }
}

// Installs the bridge when the page runs in one of the application's windows; returns it, or null.
export function installBridge(host: Window & WebKitHost = window as Window & WebKitHost): Bridge | null {
  if (host.velmoraBridge) return host.velmoraBridge;
  const fromFragment = parseFragment(host.location.hash);
  const handlers = new Map<string, Set<Handler>>();

  const ipc = host.webkit?.messageHandlers?.ipc;
  if (ipc) {
    const label = fromFragment.label ?? 'main';
    host.__velmoraEmit = (event, payload) => dispatch(handlers, event, payload);
    const call = async (cmd: string, args: Record<string, unknown>) => {
      const r = openEnvelope(await ipc.postMessage({ cmd, args }));
      if (!r.ok) throw r.error;
      return r.value;
    };
    return (host.velmoraBridge = makeBridge(label, call, async () => {}, handlers));
  }

  let identity = fromFragment.token && fromFragment.label
    ? { label: fromFragment.label, token: fromFragment.token }
    : null;
  if (identity) {
    host.sessionStorage.setItem(STORE_KEY, JSON.stringify(identity));
    host.history.replaceState(null, '', host.location.pathname + host.location.search);
  } else {
    try {
      const saved = JSON.parse(host.sessionStorage.getItem(STORE_KEY) ?? 'null');
      if (saved && typeof saved.label === 'string' && typeof saved.token === 'string') identity = saved;
    } catch {
      identity = null;
    }
  }
  if (!identity) return null;
  const { label, token } = identity;
  const call = async (cmd: string, args: Record<string, unknown>) => {
    const res = await host.fetch(`/ipc/${encodeURIComponent(cmd)}`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify(args),
    });
    if (res.status !== 200) throw `http_${res.status}`;
    const r = openEnvelope(await res.json());
    if (!r.ok) throw r.error;
    return r.value;
  };
  let opened: Promise<void> | null = null;
  const ready = () => {
    if (!opened) {
      opened = new Promise<void>((resolve) => {
        const es = new EventSource(`/events?token=${encodeURIComponent(token)}`);
        es.onopen = () => resolve();
        es.onmessage = (m: MessageEvent<string>) => {
          try {
            const { event, payload } = JSON.parse(m.data);
            dispatch(handlers, event, payload);
          } catch (e) {
            console.error(e);
          }
        };
      });
    }
    return opened;
  };
  return (host.velmoraBridge = makeBridge(label, call, ready, handlers));
}
