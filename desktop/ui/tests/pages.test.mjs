// The web interface's pages in Chromium over a scripted bridge, on the page's own fake clock: the gate, the
// status rules, peer text, Machines, Permissions, Settings, the approval window and the keyboard. Each state
// worth a look is saved as a PNG under screenshots/ in the build folder.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { Harness, calls, emit, setReply, settle, shot, until, wordsTable } from './fakebridge.mjs';
import { EXE } from './velmora.mjs';
import {
  BINDING, PROFILE, SIGNED_OUT, T0, account, offSnap, pendingAccount, signedIn, snap, view,
} from './fixtures.mjs';

let h;
before(async () => { h = await Harness.start(); });
after(async () => { await h?.stop(); });

const text = (page, sel) => page.locator(sel).innerText();
const both = ['light', 'dark'];

test('gate: the faces of a sign-in, from the prompt to the application view', async () => {
  for (const theme of both) {
    const page = await h.open({
      time: T0, theme,
      replies: {
        connector_snapshot: { ok: account({ account: { status: 'signed_out', session_id: null, account: null } }) },
        get_remote_access_status: { ok: offSnap(1, { error: 'connector_login_required' }) },
        code_view: { ok: null },
        start_device_sign_in: { defer: true },
      },
    });
    await page.getByText('Sign in to connect this computer.').waitFor();
    assert.equal(await page.getAttribute('html', 'data-theme'), theme);
    await shot(page, `gate-prompt-${theme}`);
    await page.getByRole('button', { name: 'Sign in' }).click();
    await page.getByText('Preparing your connection…').waitFor();
    await shot(page, `gate-waiting-${theme}`);
    await setReply(page, 'connector_snapshot', { ok: pendingAccount() });
    await settle(page, 'start_device_sign_in', { ok: offSnap(2) });
    await page.getByText('Complete sign-in in your browser.').waitFor();
    await shot(page, `gate-browser-${theme}`);
    // While the browser step runs, the account is read every second.
    const before = (await calls(page, 'connector_snapshot')).length;
    await page.clock.runFor(3000);
    const during = (await calls(page, 'connector_snapshot')).slice(before);
    assert.deepEqual(during.map((c) => c.at - T0), [1000, 2000, 3000]);
    // The account turns active; the connection comes online; the window comes forward.
    await setReply(page, 'connector_snapshot', { ok: account() });
    await setReply(page, 'get_remote_access_status', { ok: snap(3, { observed_at_ms: T0 + 3500 }) });
    await setReply(page, 'code_view', { ok: view() });
    await page.clock.runFor(1000);
    await page.getByRole('heading', { name: 'Machines' }).waitFor();
    const win = (await calls(page)).filter((c) => c.cmd.startsWith('window.')).map((c) => c.cmd);
    assert.deepEqual(win, ['window.show', 'window.setFocus']);
    await page.close();
  }
});

test('gate: cloud_busy, a final refusal, an unsaved sign-out, and no bridge at all', async () => {
  const page = await h.open({
    time: T0,
    replies: {
      connector_snapshot: { ok: account({ account: { status: 'signed_out', session_id: null, account: null } }) },
      get_remote_access_status: { ok: offSnap(1) },
      code_view: { ok: null },
      start_device_sign_in: { error: 'cloud_busy' },
    },
  });
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByRole('alert').filter({ hasText: 'Velmora Cloud is busy. Please try again in a moment.' }).waitFor();
  await shot(page, 'gate-cloud-busy-light');
  // A sign-in that the account side finally refuses returns to the prompt.
  await setReply(page, 'start_device_sign_in', { ok: offSnap(2) });
  await setReply(page, 'connector_snapshot', { ok: pendingAccount() });
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.getByText('Complete sign-in in your browser.').waitFor();
  await setReply(page, 'connector_snapshot', { ok: account({ account: { status: 'denied', session_id: 'ses_1', account: null } }) });
  await page.clock.runFor(1000);
  await page.getByRole('button', { name: 'Sign in' }).waitFor();
  assert.equal(await page.getByRole('button', { name: 'Sign in' }).isEnabled(), true);
  await page.close();

  // Signed in, then a sign-out whose reply does not say it was saved.
  const p2 = await h.open({ time: T0, replies: { ...signedIn(), sign_out_device: { ok: { ...SIGNED_OUT, local_signed_out: false } } } });
  await p2.getByRole('heading', { name: 'Machines' }).waitFor();
  await p2.locator('summary[aria-label="Velmora account"]').click();
  await p2.getByRole('button', { name: 'Sign out' }).click();
  await p2.getByRole('button', { name: 'Retry sign out' }).waitFor();
  assert.equal(await p2.getByRole('alert').innerText(), 'Couldn’t save sign-out on this computer. Please try again.');
  assert.equal(await p2.getByRole('button', { name: 'Sign in' }).count(), 0);
  const [out] = await calls(p2, 'sign_out_device');
  assert.deepEqual(out.args, { binding: BINDING, sessionId: 'ses_1', principalId: 'prn_1' });
  await shot(p2, 'gate-retry-sign-out-light');
  await setReply(p2, 'sign_out_device', { ok: SIGNED_OUT });
  await p2.getByRole('button', { name: 'Retry sign out' }).click();
  await p2.getByRole('button', { name: 'Sign in' }).waitFor();
  assert.equal((await calls(p2, 'sign_out_device'))[1].args.sessionId, 'ses_1', 'the retry reuses the arguments');
  await p2.close();

  for (const theme of both) {
    const p3 = await h.open({ bridge: false, theme });
    await p3.getByText('Open the Desktop app to sign in.').waitFor();
    assert.equal(await p3.getByRole('button', { name: 'Sign in' }).isDisabled(), true);
    await shot(p3, `gate-no-bridge-${theme}`);
    await p3.close();
  }
});

