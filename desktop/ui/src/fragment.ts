// What a window's address tells its page: the window's label and, on the loopback transport, the token that
// names the window to the native side. Both travel in the fragment, which the browser never sends to a
// server.

export interface WindowIdentity {
  label: string;
  token: string | null;
}

// Reads "#label=<label>&token=<token>" (either part may be missing; unknown parts are ignored).
export function parseFragment(hash: string): Partial<WindowIdentity> {
  const text = hash.startsWith('#') ? hash.slice(1) : hash;
  const out: Partial<WindowIdentity> = {};
  for (const part of text.split('&')) {
    const eq = part.indexOf('=');
    if (eq <= 0) continue;
    const key = part.slice(0, eq);
    let value: string;
    try {
      value = decodeURIComponent(part.slice(eq + 1));
    } catch {
      continue;
    }
    if (key === 'label' && value !== '') out.label = value;
    if (key === 'token' && value !== '') out.token = value;
  }
  return out;
}

// The answer envelope of the native side: {"ok": value} or {"error": "text"}.
export type Envelope = { ok: unknown } | { error: string };

export function openEnvelope(reply: unknown): { ok: true; value: unknown } | { ok: false; error: string } {
  if (reply !== null && typeof reply === 'object') {
    const r = reply as Record<string, unknown>;
    if (typeof r.error === 'string') return { ok: false, error: r.error };
    if ('ok' in r) return { ok: true, value: r.ok };
  }
  return { ok: false, error: 'malformed reply' };
}
