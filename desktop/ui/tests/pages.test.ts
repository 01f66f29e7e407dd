import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Approval } from '../src/approval';
import { compareKeys, listMachines, machineEntries, naturalKey, compareNatural, onlineCount } from '../src/machines';
import { permissionApplySentence, signInSentence, updateErrorSentence } from '../src/messages';
import { PermissionsForm, applyMessage, checkFolders, deriveForm } from '../src/permissions';
import { PrefsSection, SettingsCache, checkedPhrase, updateControls } from '../src/settings';
import { readTheme } from '../src/theme';
import { FakeTimers, ScriptedClient, flush } from './fakes';

const T0 = 1_700_000_000_000;

test('natural order: digits by value, A to Z without case, leading zeros equal', () => {
  assert.equal(naturalKey('Mac9'), 'mac0019');
  assert.equal(naturalKey('mac010'), 'mac00210');
  assert.equal(naturalKey('x000'), 'x0010');
  const names = ['mac010', 'Mac9', 'mac2', 'Mac', 'ÄB', 'mac02'];
  assert.deepEqual([...names].sort(compareNatural), ['Mac', 'mac2', 'mac02', 'Mac9', 'mac010', 'ÄB']);
  assert.equal(compareNatural('MAC7', 'mac007'), 0);
});

test('keys compare by code point, also where UTF-16 units order the other way', () => {
  const cases: [string, string, number][] = [
    ['a', 'b', -1],
    ['ab', 'a', 1],
    ['same', 'same', 0],
    ['\uffff', '\u{1f600}', -1], // a unit above the surrogates against a character beyond the BMP
    ['x\u{1f600}', 'x\ue000', 1],
    ['\u{1f600}a', '\u{1f600}b', -1], // equal pairs, the difference after them
    ['\u{1f601}', '\u{1f600}', 1], // the same high surrogate, the low ones differ
    ['x\ud83d', 'x\u{1f600}', -1], // a lone high surrogate before the pair it starts
  ];
  for (const [a, b, want] of cases) {
    assert.equal(compareKeys(a, b), want, `${JSON.stringify(a)} vs ${JSON.stringify(b)}`);
    assert.equal(compareKeys(b, a), want === 0 ? 0 : -want, `${JSON.stringify(b)} vs ${JSON.stringify(a)}`);
  }
});

test('machines: this computer first, then name, then id; groups, filter and search', () => {
  const view = {
    devices: [
      { device_id: 'b2', name: 'mac1', state: 'online' },
      { device_id: 'b1', name: 'MAC1', state: 'offline' },
      { device_id: 't', name: 'beta', state: 'online', team: { slug: 'z', name: 'Zed' } },
      { device_id: 'u', name: 'alpha', state: 'online', team: { slug: 'a', name: 'Ace' } },
      { device_id: 'me', name: 'zzz', state: 'offline' },
    ],
  };
  const ms = machineEntries(view, null, 'me');
  assert.deepEqual(ms.map((m) => m.device_id), ['me', 'u', 't', 'b1', 'b2']);
  const all = listMachines(ms, { filter: 'all', search: '', teamMac: false, teamName: '' });
  assert.deepEqual(all.groups.map((g) => [g.title, g.machines.map((m) => m.name)]),
                   [['Personal', ['zzz', 'MAC1', 'mac1']], ['Ace', ['alpha']], ['Zed', ['beta']]]);
  assert.equal(onlineCount(all.groups[0], true), '2 of 3 online', 'this computer counts by the connection');
  assert.equal(onlineCount(all.groups[0], null), null, 'no count while this computer\'s state is not known');
  const searched = listMachines(ms, { filter: 'personal', search: ' Mac ', teamMac: false, teamName: '' });
  assert.deepEqual(searched.groups.map((g) => g.machines.length), [2]);
  assert.equal(listMachines(ms, { filter: 'team', search: ' Q ', teamMac: false, teamName: '' }).noMatch, 'Q');
  const teamMac = listMachines(ms, { filter: 'team', search: 'nothing', teamMac: true, teamName: 'Acme' });
  assert.deepEqual([teamMac.filterApplies, teamMac.groups[0].title, teamMac.noMatch], [false, 'Acme', null]);
  assert.deepEqual(machineEntries(null, { device: { device_id: 'me', name: '' } }, 'me').map((m) => [m.name, m.state]), [['This computer', 'unknown']]);
  assert.deepEqual(machineEntries(null, null, null), []);
});

