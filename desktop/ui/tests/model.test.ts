import { test } from 'node:test';
import assert from 'node:assert/strict';
import { gateFace } from '../src/gate';
import { Model, derive, isFresh } from '../src/model';
import { TEXT } from '../src/messages';
import { FakeTimers, ScriptedClient, flush } from './fakes';

const T0 = 1_700_000_000_000;
const PROFILE = { principal_id: 'prn_1', display_name: 'Ada', login: 'ada', provider: 'github' };
const ACCOUNT = {
  selected: true, binding: 'b'.repeat(64), server: 'https://api.velmora.co', local_signed_out: false,
  account: { status: 'active', session_id: 'ses_1', account: PROFILE },
  device: { device_id: 'dev', name: 'Mac', status: 'verified', revoked_at: null }, errors: {},
};
function snap(sequence: unknown, over: Record<string, unknown> = {}) {
  return {
    enabled: true, revision: 1, state: 'connected', error: null, operation_id: null, observed_at_ms: T0, sequence,
    presentation: { text: 'Connected', enabled: true, online: true }, ...over,
  };
}

function setup(replies: Record<string, unknown> = {}) {
  const timers = new FakeTimers(T0);
  const client = new ScriptedClient(timers);
  client.replies = {
    connector_snapshot: { ok: ACCOUNT }, get_remote_access_status: { ok: snap(1) }, code_view: { ok: null },
    ...(replies as ScriptedClient['replies']),
  };
  const shown: string[] = [];
  const model = new Model({
    client, timers, stagingOrigin: 'https://api.staging.velmora.co',
    window: { show: async () => { shown.push('show'); }, setFocus: async () => { shown.push('setFocus'); } },
  });
  return { timers, client, model, shown };
}

test('a status is accepted only with a larger integer sequence from 1 to 2^53-1', async () => {
  const { model, timers } = setup({ get_remote_access_status: { ok: snap(5) } });
  model.start();
  await timers.advance(0);
  assert.equal(model.acceptedSequence, 5);
  for (const s of [0, -1, 1.5, 2 ** 53, 5, 4, '6', null]) assert.equal(model.accept(snap(s)), false, String(s));
  assert.equal(model.accept(snap(2 ** 53 - 1)), true);
  assert.equal(model.status?.sequence, 2 ** 53 - 1);
  model.stop();
  assert.equal(model.accept(snap(2 ** 53)), false, 'nothing is accepted once the view is gone');
});

test('freshness: 90,000 ms old is fresh, 90,001 ms, 0 and the future are not', () => {
  const cases: [unknown, boolean][] = [[T0 - 90_000, true], [T0 - 90_001, false], [0, false], [T0 + 1, false], [T0, true], ['x', false]];
  for (const [at, fresh] of cases) assert.equal(isFresh(snap(1, { observed_at_ms: at }) as never, T0), fresh, String(at));
});

test('the status goes stale on the interface clock without any new message', async () => {
  const { model, timers } = setup();
  model.start();
  await timers.advance(0);
  assert.equal(model.derived.statusText, 'Connected');
  await timers.advance(90_000);
  assert.equal(model.derived.statusText, 'Connected');
  await timers.advance(5_000);
  assert.deepEqual([model.derived.statusText, model.derived.online], ['Disconnected', false]);
});

test('polling: 60,000 ms quiet, 5,000 ms on an error, 1,000 ms while starting', async () => {
  const cases: [Record<string, unknown>, number][] = [
    [{}, 60_000],
    [{ error: 'connector_busy' }, 5_000],
    [{ state: 'error' }, 5_000],
    [{ state: 'pairing_required' }, 5_000],
    [{ state: 'starting' }, 1_000],
    [{ operation_id: 'op' }, 1_000],
    [{ state: 'stopping', error: 'x' }, 5_000],
  ];
  for (const [over, every] of cases) {
    const { model, timers, client } = setup({ get_remote_access_status: { ok: snap(1, over) } });
    model.start();
    await timers.advance(0);
    const first = client.count('get_remote_access_status');
    await timers.advance(every * 3);
    const at = client.times('get_remote_access_status').slice(first);
    assert.deepEqual(at.map((t) => t - T0), [every, 2 * every, 3 * every], JSON.stringify(over));
    model.stop();
  }
  // A failed read sets the read problem and polls every 5,000 ms.
  const { model, timers, client } = setup({ get_remote_access_status: { error: 'remote_access_read_failed' } });
  model.start();
  await timers.advance(0);
  assert.equal(model.connectionProblem, 'read');
  const n = client.count('get_remote_access_status');
  await timers.advance(10_000);
  assert.equal(client.count('get_remote_access_status') - n, 2);
});

