// The Machines page against a plain rebuild: both in one Chromium page served by Velmora's loopback backend,
// with a scripted bridge. Each round changes every row's state so that every row must be redrawn, and measures
// the page and the rebuilds one after the other in a rotating order. Figures only.
//
//   node bench/ui_machines.mjs BUILD_DIR
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const build = path.resolve(process.argv[2] ?? 'build');
const ui = path.join(build, 'desktop/ui');
process.env.VELMORA ??= path.join(build, 'desktop/Velmora');
process.chdir(ui);
const { Harness } = await import(pathToFileURL(path.join(ui, 'tests/fakebridge.mjs')).href);
const { signedIn, view } = await import(pathToFileURL(path.join(ui, 'tests/fixtures.mjs')).href);
const MACHINES = 500, TEAMS = 20, ROUNDS = 40;

function devices(round) {
  const out = [{ device_id: 'dev-mac', name: 'Studio', mode: 'read_only', state: 'online' }];
  for (let i = 1; i < MACHINES; i++) {
    const t = i % (TEAMS + 1);
    out.push({
      device_id: `d${i}`, name: `machine-${i}`, state: (i + round) % 2 ? 'online' : 'offline', alias: `m${i}`,
      mode: ['read_only', 'workspace', 'full_access'][i % 3],
      ...(t ? { team: { slug: `t${t}`, name: `Team ${t}` } } : {}),
    });
  }
  return out;
}