test('error sentences by context', () => {
  assert.equal(signInSentence('cloud_unavailable'), 'Couldn’t reach Velmora Cloud. Check your network, then try again.');
  assert.equal(signInSentence('toString'), undefined);
  const apply: [unknown, string][] = [
    ['code_unavailable', 'Turn on the connection to check folders.'],
    ['sign_in_required', 'Sign in again to change this computer’s permission.'],
    ['folder_protected', 'Remove folders that can’t be used.'],
    ['constructor', 'The change is not confirmed. Check your network, then try again.'],
    [null, 'The change is not confirmed. Check your network, then try again.'],
  ];
  for (const [c, s] of apply) assert.equal(permissionApplySentence(c), s, String(c));
  assert.equal(updateErrorSentence('update_check_failed'), 'Couldn’t check for updates.');
  assert.equal(updateErrorSentence('update_download_unverified'), 'Couldn’t download the update.');
});

test('the folder check: one more call per refused folder; normalised repeats drop', async () => {
  const timers = new FakeTimers(T0);
  const client = new ScriptedClient(timers);
  client.replies.check_workspace_folders = [{ ok: { code: 'folder_protected', index: 1 } }, { ok: { folders: ['/a', '/c'] } }];
  assert.deepEqual(await checkFolders(client, ['/a', '/b', '/c']),
                   [{ path: '/a', state: 'ready' }, { path: '/b', state: 'folder_protected' }, { path: '/c', state: 'ready' }]);
  assert.deepEqual(client.calls.map((c) => c.args.folders), [['/a', '/b', '/c'], ['/a', '/c']]);
  client.replies.check_workspace_folders = { ok: { folders: ['/x', '/x'] } };
  assert.deepEqual(await checkFolders(client, ['/x/', '/x/.']), [{ path: '/x', state: 'ready' }]);
  const failures: [unknown, string][] = [['code_unavailable', 'offline'], ['invalid_policy', 'folders_unavailable']];
  for (const [code, state] of failures) {
    client.replies.check_workspace_folders = { error: code };
    assert.deepEqual((await checkFolders(client, ['/a', '/b'])).map((r) => r.state), [state, state]);
  }
});

test('the form: block reasons, folders to apply, the removal count', () => {
  const policy = { revision: 1, mode: 'workspace', folders: ['/a', '/b', '/c'] };
  const ready = (p: string) => ({ path: p, state: 'ready' as const });
  const cases: [Parameters<typeof deriveForm>[0], Partial<ReturnType<typeof deriveForm>>][] = [
    [{ policy, selected: 'workspace', rows: [ready('/c'), ready('/a'), ready('/b')], chosenStart: '/a' }, { changed: false, block: null, toApply: ['/a', '/b', '/c'] }],
    [{ policy, selected: 'workspace', rows: [ready('/c'), ready('/b')], chosenStart: '/a' }, { changed: true, start: '/b', toApply: ['/b', '/c'] }],
    [{ policy, selected: 'workspace', rows: [], chosenStart: '' }, { block: 'Add at least one folder.' }],
    [{ policy, selected: 'workspace', rows: [{ path: '/a', state: 'checking' }], chosenStart: '' }, { block: 'Checking folders…' }],
    [{ policy, selected: 'workspace', rows: [{ path: '/a', state: 'offline' }, { path: '/b', state: 'folder_missing' }], chosenStart: '' }, { block: 'Turn on the connection to apply Workspace.', offline: true }],
    [{ policy, selected: 'workspace', rows: [{ path: '/a', state: 'folders_unavailable' }], chosenStart: '' }, { block: 'Remove folders that can’t be used.' }],
    [{ policy, selected: 'read_only', rows: [], chosenStart: '' }, { removed: 3, toApply: [], block: null, changed: true }],
  ];
  for (const [input, want] of cases) {
    const got = deriveForm(input);
    for (const [k, v] of Object.entries(want)) assert.deepEqual(got[k as keyof typeof got], v, `${JSON.stringify(input.rows)} ${k}`);
  }
  assert.equal(applyMessage(3), '3 folders will be removed. Applying ends open sessions to this computer.');
  assert.equal(applyMessage(1), '1 folder will be removed. Applying ends open sessions to this computer.');
  assert.equal(applyMessage(0), 'Applying ends open sessions to this computer.');
});