test('one status read per ticket: later requests join it', async () => {
  const { model, timers, client } = setup({ get_remote_access_status: { defer: true } });
  model.start();
  await timers.advance(0);
  const n = client.count('get_remote_access_status');
  const a = model.readStatus();
  const b = model.readStatus();
  assert.equal(client.count('get_remote_access_status'), n);
  client.settle('get_remote_access_status', { ok: snap(9) });
  assert.equal((await a)?.sequence, 9);
  assert.equal((await b)?.sequence, 9);
});

test('a failed connect leaves the change unconfirmed; a newer revision meanwhile is not reported', async () => {
  const off = snap(1, { enabled: false, state: 'off', presentation: { text: 'Disconnected', enabled: false, online: false } });
  const { model, timers, client } = setup({ get_remote_access_status: { ok: off }, set_remote_access: { defer: true } });
  model.start();
  await timers.advance(0);
  assert.equal(model.derived.switchUsable, true);
  model.toggleConnection();
  assert.equal(model.action, 'connect');
  client.settle('set_remote_access', { error: 'cloud_busy' });
  await flush();
  assert.deepEqual([model.feedback, model.connectionProblem, model.action],
                   ['Couldn’t change the connection. Please try again.', 'change', null]);
  assert.equal(model.derived.problemText, 'The connection change is not confirmed.');

  void model.connect();
  model.accept(snap(2, { revision: 2 }));
  client.settle('set_remote_access', { error: 'cloud_busy' });
  await flush();
  assert.deepEqual([model.feedback, model.connectionProblem], ['', null]);
  assert.deepEqual(client.calls.filter((c) => c.cmd === 'set_remote_access').map((c) => c.args), [{ enabled: true }, { enabled: true }]);
});

test('sign-in: its own sentences for a few codes, one sentence for the rest', async () => {
  const cases: [unknown, string][] = [
    ['cloud_busy', 'Velmora Cloud is busy. Please try again in a moment.'],
    ['native_clock_skew', 'This computer’s clock is off. Turn on “Set time and date automatically”, then try again.'],
    ['CLOUD_BUSY', 'Couldn’t change the connection. Please try again.'],
    [42, 'Couldn’t change the connection. Please try again.'],
  ];
  for (const [code, sentence] of cases) {
    const { model, timers } = setup({ connector_snapshot: { ok: { ...ACCOUNT, account: { status: 'signed_out' } } }, start_device_sign_in: { error: code } });
    model.start();
    await timers.advance(0);
    await model.signIn();
    assert.deepEqual([model.feedback, model.awaitingBrowser, model.signInRequested], [sentence, false, false], String(code));
    assert.equal(gateFace(model, model.derived).kind, 'prompt');
  }
});

test('a browser sign-in: pending every second, then active and online brings the window forward', async () => {
  const { model, timers, client, shown } = setup({
    connector_snapshot: { ok: { ...ACCOUNT, account: { status: 'signed_out' } } },
    get_remote_access_status: { ok: snap(1, { enabled: false, error: 'connector_login_required', presentation: { enabled: false } }) },
    start_device_sign_in: { ok: snap(2, { enabled: false, presentation: { enabled: false } }) },
  });
  model.start();
  await timers.advance(0);
  assert.deepEqual(gateFace(model, model.derived), { kind: 'prompt', text: 'Sign in to connect this computer.', alert: false, disabled: false });
  client.replies.connector_snapshot = { ok: { ...ACCOUNT, account: { status: 'pending', session_id: 's' } } };
  await model.signIn();
  await timers.advance(0);
  assert.deepEqual(gateFace(model, model.derived), { kind: 'waiting', text: 'Complete sign-in in your browser.' });
  const n = client.count('connector_snapshot');
  await timers.advance(3_000);
  assert.equal(client.count('connector_snapshot') - n, 3);
  client.replies.connector_snapshot = { ok: ACCOUNT };
  client.replies.get_remote_access_status = { ok: snap(3, { observed_at_ms: T0 + 3_000 }) };
  await timers.advance(1_000);
  assert.equal(gateFace(model, model.derived).kind, 'app');
  assert.deepEqual(shown, ['show', 'setFocus']);
  assert.equal(model.locallySignedOut, false);
});