// Runs in the page before its script: every state the page's DOM takes, from the first one on, as the
// person would read it (a MutationObserver sees each committed change, so also those between two frames).
function recordStates() {
  const states = [];
  window.__states = states;
  const sample = () => {
    const q = (sel) => document.querySelector(sel);
    if (!q('#root')?.firstChild) return;
    const gate = q('.gate');
    const s = {
      face: gate ? gate.dataset.face : q('.app') ? 'app' : 'other',
      card: gate ? gate.textContent : null,
      switch: q('[role="switch"]')?.getAttribute('aria-checked') ?? null,
      status: q('.who-status')?.textContent ?? null,
      thisComputer: q('.row.this-mac .row-state')?.textContent ?? null,
      dot: q('.row.this-mac .dot')?.getAttribute('aria-label') ?? null,
      counts: [...document.querySelectorAll('.count')].map((c) => c.textContent),
    };
    const last = states[states.length - 1];
    if (!last || JSON.stringify(last) !== JSON.stringify(s)) states.push(s);
  };
  new MutationObserver(sample).observe(document, { subtree: true, childList: true, attributes: true, characterData: true });
}

test('loading: from the first paint, a signed-in connected computer is never shown signed out or offline', async () => {
  const held = { connector_snapshot: { defer: true }, get_remote_access_status: { defer: true }, code_view: { defer: true } };
  // The three answers in each order the application may give them.
  const orders = [
    ['code_view', 'get_remote_access_status', 'connector_snapshot'],
    ['connector_snapshot', 'get_remote_access_status', 'code_view'],
    ['code_view', 'connector_snapshot', 'get_remote_access_status'],
  ];
  const answers = { connector_snapshot: { ok: account() }, get_remote_access_status: { ok: snap(1) }, code_view: { ok: view() } };
  const page = await h.open({ time: T0, replies: held, init: recordStates });
  for (const [i, order] of orders.entries()) {
    if (i > 0) await page.reload();
    await page.getByText('Loading…').waitFor();
    if (i === 0) await shot(page, 'loading-gate-light');
    for (const cmd of order) {
      await until(page, (c) => window.__fake.pending.some((p) => p.cmd === c), cmd);
      await settle(page, cmd, answers[cmd]);
      if (i === 0 && cmd === 'code_view') {
        await page.getByRole('heading', { name: 'Machines' }).waitFor();
        await shot(page, 'loading-machines-light');
      }
    }
    await page.getByText('Connected', { exact: true }).waitFor();
    await page.locator('.count').first().waitFor();
    const states = await page.evaluate(() => window.__states);
    assert.deepEqual(states[0], { face: 'waiting', card: 'Velmora Loading…', switch: null, status: null, thisComputer: null, dot: null, counts: [] },
                     `${order}: the first state`);
    for (const s of states) {
      const what = `${order}: ${JSON.stringify(s)}`;
      assert.ok(s.face === 'waiting' || s.face === 'app', what);
      if (s.face === 'waiting') assert.equal(s.card, 'Velmora Loading…', what);
      assert.ok([null, 'true'].includes(s.switch), what);
      assert.ok([null, 'Loading…', 'Connected'].includes(s.status), what);
      assert.ok([null, 'Linux · Checking…', 'Linux · Online'].includes(s.thisComputer), what);
      assert.ok([null, 'Checking', 'Online'].includes(s.dot), what);
      assert.ok(s.counts.every((c) => c === '2 of 4 online'), what);
    }
    const last = states[states.length - 1];
    assert.deepEqual([last.face, last.switch, last.status, last.thisComputer, last.counts], ['app', 'true', 'Connected', 'Linux · Online', ['2 of 4 online']], order.join());
  }
  await page.close();
});

test('status: sequences, freshness, polling pace and an unconfirmed change', async () => {
  const page = await h.open({ time: T0, replies: signedIn({ get_remote_access_status: { ok: snap(5) } }) });
  await page.getByText('Connected', { exact: true }).waitFor();
  // Rejected sequences leave the status as it is.
  for (const sequence of [0, -1, 1.5, 2 ** 53, 5, 4]) {
    await emit(page, 'remote-access-observed', snap(sequence, { presentation: { text: 'Connecting...', enabled: true, online: false } }));
  }
  assert.equal(await text(page, '.who-status'), 'Connected');
  await emit(page, 'remote-access-observed', snap(6, { presentation: { text: 'Reconnecting...', enabled: true, online: false } }));
  await page.locator('.who-status', { hasText: 'Reconnecting...' }).waitFor();

  // Quiet: a read a minute; 90,000 ms old is still fresh, 90,001 ms is not.
  const n0 = (await calls(page, 'get_remote_access_status')).length;
  await emit(page, 'remote-access-observed', snap(7));
  await page.clock.runFor(85_000);
  const quiet = (await calls(page, 'get_remote_access_status')).slice(n0);
  assert.deepEqual(quiet.map((c) => c.at - T0), [60_000]);
  await setReply(page, 'get_remote_access_status', { error: 'x' }); // reads fail now; the clock decides
  await page.clock.runFor(5_000); // the interface clock: T0 + 90,000
  assert.equal(await text(page, '.who-status'), 'Connected');
  await page.clock.runFor(1); // T0 + 90,001; the next interface tick makes it stale
  await page.clock.runFor(5_000);
  assert.equal(await text(page, '.who-status'), 'Disconnected');
  // Once a read has failed: every 5,000 ms.
  await page.clock.runFor(30_000);
  const n1 = (await calls(page, 'get_remote_access_status')).length;
  await page.clock.runFor(10_000);
  const failing = (await calls(page, 'get_remote_access_status')).slice(n1).map((c) => c.at);
  assert.equal(failing.length, 2);
  assert.equal(failing[1] - failing[0], 5_000);
  await page.close();

  // Starting: every 1,000 ms; a connect that fails unconfirmed.
  const p2 = await h.open({
    time: T0,
    replies: signedIn({ get_remote_access_status: { ok: offSnap(1) }, set_remote_access: { error: 'connector_busy' } }),
  });
  const sw = p2.getByRole('switch', { name: 'This computer’s connection' });
  await sw.waitFor();
  assert.equal(await sw.getAttribute('aria-checked'), 'false');
  await sw.click();
  await p2.getByRole('alert').filter({ hasText: 'Couldn’t change the connection. Please try again.' }).waitFor();
  await p2.getByRole('button', { name: 'Permissions', exact: true }).click();
  await p2.getByRole('alert').filter({ hasText: 'The connection change is not confirmed.' }).waitFor();
  await shot(p2, 'status-unconfirmed-light');
  await emit(p2, 'remote-access-observed', snap(2, { state: 'starting', operation_id: 'op1', presentation: { text: 'Connecting...', enabled: true, online: false } }));
  const n2 = (await calls(p2, 'get_remote_access_status')).length;
  await p2.clock.runFor(3_000);
  assert.equal((await calls(p2, 'get_remote_access_status')).length - n2, 3);
  await p2.close();
});

