// Glue between the framework-free controllers and the views.

import { useEffect, useState } from 'preact/hooks';
import type { Bridge } from '../bridge';
import { Client, Unlisten, cleanArgs } from '../platform';

// Re-renders the component on every change of `source`.
export function useNotifier(source: { subscribe(fn: () => void): () => void } | null): void {
  const [, bump] = useState(0);
  useEffect(() => (source ? source.subscribe(() => bump((n) => n + 1)) : undefined), [source]);
}

// The command and event clients over the page bridge. Arguments whose value is undefined are left out.
export function clientOf(bridge: Bridge): Client {
  return {
    invoke: (command, args = {}) => bridge.invoke(command, cleanArgs(args)),
    listen: (event, fn) => bridge.listen(event, fn) as Promise<Unlisten>,
  };
}

// Subscribes for the component's life; a subscription that cannot be made never delivers.
export function useEvent(client: Client, event: string, fn: (payload: unknown) => void, deps: unknown[] = []): void {
  useEffect(() => {
    let stop: Unlisten | null = null;
    let gone = false;
    client.listen(event, (p) => { if (!gone) fn(p); }).then(
      (s) => { if (gone) void Promise.resolve(s()).catch(() => {}); else stop = s; },
      () => {},
    );
    return () => {
      gone = true;
      if (stop) void Promise.resolve(stop()).catch(() => {});
    };
  }, [client, event, ...deps]);
}