test('sign-out: a reply without local_signed_out offers a retry with the same arguments', async () => {
  const { model, timers, client } = setup({ sign_out_device: { ok: { local_signed_out: false } } });
  model.start();
  await timers.advance(0);
  await model.signOut();
  let face = gateFace(model, model.derived);
  assert.deepEqual(face, { kind: 'signed-out', text: 'Couldn’t save sign-out on this computer. Please try again.', alert: true, button: 'Retry sign out', disabled: false });
  await model.signIn();
  assert.equal(client.count('start_device_sign_in'), 0, 'no sign-in until a sign-out succeeds');
  client.replies.sign_out_device = { ok: { selected: true, binding: 'b'.repeat(64), local_signed_out: true, account: null, device: null, errors: {} } };
  await model.signOut();
  face = gateFace(model, model.derived);
  assert.deepEqual(face, { kind: 'signed-out', text: 'Sign in to connect this computer.', alert: false, button: 'Sign in', disabled: false });
  const args = client.calls.filter((c) => c.cmd === 'sign_out_device').map((c) => c.args);
  assert.deepEqual(args, [{ binding: 'b'.repeat(64), sessionId: 'ses_1', principalId: 'prn_1' }, { binding: 'b'.repeat(64), sessionId: 'ses_1', principalId: 'prn_1' }]);
  // Signed out: polls and refreshes stop.
  const n = client.calls.length;
  await timers.advance(120_000);
  assert.equal(client.calls.length, n);
});

test('an unusable account snapshot keeps the last one for the same identity and drops it for another', async () => {
  const { model, timers, client } = setup();
  model.start();
  await timers.advance(0);
  client.replies.connector_snapshot = { ok: { ...ACCOUNT, errors: { account: 'connector_failed' } } };
  await model.refreshAccount();
  assert.deepEqual([model.account?.account?.status, model.accountProblem], ['active', 'Account temporarily unavailable.']);
  // Retried every 60,000 ms while the problem shows.
  const n = client.count('connector_snapshot');
  await timers.advance(60_000);
  assert.ok(client.count('connector_snapshot') > n);
  client.replies.connector_snapshot = { ok: { ...ACCOUNT, binding: 'c'.repeat(64), errors: { account: 'connector_failed' } } };
  await model.refreshAccount();
  assert.deepEqual([model.account, model.accountProblem], [null, 'Account temporarily unavailable.']);
});

test('a code-view whose principal, device or policy presence changed refreshes the account; the first does not', async () => {
  const { model, timers, client } = setup();
  model.start();
  await timers.advance(0);
  const view = { live: true, device_id: 'dev', account: PROFILE, policy: null, devices: [] };
  const n = client.count('connector_snapshot');
  client.emit('code-view', view);
  await flush();
  assert.equal(client.count('connector_snapshot'), n);
  assert.equal(model.derived.matchedView?.device_id, 'dev');
  client.emit('code-view', { ...view, devices: [{ device_id: 'x', name: 'x' }] });
  await flush();
  assert.equal(client.count('connector_snapshot'), n, 'same key');
  client.emit('code-view', { ...view, policy: { revision: 1, mode: 'read_only', folders: [] } });
  await flush();
  assert.equal(client.count('connector_snapshot'), n + 1);
});

test('derived values: the switch, the team Mac and staging', () => {
  const base = {
    status: snap(1) as never, account: ACCOUNT as never, codeView: null, action: null, feedback: '', accountProblem: '',
    connectionProblem: null, locallySignedOut: false, signInRequested: false, awaitingBrowser: false,
    signOutFailed: false, clock: T0 + 200_000, refreshing: false, consoleBusy: false, accountRead: true, statusRead: true,
  };
  // Enabled with a valid revision: usable even when stale.
  assert.equal(derive(base, 'https://s').switchUsable, true);
  const off = snap(1, { enabled: false, presentation: { enabled: false } });
  assert.equal(derive({ ...base, status: off as never }, 'https://s').switchUsable, false, 'off and stale');
  assert.equal(derive({ ...base, status: off as never, clock: T0 }, 'https://s').switchUsable, true, 'off and fresh');
  assert.equal(derive({ ...base, status: { ...off, operation_id: 'o' } as never, clock: T0 }, 'https://s').switchUsable, false);
  const team = { ...ACCOUNT, server: 'https://s', account: { ...ACCOUNT.account, account: { ...PROFILE, provider: 'team', display_name: 'Acme' } } };
  const d = derive({ ...base, account: team as never }, 'https://s');
  assert.deepEqual([d.teamMac, d.teamName, d.staging], [true, 'Acme', true]);
});