const EVIL = '<img src=x onerror="window.__pwned=1"><b>bold</b>';

test('peer text reaches the page as text only', async () => {
  const evilProfile = { ...PROFILE, display_name: EVIL, login: EVIL, email: EVIL, provider: 'google', team: { name: EVIL, role: 'admin' } };
  const v = view({
    devices: [
      { device_id: 'dev-mac', name: EVIL, mode: 'workspace', state: 'online' },
      { device_id: 'dev-x', name: `${EVIL}2`, state: 'online', alias: 'x', team: { slug: 't', name: EVIL } },
    ],
    policy: { revision: 3, mode: 'workspace', folders: [`/home/${EVIL}/src`] },
  }, evilProfile);
  const page = await h.open({
    time: T0,
    replies: {
      ...signedIn({ code_view: { ok: v } }),
      connector_snapshot: { ok: account({}, evilProfile) },
      check_workspace_folders: { ok: { code: EVIL, index: 0 } },
      preferences: { ok: { launch_at_login: EVIL, notifications: EVIL } },
      update_status: { ok: { state: 'error', version: EVIL, progress: null, checked_at_ms: null, error: EVIL } },
    },
  });
  await page.getByRole('heading', { name: 'Machines' }).waitFor();
  await page.getByText(`${EVIL}2`).waitFor();
  await page.getByRole('heading', { name: EVIL }).waitFor(); // the team's group
  await page.locator('summary[aria-label="Velmora account"]').click();
  await page.getByRole('button', { name: 'Permissions', exact: true }).click();
  await page.getByText('Not checked').waitFor();
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByText('Admin').waitFor();
  await page.getByRole('radio', { name: 'About' }).check();
  await page.getByText('Couldn’t download the update.').waitFor();
  const found = await page.evaluate(() => ({
    imgs: document.querySelectorAll('img').length,
    bold: document.querySelectorAll('b').length,
    pwned: window.__pwned ?? null,
    literal: document.body.innerText.includes('<img src=x onerror="window.__pwned=1"><b>bold</b>'),
  }));
  assert.deepEqual(found, { imgs: 0, bold: 0, pwned: null, literal: true });
  await page.close();

  // The approval window with hostile request fields.
  const req = { id: 'r1', machine: EVIL, repository: EVIL, action: { kind: 'push', branch: EVIL }, choices: [EVIL, '42'], expires_at: T0 / 1000 + 600 };
  const ap = await h.open({ label: 'github-approval', time: T0, replies: { code_view: { ok: { github: { requests: [req] } } } } });
  await ap.getByText('Choose the number your terminal or AI shows').waitFor();
  const a = await ap.evaluate(() => ({
    imgs: document.querySelectorAll('img').length, bold: document.querySelectorAll('b b, dd b b').length,
    pwned: window.__pwned ?? null, title: document.querySelector('h1').textContent,
  }));
  assert.deepEqual(a, { imgs: 0, bold: 0, pwned: null, title: `Let ${EVIL} push to ${EVIL}?` });
  await ap.close();
});

