// The Machines page against a plain rebuild: both in one Chromium page served by Velmora's loopback backend,
// with a scripted bridge. Each round changes every row's state so that every row must be redrawn. Figures only.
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
    const median = (xs) => [...xs].sort((a, b) => a - b)[xs.length >> 1];
    // The page: from the event to the DOM showing the new state of the last row.
    const page = [];
    for (let r = 1; r <= rounds; r++) {
      const v = views[r % 2];
      // Every machine's state flips each round, the last row's too.
      const last = () => { const all = document.querySelectorAll('.row-state'); return all[all.length - 1].textContent; };
      const before = last();
      const t = performance.now();
      window.__fake.emit('code-view', v);
      while (last() === before) {
        await Promise.resolve();
        if (performance.now() - t > 2000) throw new Error('the page did not update');
      }
      void document.body.offsetHeight; // laid out, as the plain rebuild below
      page.push(performance.now() - t);
    }
    // The plain rebuild: the same rows with escaped text, no framework, in a detached-then-attached list.
    const host = document.createElement('div');
    document.body.appendChild(host);
    const plain = [];
    for (let r = 1; r <= rounds; r++) {
      const v = views[r % 2];
      const t = performance.now();
      const groups = new Map();
      for (const d of v.devices) {
        const k = d.team ? d.team.name : 'Personal';
        if (!groups.has(k)) groups.set(k, []);
        groups.get(k).push(d);
      }
      const frag = document.createDocumentFragment();
      for (const [title, ds] of groups) {
        const sec = document.createElement('section');
        const h2 = document.createElement('h2');
        h2.textContent = title;
        sec.appendChild(h2);
        const ul = document.createElement('ul');
        for (const d of ds) {
          const li = document.createElement('li');
          const name = document.createElement('span');
          name.textContent = d.name;
          const state = document.createElement('span');
          state.textContent = d.state === 'online' ? 'Online' : 'Offline';
          const b = document.createElement('button');
          b.setAttribute('aria-label', `Copy SSH command for ${d.name}`);
          b.textContent = 'Copy SSH';
          li.append(name, state, b);
          ul.appendChild(li);
        }
        sec.appendChild(ul);
        frag.appendChild(sec);
      }
      host.replaceChildren(frag);
      void host.offsetHeight;
      plain.push(performance.now() - t);
    }
    return { page: median(page), plain: median(plain) };
  }, [ROUNDS, [view({ devices: devices(0) }), view({ devices: devices(1) })]]);
  console.log(`ui_machines: ${MACHINES} machines in ${TEAMS} teams, median of ${ROUNDS} rounds`);
  console.log(`  page (event to updated rows): ${result.page.toFixed(2)} ms`);
  console.log(`  plain DOM rebuild:            ${result.plain.toFixed(2)} ms`);
  await page.close();
} finally {
  await h.stop();
}