test('applying: own revision skips the re-check, an older reply changes nothing, overlap re-checks after 500 ms', async () => {
  const timers = new FakeTimers(T0);
  const client = new ScriptedClient(timers);
  client.replies.check_workspace_folders = { ok: { folders: ['/a'] } };
  const form = new PermissionsForm({ client, timers, binding: 'b', policy: { revision: 2, mode: 'read_only', folders: [] } });
  form.select('full_access');
  form.requestApply();
  assert.equal(form.confirming, true, 'full access asks first');
  client.replies.set_device_policy = { ok: { policy: { revision: 3, mode: 'full_access', folders: [] } } };
  await form.apply();
  assert.deepEqual([form.policy.revision, form.notice?.text, form.derived.changed], [3, 'Permission set to Full access.', false]);
  client.replies.set_device_policy = { ok: { policy: { revision: 4, mode: 'workspace', folders: ['/a'] } } };
  form.select('workspace');
  form.rows = [{ path: '/a', state: 'ready' }];
  await form.apply();
  assert.equal(client.count('check_workspace_folders'), 0, 'own apply: folders not checked again');
  form.offer({ revision: 5, mode: 'workspace', folders: ['/a'] });
  await flush();
  assert.equal(client.count('check_workspace_folders'), 1, 'a policy from elsewhere is checked');
  form.select('read_only');
  client.replies.set_device_policy = { ok: { policy: { revision: 1, mode: 'read_only', folders: [] } } };
  await form.apply();
  assert.equal(form.policy.revision, 5);
  await timers.advance(3_200);
  assert.equal(form.notice, null);

  form.rows = [{ path: '/p', state: 'ready' }, { path: '/p/q', state: 'folder_overlap' }];
  client.replies.check_workspace_folders = { ok: { folders: ['/p/q'] } };
  form.remove('/p');
  await timers.advance(499);
  assert.equal(client.count('check_workspace_folders'), 1);
  await timers.advance(1);
  assert.deepEqual(client.calls.at(-1)?.args, { folders: ['/p/q'] });
  assert.deepEqual(form.rows, [{ path: '/p/q', state: 'ready' }]);
});

test('"Checked …" with numeric auto wording', () => {
  const cases: [unknown, string][] = [
    [null, ''], [0, ''], [T0 - 30_000, 'Checked just now'], [T0 - 5 * 60_000, 'Checked 5 minutes ago'],
    [T0 - 90 * 60_000, 'Checked 2 hours ago'], [T0 - 30 * 3_600_000, 'Checked yesterday'],
    [T0 - 72 * 3_600_000, 'Checked 3 days ago'], [T0 + 60_000, 'Checked just now'],
  ];
  for (const [at, want] of cases) assert.equal(checkedPhrase(at, T0), want, String(at));
});