test('machines: order, groups, the toolbar, counts and Copy SSH', async () => {
  const v = view({
    devices: [
      { device_id: 'z', name: 'zeta', state: 'online', alias: 'zeta', team: { slug: 'acme', name: 'Acme' } },
      { device_id: 'dev-b', name: 'Mac9', mode: 'workspace', state: 'online', alias: 'mac9' },
      { device_id: 'dev-c', name: 'mac010', state: 'offline', alias: 'mac010' },
      { device_id: 'y', name: 'beta', state: 'unknown', team: { slug: 'acme', name: 'Acme' }, mode: 'read_only' },
      { device_id: 'dev-d', name: 'mac2', state: 'unknown', alias: 'mac2' },
      { device_id: 'dev-mac', name: 'Zulu Studio', mode: 'full_access', state: 'offline' },
    ],
  });
  for (const theme of both) {
    const page = await h.open({ time: T0, theme, replies: signedIn({ code_view: { ok: v }, copy_ssh_command: { ok: null } }) });
    await page.getByRole('heading', { name: 'Acme' }).waitFor();
    const names = await page.locator('.row-name').allInnerTexts();
    assert.deepEqual(names, ['Zulu Studio', 'mac2', 'Mac9', 'mac010', 'beta', 'zeta']);
    assert.deepEqual(await page.locator('.count').allInnerTexts(), ['2 of 4 online', '1 of 2 online']);
    assert.equal(await page.getByRole('img', { name: 'Your access: Read only' }).count(), 1);
    // This computer's row is one control whose name says each thing once, and what it opens.
    const own = page.locator('.row.this-mac');
    assert.equal(await page.getByRole('img', { name: 'Permissions: Full access' }).count(), 0);
    assert.equal(await own.getAttribute('aria-label'), null, 'named by what it shows');
    assert.match(await own.ariaSnapshot(),
                 /^- '?button "Zulu Studio Linux · Online Permissions: Full access This computer \(opens Permissions\)"/);
    await shot(page, `machines-${theme}`);
    if (theme === 'dark') { await page.close(); continue; }
    await page.getByRole('radio', { name: 'Team' }).check();
    assert.deepEqual(await page.locator('.row-name').allInnerTexts(), ['beta', 'zeta']);
    await page.getByRole('radio', { name: 'All' }).check();
    await page.getByRole('searchbox', { name: 'Search machines' }).fill('  MAC ');
    assert.deepEqual(await page.locator('.row-name').allInnerTexts(), ['mac2', 'Mac9', 'mac010']);
    await page.getByRole('searchbox', { name: 'Search machines' }).fill(' Nothing ');
    await page.getByText('No machines match “Nothing”.').waitFor();
    await shot(page, 'machines-no-match-light');
    await page.getByRole('searchbox', { name: 'Search machines' }).fill('');
    assert.equal(await page.getByRole('button', { name: 'Copy SSH command for beta' }).count(), 0, 'no alias, no copy');
    assert.equal(await page.getByRole('button', { name: 'Open beta in Dashboard' }).count(), 1);
    const copy = page.locator('.row').filter({ has: page.locator('.row-name', { hasText: /^Mac9$/ }) }).locator('.actions .small');
    assert.equal(await copy.getAttribute('aria-label'), 'Copy SSH command for Mac9');
    await copy.click();
    await page.locator('button', { hasText: 'Copied' }).waitFor();
    // Said, as the new label of the focused button alone is not.
    assert.equal(await page.getByRole('status').filter({ hasText: 'Copied' }).innerText(), 'Copied SSH command for Mac9');
    assert.equal(await page.getByRole('button', { name: 'Copied SSH command for Mac9' }).count(), 1);
    assert.deepEqual((await calls(page, 'copy_ssh_command'))[0].args, { deviceId: 'dev-b' });
    await page.clock.runFor(1_499);
    assert.equal(await copy.innerText(), 'Copied');
    await page.clock.runFor(1);
    await page.locator('button', { hasText: 'Copy SSH' }).first().waitFor();
    assert.equal(await copy.innerText(), 'Copy SSH');
    await page.close();
  }
});

test('machines: a new view redraws what changed in place, row by row', async () => {
  const devices = [
    { device_id: 'dev-mac', name: 'Studio', mode: 'read_only', state: 'online' },
    { device_id: 'a', name: 'alpha', state: 'online', alias: 'alpha', mode: 'workspace' },
    { device_id: 'b', name: 'bravo', state: 'online', alias: 'bravo' },
    { device_id: 'c', name: 'charlie', state: 'offline', alias: 'charlie', team: { slug: 't', name: 'Team' } },
  ];
  const page = await h.open({ time: T0, replies: signedIn({ code_view: { ok: view({ devices }) } }) });
  await page.getByRole('heading', { name: 'Team' }).waitFor();
  // Tags the elements the page drew, so that elements made afresh are told apart from kept ones.
  const tag = () => page.evaluate(() => document.querySelectorAll('.page.machines .row').forEach((r, i) => { r.dataset.tag = String(i); }));
  const rows = () => page.evaluate(() => [...document.querySelectorAll('.page.machines .row')].map((r) => ({
    tag: r.dataset.tag ?? null, name: r.querySelector('.row-name').textContent, state: r.querySelector('.row-state').textContent,
    badge: r.querySelector('.badge')?.getAttribute('aria-label') ?? r.querySelector('.badge')?.textContent ?? null,
    copy: r.querySelector('.actions .small')?.getAttribute('aria-label') ?? null,
  })));
  await tag();
  // bravo goes offline, alpha changes its mode, charlie loses its alias and is renamed: new objects throughout.
  const edit = { b: { state: 'offline' }, a: { mode: 'full_access' }, c: { name: 'charles' } };
  const next = devices.map((d) => ({ ...d, ...(edit[d.device_id] ?? {}) }));
  delete next[3].alias;
  await emit(page, 'code-view', view({ devices: next }));
  await page.getByText('charles').waitFor();
  // Each row shows its new values, and keeps its element: keyed rows are updated in place, never drawn anew.
  assert.deepEqual(await rows(), [
    { tag: '0', name: 'Studio', state: 'Linux · Online', badge: 'Permissions: Read only', copy: null },
    { tag: '1', name: 'alpha', state: 'Online', badge: 'Permissions: Full access', copy: 'Copy SSH command for alpha' },
    { tag: '2', name: 'bravo', state: 'Offline', badge: null, copy: 'Copy SSH command for bravo' },
    { tag: '3', name: 'charles', state: 'Offline', badge: null, copy: null },
  ]);
  await page.close();
});

const FOLDERS = ['/home/ada/a', '/home/ada/b', '/home/ada/c'];

test('permissions: a refused folder, a conflict, full access confirmation and an overlap re-check', async () => {
  const v = view({ policy: { revision: 3, mode: 'read_only', folders: [] } });
  for (const theme of both) {
    const page = await h.open({
      time: T0, theme,
      replies: signedIn({
        code_view: { ok: v },
        pick_workspace_folders: { ok: FOLDERS },
        check_workspace_folders: { seq: [{ ok: { code: 'folder_protected', index: 1 } }, { ok: { folders: ['/home/ada/a', '/home/ada/c'] } }] },
      }),
    });
    await page.getByRole('button', { name: 'Permissions', exact: true }).click();
    await page.getByRole('radio', { name: /Workspace/ }).check();
    await page.getByText('Add at least one folder.').waitFor();
    assert.equal(await page.getByRole('button', { name: 'Apply' }).isDisabled(), true);
    await page.getByRole('button', { name: /No folders yet/ }).click();
    await page.getByText('Protected').waitFor();
    const checks = (await calls(page, 'check_workspace_folders')).map((c) => c.args.folders);
    assert.deepEqual(checks, [FOLDERS, ['/home/ada/a', '/home/ada/c']]);
    assert.equal(await page.getByRole('region', { name: 'Unsaved permission' }).locator('.bar-text').innerText(),
                 'Remove folders that can’t be used.');
    await shot(page, `permissions-bar-${theme}`);
    await page.close();
  }

  // Full access asks first; the reply is a conflict.
  for (const theme of both) {
    const page = await h.open({
      time: T0, theme,
      replies: signedIn({
        code_view: { ok: v },
        set_device_policy: { ok: { policy: { revision: 9, mode: 'workspace', folders: ['/srv/x'] }, error: 'policy_conflict' } },
        check_workspace_folders: { ok: { folders: ['/srv/x'] } },
      }),
    });
    await page.getByRole('button', { name: 'Permissions', exact: true }).click();
    await page.getByRole('radio', { name: /Full access/ }).check();
    await page.getByRole('button', { name: 'Apply' }).click();
    const dialog = page.getByRole('dialog', { name: 'Allow full access?' });
    await dialog.waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Allow full access');
    await shot(page, `permissions-dialog-${theme}`);
    await dialog.getByRole('button', { name: 'Allow full access' }).click();
    await page.getByRole('status').filter({ hasText: 'This computer’s permission changed. Showing the latest.' }).waitFor();
    const [apply] = await calls(page, 'set_device_policy');
    assert.deepEqual(apply.args, { binding: BINDING, expectedRevision: 3, mode: 'full_access', folders: [] });
    assert.equal(await page.getByRole('radio', { name: /Workspace/ }).isChecked(), true, 'the form shows the returned policy');
    await shot(page, `permissions-conflict-${theme}`);
    await page.clock.runFor(3_200);
    assert.equal(await page.getByRole('status').filter({ hasText: 'permission changed' }).count(), 0);
    await page.close();
  }

  // Removing a folder while another is "Already covered" re-checks the rest 500 ms later.
  const wv = view({ policy: { revision: 4, mode: 'workspace', folders: ['/p', '/p/q'] } });
  const page = await h.open({
    time: T0,
    replies: signedIn({ code_view: { ok: wv }, check_workspace_folders: { seq: [{ ok: { code: 'folder_overlap', index: 1 } }, { ok: { folders: ['/p'] } }, { ok: { folders: ['/p/q'] } }] } }),
  });
  await page.getByRole('button', { name: 'Permissions', exact: true }).click();
  await page.getByText('Already covered').waitFor();
  await page.getByRole('button', { name: 'Remove p', exact: true }).click();
  const before = (await calls(page, 'check_workspace_folders')).length;
  await page.clock.runFor(499);
  assert.equal((await calls(page, 'check_workspace_folders')).length, before);
  await page.clock.runFor(1);
  await until(page, (n) => window.__fake.calls.filter((c) => c.cmd === 'check_workspace_folders').length > n, before);
  assert.deepEqual((await calls(page, 'check_workspace_folders')).at(-1).args.folders, ['/p/q']);
  await page.getByText('Already covered').waitFor({ state: 'detached' });
  await page.close();
});

const PREFS = {
  launch_at_login: 'requires_approval', notifications: 'denied', notify_connection: true, notify_updates: true,
  auto_check_updates: false, auto_install_updates: true,
};

test('settings: sections, preferences, and every update state', async () => {
  for (const theme of both) {
    const page = await h.open({
      time: T0, theme,
      replies: signedIn({
        preferences: { ok: PREFS },
        update_status: { ok: { state: 'current', version: null, progress: null, checked_at_ms: T0 - 30_000, error: null } },
        set_preference: { defer: true },
      }),
    });
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByText('Signed in with', { exact: true }).waitFor();
    await shot(page, `settings-account-${theme}`);
    await page.getByRole('radio', { name: 'General' }).check();
    const login = page.getByRole('checkbox', { name: 'Launch Velmora at login' });
    await page.getByText('Waiting for your approval in the desktop’s startup applications.').waitFor();
    assert.equal(await login.isChecked(), true);
    await page.getByRole('button', { name: 'Open Startup Applications…' }).waitFor();
    for (const name of ['Connection changes', 'Updates']) {
      const box = page.getByRole('checkbox', { name });
      assert.deepEqual([await box.isChecked(), await box.isDisabled()], [false, true], name);
    }
    await page.getByText("Off in the desktop's settings").waitFor();
    await shot(page, `settings-general-${theme}`);
    // Two quick toggles: the second is ignored while the first save runs.
    await login.click();
    await login.click({ force: true });
    await settle(page, 'set_preference', { ok: { ...PREFS, launch_at_login: 'disabled' } });
    await page.getByText('Keeps Velmora in the panel after you log in.').waitFor();
    assert.deepEqual((await calls(page, 'set_preference')).map((c) => c.args), [{ key: 'launch_at_login', value: false }]);
    await page.getByRole('radio', { name: 'About' }).check();
    await page.getByText('Checked just now').waitFor();
    const install = page.getByRole('checkbox', { name: 'Install updates automatically' });
    assert.deepEqual([await install.isChecked(), await install.isDisabled()], [false, true]);
    await shot(page, `settings-about-${theme}`);
    await page.close();
  }

  const page = await h.open({ time: T0, replies: signedIn({ preferences: { ok: PREFS }, update_status: { ok: { state: 'unavailable' } } }) });
  await emit(page, 'navigate', 'about');
  await page.getByText('Updates are not available in this build.').waitFor();
  const states = [
    [{ state: 'current', checked_at_ms: T0 - 90 * 60_000 }, ['Check for Updates', 'Velmora is up to date.', 'Checked 2 hours ago']],
    [{ state: 'checking' }, ['Checking…', 'Velmora is up to date.', 'Checked 2 hours ago']],
    [{ state: 'current', checked_at_ms: T0 - 30 * 3600_000 }, ['Check for Updates', 'Checked yesterday']],
    [{ state: 'downloading', version: '0.4.0', progress: 0.25 }, ['Downloading 0.4.0…', 'Release Notes']],
    [{ state: 'ready', version: '0.4.0' }, ['Restart to Update', 'Version 0.4.0 is ready.']],
    [{ state: 'installing' }, ['Installing…', 'Velmora restarts when it is done.']],
    [{ state: 'attention' }, ['An earlier update needs attention.', 'Review it from the panel.']],
    [{ state: 'error', error: 'update_check_failed' }, ['Try Again', 'Couldn’t check for updates.']],
    [{ state: 'error', error: 'update_download_unverified' }, ['Try Again', 'Couldn’t download the update.']],
  ];
  for (const [u, want] of states) {
    await emit(page, 'update-status', { version: null, progress: null, checked_at_ms: null, error: null, ...u });
    await page.locator(`.update[data-state="${u.state}"]`).waitFor();
    const shown = await page.locator('.update').innerText();
    for (const w of want) assert.ok(shown.includes(w), `${JSON.stringify(u)}: ${w} in ${shown}`);
    if (u.state === 'downloading') {
      assert.equal(await page.getByRole('progressbar', { name: 'Download progress' }).getAttribute('value'), '0.25');
    }
    await shot(page, `settings-update-${u.state}${u.error ? `-${u.error}` : ''}-light`);
  }
  await page.close();
});

function requests(n, expires = T0 / 1000 + 600) {
  return Array.from({ length: n }, (_, i) => ({
    id: `r${i + 1}`, machine: `mac${i + 1}`, repository: 'ada/velmora', action: i % 2 ? { kind: 'push', branch: 'main' } : { kind: 'read' },
    choices: ['17', '42', '73'], expires_at: expires,
  }));
}

test('approval: counts, answers, closing and the theme never written', async () => {
  const two = { github: { requests: requests(2) } };
  for (const theme of both) {
    const page = await h.open({
      label: 'github-approval', time: T0, theme, viewport: { width: 400, height: 420 },
      replies: { code_view: { ok: two }, github_decide: { ok: 'approved' } },
    });
    await page.getByText('1 of 2').waitFor();
    assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Deny');
    await shot(page, `approval-request-${theme}`);
    await page.getByRole('button', { name: '42' }).click();
    await page.getByText('mac1 can use ada/velmora').waitFor();
    await page.getByText('1 more waiting ·').waitFor();
    assert.deepEqual((await calls(page, 'github_decide'))[0].args, { request: 'r1', decision: 'choose', choice: '42' });
    await shot(page, `approval-approved-${theme}`);
    await page.clock.runFor(5_000);
    assert.equal((await calls(page, 'window.close')).length, 0, 'another request waits');
    await page.getByRole('button', { name: 'Show next' }).click();
    await page.getByText('Let mac2 push to main?').waitFor();
    await page.getByRole('button', { name: 'Deny' }).click();
    await setReply(page, 'github_decide', { ok: 'denied' });
    await page.close();
  }

  const answers = [['denied', 'Request denied'], ['wrong', 'That’s not the number'], ['off', 'Team machines can’t use your GitHub']];
  for (const [answer, title] of answers) {
    const page = await h.open({ label: 'github-approval', time: T0, theme: 'system', viewport: { width: 400, height: 420 },
      replies: { code_view: { ok: { github: { requests: requests(1) } } }, github_decide: { ok: answer } } });
    await page.getByRole('button', { name: 'Deny' }).click();
    await page.getByText(title).waitFor();
    await shot(page, `approval-${answer}-light`);
    await page.clock.runFor(3_000);
    assert.equal((await calls(page, 'window.close')).length, answer === 'denied' ? 1 : 0, answer);
    await page.close();
  }

  // `off` covers every listed request: "Show next" then closes the window.
  const off = await h.open({ label: 'github-approval', time: T0, theme: 'dark', colorScheme: 'light',
    replies: { code_view: { ok: two }, github_decide: { ok: 'off' } } });
  await off.getByRole('button', { name: 'Stop team machines' }).click();
  await off.getByText('Team machines can’t use your GitHub').waitFor();
  assert.equal(await off.getByText('more waiting').count(), 0);
  await shot(off, 'approval-off-dark');
  assert.equal(await off.getAttribute('html', 'data-theme'), 'dark');
  assert.equal(await off.evaluate(() => localStorage.getItem('velmora.theme')), 'dark');
  await off.close();

  // A request on screen expires once `expires_at` is now; the window closes 3,000 ms later.
  const exp = await h.open({ label: 'github-approval', time: T0,
    replies: { code_view: { ok: { github: { requests: requests(1, T0 / 1000 + 2) } } } } });
  await exp.getByText('Let mac1 use this repository?').waitFor();
  await exp.clock.runFor(1_999);
  assert.equal(await exp.getByText('Request expired').count(), 0);
  await exp.clock.runFor(1);
  await exp.getByText('Request expired').waitFor();
  assert.equal((await calls(exp, 'github_decide')).length, 0, 'expired here, without asking the daemon');
  assert.equal(await exp.evaluate(() => localStorage.getItem('velmora.theme')), null, 'never written');
  await shot(exp, 'approval-expired-light');
  await exp.clock.runFor(2_999);
  assert.equal((await calls(exp, 'window.close')).length, 0);
  await exp.clock.runFor(1);
  assert.equal((await calls(exp, 'window.close')).length, 1);
  const sizes = await calls(exp, 'window.setSize');
  assert.ok(sizes.length > 0 && sizes.every((c) => c.args[0] === 400 && c.args[1] > 0), JSON.stringify(sizes));
  await exp.close();
});

test('keyboard: Tab order, find, and Escape on the profile menu', async () => {
  const v = view({ devices: [...view().devices, { device_id: 't1', name: 'tm', state: 'online', alias: 'tm', team: { slug: 's', name: 'Team S' } }] });
  const page = await h.open({ time: T0, replies: signedIn({ code_view: { ok: v } }) });
  await page.getByRole('heading', { name: 'Team S' }).waitFor();
  const names = [];
  await page.evaluate(() => document.activeElement.blur());
  for (let i = 0; i < 12; i++) {
    await page.keyboard.press('Tab');
    names.push(await page.evaluate(() => {
      const e = document.activeElement;
      return e.getAttribute('aria-label') || (e.type === 'radio' ? `radio:${e.value}` : e.textContent.trim());
    }));
  }
  assert.deepEqual(names, [
    'This computer’s connection', 'Velmora account', 'Machines', 'Permissions', 'Settings', 'Manage devices', 'radio:all',
    'Search machines', 'StudioLinux · OnlinePermissions: Read onlyThis computer(opens Permissions)', 'Copy SSH command for mac2', 'Open mac2 in Dashboard',
    'Copy SSH command for Mac9',
  ]);
  // The row's actions show while the focus is inside it.
  assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement.closest('.actions')).opacity), '1');
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  assert.equal(await page.evaluate(() => document.activeElement.textContent), 'Settings');
  assert.equal(await page.evaluate(() => document.activeElement.tagName), 'H1');
  assert.equal(await page.getByRole('button', { name: 'Settings', exact: true }).getAttribute('aria-current'), 'page');
  await emit(page, 'navigate', 'find');
  await until(page, () => document.activeElement?.getAttribute('aria-label') === 'Search machines');
  const summary = page.locator('summary[aria-label="Velmora account"]');
  await summary.click();
  await page.getByRole('button', { name: 'Sign out' }).waitFor();
  await shot(page, 'profile-menu-light');
  await page.keyboard.press('Tab');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('details.profile').evaluate((d) => d.open), false);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), 'Velmora account');
  await page.close();
});

