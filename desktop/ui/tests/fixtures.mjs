// Replies of the application's commands as the page receives them, built per test.
export const T0 = Date.UTC(2025, 0, 15, 12, 0, 0);
export const BINDING = 'b'.repeat(64);

export const PROFILE = {
  principal_id: 'prn_1', display_name: 'Ada Lovelace', login: 'ada', email: 'ada@example.com', provider: 'github',
  avatar_url: null, team: null,
};

export function snap(sequence, over = {}) {
  return {
    enabled: true, revision: 1, state: 'connected', connected: true, admission_blocked: false, connector_stopped: false,
    next_action: null, error: null, operation_id: null, observed_at_ms: T0, sequence,
    presentation: { text: 'Connected', enabled: true, online: true, actionable: true },
    ...over,
  };
}

export function offSnap(sequence, over = {}) {
  return snap(sequence, {
    enabled: false, state: 'off', connected: false,
    presentation: { text: 'Disconnected', enabled: false, online: false, actionable: true }, ...over,
  });
}

export function account(over = {}, profile = PROFILE) {
  return {
    selected: true, binding: BINDING, server: 'https://api.velmora.co', local_signed_out: false,
    account: { status: 'active', session_id: 'ses_1', account: profile },
    device: { device_id: 'dev-mac', name: 'Studio', status: 'verified', revoked_at: null },
    errors: { account: null, device: null },
    ...over,
  };
}

export function pendingAccount() {
  return account({ account: { status: 'pending', session_id: 'ses_1', account: null } });
}

export const SIGNED_OUT = {
  selected: true, binding: BINDING, server: 'https://api.velmora.co', local_signed_out: true, account: null, device: null,
  errors: {},
};

export function view(over = {}, profile = PROFILE) {
  return {
    live: true, device_id: 'dev-mac', account: profile,
    policy: { revision: 3, mode: 'read_only', folders: [] },
    devices: [
      { device_id: 'dev-mac', name: 'Studio', mode: 'read_only', state: 'online' },
      { device_id: 'dev-b', name: 'Mac9', mode: 'workspace', state: 'online', alias: 'mac9' },
      { device_id: 'dev-c', name: 'mac010', state: 'offline', alias: 'mac010' },
      { device_id: 'dev-d', name: 'mac2', mode: 'full_access', state: 'unknown', alias: 'mac2' },
    ],
    github: { requests: [], notices: [] },
    ...over,
  };
}

// A signed-in, connected Mac with its daemon view.
export function signedIn(over = {}) {
  return {
    connector_snapshot: { ok: account() },
    get_remote_access_status: { ok: snap(1) },
    code_view: { ok: view() },
    ...over,
  };
}