test('update controls by state; a check keeps the up-to-date line of a current state', () => {
  const current = { state: 'current', checked_at_ms: T0 - 60_000 };
  assert.deepEqual(updateControls({ state: 'checking' }, current, T0),
                   { kind: 'check', busy: true, upToDate: 'Velmora is up to date.', checked: 'Checked 1 minute ago' });
  assert.deepEqual(updateControls({ state: 'checking' }, { state: 'error' }, T0), { kind: 'check', busy: true, upToDate: '', checked: '' });
  assert.deepEqual(updateControls({ state: 'downloading', version: '1.0', progress: null }, null, T0),
                   { kind: 'downloading', text: 'Downloading 1.0…', progress: null });
  assert.deepEqual(updateControls(null, null, T0), { kind: 'none' });
});

test('preferences: one save at a time per section; a failure keeps the values and alerts', async () => {
  const timers = new FakeTimers(T0);
  const client = new ScriptedClient(timers);
  client.replies.preferences = { ok: { launch_at_login: 'disabled' } };
  client.replies.set_preference = { defer: true };
  const s = new PrefsSection(client, new SettingsCache());
  await s.read();
  void s.save('launch_at_login', true);
  void s.save('notify_updates', true);
  assert.equal(client.count('set_preference'), 1);
  client.settle('set_preference', { error: 'preferences_unavailable' });
  await flush();
  assert.deepEqual([s.prefs?.launch_at_login, s.alert, s.saving], ['disabled', 'Couldn’t read or save this setting. Please try again.', null]);
  client.replies.preferences = { ok: { launch_at_login: 'enabled' } };
  await s.read();
  assert.equal(s.alert, '');
});

function req(id: string, expires: number) {
  return { id, machine: id, repository: 'r', action: { kind: 'read' }, choices: ['1'], expires_at: expires };
}

test('approval: waiting count, off covers all, expiry at now, closing 3,000 ms after an answer', async () => {
  const timers = new FakeTimers(T0);
  const client = new ScriptedClient(timers);
  let closed = 0;
  const a = new Approval({ client, timers, window: { close: async () => { closed++; } } });
  client.replies.code_view = { ok: { github: { requests: [req('r1', T0 / 1000 + 600), req('r2', T0 / 1000 + 2)] } } };
  client.replies.github_decide = { ok: 'approved' };
  a.start();
  await flush();
  assert.deepEqual([a.current?.id, a.live.length, a.waiting], ['r1', 2, 1]);
  await a.decide('choose', '1');
  assert.deepEqual(client.calls.at(-1)?.args, { request: 'r1', decision: 'choose', choice: '1' });
  assert.equal(a.answer, 'approved');
  await timers.advance(1_999);
  assert.equal(a.waiting, 1);
  await timers.advance(1);
  assert.equal(a.waiting, 0, 'r2 expired at its second');
  await timers.advance(3_000);
  assert.equal(closed, 1);

  const b = new Approval({ client, timers, window: { close: async () => { closed++; } } });
  b.take({ github: { requests: [req('x', T0 / 1000 + 600), req('y', T0 / 1000 + 600)] } });
  client.replies.github_decide = { ok: 'off' };
  await b.decide('off');
  assert.deepEqual([b.answer, b.waiting], ['off', 0]);
  await timers.advance(10_000);
  assert.equal(closed, 1, 'off stays');
  b.showNext();
  assert.equal(closed, 2);

  const c = new Approval({ client, timers, window: { close: async () => { closed++; } } });
  a.dispose();
  client.replies.code_view = { ok: { github: { requests: [req('z', Math.floor(timers.now() / 1000) + 1)] } } };
  c.start();
  await flush();
  assert.equal(c.current?.id, 'z');
  await timers.advance(1_000);
  assert.equal(c.answer, 'expired');
  assert.equal(client.calls.filter((x) => x.args.request === 'z').length, 0);
  c.take(null);
  assert.equal(closed, 3, 'a null view closes');
});

test('a stored appearance other than light or dark reads as system', () => {
  const store = (v: string | null) => () => ({ getItem: () => v, setItem: () => {} });
  assert.deepEqual(['light', 'dark', 'System', null, 'x'].map((v) => readTheme(store(v))), ['light', 'dark', 'system', 'system', 'system']);
  assert.equal(readTheme(() => { throw new Error('denied'); }), 'system');
});