test('words: the shipped page and the native side use the Linux wording of the table, and no Mac wording', async () => {
  const { LINUX_WORDS } = await wordsTable();
  assert.ok(LINUX_WORDS.length > 0);
  // The page's script as the application serves it, its escapes read back into characters.
  const index = await (await fetch(`${h.app.origin()}/index.html`)).text();
  const script = /src="(\/assets\/[^"]+\.js)"/.exec(index)[1];
  const js = (await (await fetch(`${h.app.origin()}${script}`)).text())
    .replace(/\\u([0-9a-fA-F]{4})/g, (_, x) => String.fromCharCode(parseInt(x, 16)))
    .replace(/\\x([0-9a-fA-F]{2})/g, (_, x) => String.fromCharCode(parseInt(x, 16)))
    .replace(/\\u\{([0-9a-fA-F]+)\}/g, (_, x) => String.fromCodePoint(parseInt(x, 16)));
  // The native texts are in the executable as they are.
  const exe = readFileSync(EXE);
  for (const w of LINUX_WORDS) {
    if (w.where === 'page') {
      assert.ok(js.includes(w.linux), `the page lacks ${JSON.stringify(w.linux)}`);
      assert.ok(!js.includes(w.mac), `the page still says ${JSON.stringify(w.mac)}`);
    } else {
      assert.ok(exe.includes(Buffer.from(w.linux)), `the executable lacks ${JSON.stringify(w.linux)}`);
      assert.ok(!exe.includes(Buffer.from(w.mac)), `the executable still says ${JSON.stringify(w.mac)}`);
    }
  }
});