const h = await Harness.start();
try {
  const page = await h.open({ replies: signedIn({ code_view: { ok: view({ devices: devices(0) }) } }) });
  await page.getByRole('heading', { name: 'Team 20' }).waitFor();
  const result = await page.evaluate(async ([rounds, views]) => {
    // The page: from the event to the DOM showing the new state of the last row, then laid out.
    const pageEl = document.querySelector('.page.machines');
    const last = () => { const all = pageEl.querySelectorAll('.row-state'); return all[all.length - 1].textContent; };
    async function pageRound(v) {
      const before = last();
      const t = performance.now();
      window.__fake.emit('code-view', v);
      while (last() === before) {
        await Promise.resolve();
        if (performance.now() - t > 2000) throw new Error('the page did not update');
      }
      void document.body.offsetHeight;
      return performance.now() - t;
    }

    // The plain rebuilds, in the same page under the same style sheet: the page's own row markup (groups, counts,
    // status dots, icons, names, states, actions, badges) built from scratch with escaped text and no framework;
    // and, for reference, bare rows (name, state, one button) as this benchmark measured them first.
    const host = document.createElement('div');
    host.className = 'page machines';
    document.querySelector('main.content').appendChild(host);
    const bareHost = document.createElement('div');
    document.body.appendChild(bareHost);
    const icon = (sel) => document.querySelector(sel).cloneNode(true);
    const monitor = icon('.page.machines .row-icon');
    const copyIcon = icon('.page.machines .actions .small svg');
    const openIcon = icon('.page.machines .actions .icon-button svg');
    const bars = icon('.page.machines .row.this-mac .bars');
    const MODES = { read_only: 'Read only', workspace: 'Workspace', full_access: 'Full access' };
    const el = (tag, cls, text) => {
      const e = document.createElement(tag);
      if (cls) e.className = cls;
      if (text !== undefined) e.textContent = text;
      return e;
    };
    function sameRows(v) {
      const t = performance.now();
      const groups = new Map([['Personal', []]]);
      for (const d of v.devices) {
        const k = d.team ? d.team.name : 'Personal';
        if (!groups.has(k)) groups.set(k, []);
        groups.get(k).push(d);
      }
      const frag = document.createDocumentFragment();
      for (const [title, ds] of groups) {
        const sec = el('section', 'group');
        const head = el('div', 'group-head');
        head.append(el('h2', '', title),
          el('span', 'count', `${ds.filter((d) => d.state === 'online').length} of ${ds.length} online`));
        const ul = el('ul', 'rows');
        for (const d of ds) {
          const online = d.state === 'online';
          const mine = d.device_id === 'dev-mac';
          const li = document.createElement('li');
          const row = el(mine ? 'button' : 'div', mine ? 'row this-mac' : 'row');
          const dot = el('span', 'dot');
          dot.setAttribute('role', 'img');
          dot.setAttribute('aria-label', online ? 'Online' : 'Offline');
          dot.dataset.online = String(online);
          const text = el('span', 'row-text');
          text.append(el('span', 'row-name', d.name), el('span', 'row-state', (mine ? 'macOS · ' : '') + (online ? 'Online' : 'Offline')));
          row.append(dot, monitor.cloneNode(true), text, el('span', 'grow'));
          if (!mine) {
            const actions = el('span', 'actions');
            if (d.alias) {
              const b = el('button', 'small');
              b.setAttribute('aria-label', `Copy SSH command for ${d.name}`);
              b.append(copyIcon.cloneNode(true), ' Copy SSH');
              actions.append(b);
            }
            const o = el('button', 'icon-button');
            o.setAttribute('aria-label', `Open ${d.name} in Dashboard`);
            o.append(openIcon.cloneNode(true));
            actions.append(o);
            row.append(actions);
          }
          if (d.mode) {
            const badge = el('span', 'badge');
            badge.setAttribute('role', 'img');
            badge.setAttribute('aria-label', `${d.team && !mine ? 'Your access' : 'Permissions'}: ${MODES[d.mode]}`);
            if (mine) badge.append(bars.cloneNode(true));
            badge.append(MODES[d.mode]);
            row.append(badge);
          }
          if (mine) row.append(el('span', 'badge this', 'This Mac'));
          li.append(row);
          ul.append(li);
        }
        sec.append(head, ul);
        frag.append(sec);
      }
      host.replaceChildren(frag);
      void document.body.offsetHeight;
      return performance.now() - t;
    }
    function bareRows(v) {
      const t = performance.now();
      const groups = new Map();
      for (const d of v.devices) {
        const k = d.team ? d.team.name : 'Personal';
        if (!groups.has(k)) groups.set(k, []);
        groups.get(k).push(d);
      }
      const frag = document.createDocumentFragment();
      for (const [title, ds] of groups) {
        const sec = el('section');
        sec.append(el('h2', '', title));
        const ul = el('ul');
        for (const d of ds) {
          const li = el('li');
          const b = el('button', '', 'Copy SSH');
          b.setAttribute('aria-label', `Copy SSH command for ${d.name}`);
          li.append(el('span', '', d.name), el('span', '', d.state === 'online' ? 'Online' : 'Offline'), b);
          ul.append(li);
        }
        sec.append(ul);
        frag.append(sec);
      }
      bareHost.replaceChildren(frag);
      void bareHost.offsetHeight;
      return performance.now() - t;
    }

    // Alternating runs: each round measures all three, in a rotating order, so load on the machine falls on
    // all of them alike.
    const out = { page: [], same: [], bare: [] };
    const kinds = [['page', pageRound], ['same', sameRows], ['bare', bareRows]];
    for (let r = 1; r <= rounds; r++) {
      const v = views[r % 2];
      for (let k = 0; k < kinds.length; k++) {
        const [name, fn] = kinds[(r + k) % kinds.length];
        out[name].push(await fn(v));
      }
    }
    const stats = (xs) => {
      const s = [...xs].sort((a, b) => a - b);
      return { min: s[0], median: s[s.length >> 1], max: s[s.length - 1] };
    };
    return { page: stats(out.page), same: stats(out.same), bare: stats(out.bare) };
  }, [ROUNDS, [view({ devices: devices(0) }), view({ devices: devices(1) })]]);
  const f = (s) => `${s.min.toFixed(2)} – ${s.median.toFixed(2)} – ${s.max.toFixed(2)} ms`;
  console.log(`ui_machines: ${MACHINES} machines in ${TEAMS} teams, ${ROUNDS} alternating rounds, min – median – max`);
  console.log(`  page (event to updated rows, laid out):  ${f(result.page)}`);
  console.log(`  plain rebuild of the same rows:          ${f(result.same)}`);
  console.log(`  plain rebuild of bare rows (reference):  ${f(result.bare)}`);
  console.log(`  goal: page median <= plain rebuild of the same rows: ${result.page.median <= result.same.median ? 'met' : 'missed'}`);
  await page.close();
} finally {
  await h.stop();
}