test('loading: no status claim and a loading gate until the first answers, whichever way they go', async () => {
  const { model, timers, client } = setup({ connector_snapshot: { defer: true }, get_remote_access_status: { defer: true } });
  // Before the view starts its reads, and while they run.
  assert.deepEqual(gateFace(model, model.derived), { kind: 'waiting', text: 'Loading…' });
  model.start();
  await timers.advance(0);
  assert.deepEqual(gateFace(model, model.derived), { kind: 'waiting', text: 'Loading…' });
  assert.deepEqual([model.derived.statusKnown, model.derived.statusText], [false, 'Loading…']);
  // A failed read is an answer: the rules for no status hold from then on.
  client.settle('get_remote_access_status', { error: 'x' });
  await flush();
  assert.deepEqual([model.derived.statusKnown, model.derived.statusText], [true, 'Disconnected']);
  client.settle('connector_snapshot', { ok: ACCOUNT });
  await flush();
  assert.equal(gateFace(model, model.derived).kind, 'app');
});

test('the gate says why this copy cannot connect: the stop reason first, then the error', () => {
  const signedOut = { ...ACCOUNT, account: { status: 'signed_out', session_id: null, account: null } };
  const base = {
    status: null, account: signedOut as never, codeView: null, action: null, feedback: '', accountProblem: '',
    connectionProblem: null, locallySignedOut: false, signInRequested: false, awaitingBrowser: false,
    signOutFailed: false, clock: T0, refreshing: false, consoleBusy: false, accountRead: true, statusRead: true,
  };
  const cases: [Record<string, unknown>, string][] = [
    [{ error: 'connector_selection_required', stopped: 'move_to_applications' },
     'Velmora connects this computer only from ~/Applications or /Applications. Put Velmora.app in ~/Applications, then open it there.'],
    [{ error: 'payload_unavailable', stopped: null },
     'This copy of Velmora lacks the runtime it connects with. Put a complete Velmora.app in ~/Applications, then open it there.'],
    [{ error: 'app_signature_unverified' },
     'This copy of Velmora failed its signature check. Put a signed Velmora.app in ~/Applications, then open it there.'],
    [{ error: 'connector_selection_required', stopped: 'incompatible_core' }, TEXT.needsAttention],
    [{ error: 'connector_login_required', stopped: null }, TEXT.signInPrompt],
  ];
  for (const [over, text] of cases) {
    const st = { ...base, status: snap(2, { enabled: false, state: 'error', ...over }) as never };
    const face = gateFace(st, derive(st, 'https://s'));
    assert.equal(face.kind === 'prompt' && face.text, text, JSON.stringify(over));
  }
});

test('remote access stopped for the person: the feedback line tells it once for the revision that stopped it', async () => {
  const off = (revision: number, sequence: number, stopped: unknown) => snap(sequence, {
    enabled: false, revision, state: 'off', stopped,
    presentation: { text: 'Disconnected', enabled: false, online: false },
  });
  const { model, timers } = setup({ get_remote_access_status: { ok: off(1, 1, null) } });
  model.start();
  await timers.advance(0);
  assert.equal(model.feedback, '');
  void model.connect();
  model.accept(snap(2, { revision: 2, state: 'starting', presentation: { text: 'Connecting...', enabled: true } }));
  assert.equal(model.feedback, '');
  model.accept(off(3, 3, 'move_to_applications'));
  assert.deepEqual([model.feedback, model.derived.statusText, model.derived.enabled],
                   ['Velmora connects this computer only from ~/Applications or /Applications. Put Velmora.app in ~/Applications, then open it there.',
                    'Disconnected', false]);
  model.clearFeedback();
  model.accept(off(3, 4, 'move_to_applications'));
  assert.equal(model.feedback, '', 'a later status of the same revision does not tell it again');
  model.accept(off(5, 5, 42));
  assert.equal(model.feedback, '', 'only a code that is a string counts');
  model.accept(off(6, 6, 'incompatible_core'));
  assert.equal(model.feedback, TEXT.connectFailed, 'a stop the person cannot mend by placing the app');
});

test('sign-out waits for the account: the application view shown from the code view alone offers no sign-out yet', async () => {
  const { model, timers, client } = setup({ connector_snapshot: { defer: true } });
  model.start();
  await timers.advance(0);
  client.emit('code-view', { live: true, device_id: 'dev', account: PROFILE, policy: null, devices: [] });
  await flush();
  assert.equal(gateFace(model, model.derived).kind, 'app');
  assert.equal(model.signOutArgs(), null);
  await model.signOut();
  assert.equal(client.count('sign_out_device'), 0);
  client.settle('connector_snapshot', { ok: ACCOUNT });
  await flush();
  assert.deepEqual(model.signOutArgs(), { binding: 'b'.repeat(64), sessionId: 'ses_1', principalId: 'prn_1' });
});