// WCAG contrast of two computed colours; a translucent one is laid over the next opaque background behind it.
function contrastInPage() {
  const parse = (c) => {
    const m = /rgba?\(([^)]+)\)/.exec(c);
    if (!m) return null;
    const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
    return { r, g, b, a };
  };
  const over = (top, under) => ({
    r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a),
    b: top.b * top.a + under.b * (1 - top.a), a: 1,
  });
  // The background an element is seen against: its own and its ancestors' backgrounds, composed.
  const backdrop = (el) => {
    const layers = [];
    for (let e = el; e; e = e.parentElement) {
      const c = parse(getComputedStyle(e).backgroundColor);
      if (c && c.a > 0) layers.push(c);
      if (c && c.a === 1) break;
    }
    let base = { r: 255, g: 255, b: 255, a: 1 };
    for (const l of layers.reverse()) base = over(l, base);
    return base;
  };
  const lum = ({ r, g, b }) => {
    const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const ratio = (x, y) => {
    const [a, b] = [lum(x), lum(y)].sort((p, q) => q - p);
    return (a + 0.05) / (b + 0.05);
  };
  window.__contrast = {
    // A text's colour against its element's backdrop.
    text: (el) => ratio(over(parse(getComputedStyle(el).color), backdrop(el)), backdrop(el)),
    // A part's own background against what is behind the part.
    part: (el) => ratio(backdrop(el), backdrop(el.parentElement)),
  };
}

test('look: no gap for window buttons, readable primary buttons, focus rings on rows, visible non-text parts', async () => {
  for (const theme of both) {
    // The gate's primary button, at rest and under the pointer.
    const gate = await h.open({
      time: T0, theme,
      replies: {
        connector_snapshot: { ok: account({ account: { status: 'signed_out', session_id: null, account: null } }) },
        get_remote_access_status: { ok: offSnap(1, { error: 'connector_login_required' }) },
        code_view: { ok: null },
      },
    });
    await gate.evaluate(contrastInPage);
    const sign = gate.getByRole('button', { name: 'Sign in' });
    await sign.waitFor();
    const rest = await sign.evaluate((b) => window.__contrast.text(b));
    await sign.hover();
    const hover = await sign.evaluate((b) => window.__contrast.text(b));
    assert.ok(rest >= 4.5 && hover >= 4.5, `${theme}: primary ${rest.toFixed(2)} at rest, ${hover.toFixed(2)} hovered`);
    await gate.close();

    // The application view with the connection off and an offline machine.
    const page = await h.open({ time: T0, theme, replies: signedIn({ get_remote_access_status: { ok: offSnap(2) } }) });
    await page.getByRole('heading', { name: 'Machines' }).waitFor();
    await page.evaluate(contrastInPage);
    const pad = await page.locator('.header').evaluate((e) => parseFloat(getComputedStyle(e).paddingLeft));
    assert.ok(pad <= 16, `${theme}: the header keeps ${pad}px free on its left`);
    const sw = page.getByRole('switch', { name: 'This computer’s connection' });
    assert.equal(await sw.getAttribute('aria-checked'), 'false');
    const track = await sw.evaluate((e) => window.__contrast.part(e));
    assert.ok(track >= 3, `${theme}: the off switch's track ${track.toFixed(2)}`);
    const dots = await page.locator('.dot:not([data-online="true"])').evaluateAll((ds) => ds.map((d) => window.__contrast.part(d)));
    assert.ok(dots.length > 0 && dots.every((c) => c >= 3), `${theme}: offline dots ${dots.map((c) => c.toFixed(2))}`);
    // Every row's focus ring lies inside the row, which paints nothing beyond itself.
    await page.evaluate(() => document.activeElement.blur());
    const ringed = new Set();
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press('Tab');
      const r = await page.evaluate(() => {
        const e = document.activeElement;
        const li = e?.closest('.rows > li');
        if (!li) return null;
        const s = getComputedStyle(e);
        const grow = parseFloat(s.outlineOffset) + parseFloat(s.outlineWidth);
        const a = e.getBoundingClientRect(), b = li.getBoundingClientRect();
        const inside = a.left - grow >= b.left - 0.5 && a.top - grow >= b.top - 0.5 &&
          a.right + grow <= b.right + 0.5 && a.bottom + grow <= b.bottom + 0.5;
        return { row: [...document.querySelectorAll('.rows > li')].indexOf(li), shown: s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0, inside, what: e.getAttribute('aria-label') || e.textContent };
      });
      if (!r) continue;
      assert.ok(r.shown && r.inside, `${theme}: the focus ring of ${r.what} in row ${r.row}`);
      ringed.add(r.row);
    }
    const rows = await page.locator('.rows > li').count();
    assert.equal(ringed.size, rows, `${theme}: rows with a focus ring`);
    await shot(page, `look-${theme}`);
    await page.close();
  }
});

test('settings: no notification server, settings that open nothing, and a check while it runs', async () => {
  const page = await h.open({
    time: T0,
    replies: signedIn({
      preferences: { ok: { ...PREFS, launch_at_login: 'disabled', notifications: 'unavailable' } },
      open_system_settings: { error: 'help_unavailable' },
      update_status: { ok: { state: 'error', version: null, progress: null, checked_at_ms: T0 - 30_000, error: 'update_check_failed' } },
      check_for_updates: { defer: true },
    }),
  });
  await page.getByRole('button', { name: 'Settings', exact: true }).click();
  await page.getByRole('radio', { name: 'General' }).check();
  await page.getByText('No notification server is running').waitFor();
  assert.equal(await page.getByText("Off in the desktop's settings").count(), 0);
  // Nothing can be opened: the page says so, and the next attempt starts without the line.
  await page.getByRole('button', { name: 'Open Settings…' }).click();
  await page.getByText('Couldn’t open the notification settings on this computer.').waitFor();
  assert.deepEqual((await calls(page, 'open_system_settings')).map((c) => c.args), [{ pane: 'notifications' }]);
  await shot(page, 'settings-general-no-notification-server-light');

  // "Try Again" shows the check running until its answer comes.
  await page.getByRole('radio', { name: 'About' }).check();
  await page.getByText('Couldn’t check for updates.').waitFor();
  await page.getByRole('button', { name: 'Try Again' }).click();
  const busy = page.getByRole('button', { name: 'Checking…' });
  await busy.waitFor();
  assert.equal(await busy.isDisabled(), true);
  assert.equal(await page.getByText('Couldn’t check for updates.').count(), 0);
  await shot(page, 'settings-update-check-running-light');
  await settle(page, 'check_for_updates', { ok: { state: 'current', version: null, progress: null, checked_at_ms: T0, error: null } });
  await page.getByText('Velmora is up to date.').waitFor();
  await page.getByRole('button', { name: 'Check for Updates' }).waitFor();
  assert.equal((await calls(page, 'check_for_updates')).length, 1);
  await page.close();
});

test('permissions: "Add folders…" where no folder picker can be shown says so', async () => {
  const page = await h.open({
    time: T0,
    replies: signedIn({
      code_view: { ok: view({ policy: { revision: 3, mode: 'read_only', folders: [] } }) },
      pick_workspace_folders: { error: 'dialog_unavailable' },
    }),
  });
  await page.getByRole('button', { name: 'Permissions', exact: true }).click();
  await page.getByRole('radio', { name: /Workspace/ }).check();
  await page.getByRole('button', { name: /No folders yet/ }).click();
  await page.getByText('This window can’t show a folder picker. Open Velmora in its own window on this computer to add folders.').waitFor();
  assert.equal((await calls(page, 'check_workspace_folders')).length, 0);
  await shot(page, 'permissions-no-picker-light');
  // Where a picker answers (here: cancelled), the line goes.
  await setReply(page, 'pick_workspace_folders', { ok: [] });
  await page.getByRole('button', { name: /No folders yet/ }).click();
  await page.getByText('This window can’t show a folder picker.', { exact: false }).waitFor({ state: 'detached' });
  await page.close();
});

// axe-core as the build installed it, evaluated in the page (its policy admits no inline script).
const AXE = readFileSync(new URL('../node_modules/axe-core/axe.min.js', import.meta.url), 'utf8');
const WCAG_AA = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa'];

async function axeViolations(page) {
  if (!(await page.evaluate(() => !!window.axe))) await page.evaluate(AXE);
  const r = await page.evaluate((tags) => window.axe.run(document, { runOnly: { type: 'tag', values: tags } }), WCAG_AA);
  return r.violations.map((v) => `${v.id}: ${v.nodes.map((n) => `${n.target.join(' ')} (${n.failureSummary.replace(/\s+/g, ' ')})`).join('; ')}`);
}

test('accessibility: every page and Settings section in light and dark passes axe-core\'s WCAG 2 AA rules', async () => {
  const now = Date.now();
  const v = view({
    devices: [...view().devices, { device_id: 't1', name: 'tm', state: 'online', alias: 'tm', team: { slug: 's', name: 'Team S' } }],
    policy: { revision: 3, mode: 'workspace', folders: ['/home/ada/src'] },
  });
  const found = [];
  for (const theme of both) {
    const check = async (page, where) => {
      for (const line of await axeViolations(page)) found.push(`${theme} ${where}: ${line}`);
    };
    // The clock runs here: axe schedules its work on timers.
    const gate = await h.open({
      time: now, theme,
      replies: {
        connector_snapshot: { ok: account({ account: { status: 'signed_out', session_id: null, account: null } }) },
        get_remote_access_status: { ok: offSnap(1, { error: 'connector_login_required', observed_at_ms: now }) },
        code_view: { ok: null },
      },
    });
    await gate.clock.resume();
    await gate.getByRole('button', { name: 'Sign in' }).waitFor();
    await check(gate, 'gate');
    await gate.close();

    // Tall enough that the unsaved bar covers no text, whose contrast axe could then not tell.
    const page = await h.open({
      time: now, theme, viewport: { width: 760, height: 1000 },
      replies: signedIn({
        get_remote_access_status: { ok: snap(1, { observed_at_ms: now }) },
        code_view: { ok: v },
        copy_ssh_command: { ok: null },
        check_workspace_folders: { ok: { folders: ['/home/ada/src'] } },
        preferences: { ok: PREFS },
        update_status: { ok: { state: 'current', version: null, progress: null, checked_at_ms: now - 30_000, error: null } },
      }),
    });
    await page.clock.resume();
    await page.getByText('Connected', { exact: true }).waitFor();
    await page.getByRole('heading', { name: 'Team S' }).waitFor();
    await check(page, 'Machines');
    await page.getByRole('button', { name: 'Copy SSH command for Mac9' }).click();
    await page.locator('button', { hasText: 'Copied' }).waitFor();
    await check(page, 'Machines, copied');
    await page.getByRole('button', { name: 'Permissions', exact: true }).click();
    await page.getByRole('button', { name: 'Add folders…' }).waitFor();
    await page.getByText('Start', { exact: true }).waitFor();
    await check(page, 'Permissions');
    await page.getByRole('button', { name: 'Remove src', exact: true }).click();
    await page.getByText('No folders yet').waitFor();
    await check(page, 'Permissions, no folders and the unsaved bar');
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    await page.getByText('Signed in with', { exact: true }).waitFor();
    await check(page, 'Settings, Account');
    await page.getByRole('radio', { name: 'General' }).check();
    await page.getByRole('checkbox', { name: 'Launch Velmora at login' }).waitFor();
    await page.getByText('Waiting for your approval', { exact: false }).waitFor();
    await check(page, 'Settings, General');
    await page.getByRole('radio', { name: 'About' }).check();
    await page.getByText('Checked just now').waitFor();
    await check(page, 'Settings, About');
    await page.close();
  }
  assert.deepEqual(found, [], found.join('\n'));
});
