// Debian's Chromium, driven by playwright-core, as a person at the page of Velmora's window `main` on the
// loopback backend: the page is the application's own (served by Velmora, reaching it only through its own
// bridge). One request a line of standard input, one JSON answer a line of standard output ({"ok": value} or
// {"error": text}). Used by the demo (scripts/demo.py) and by test_web_interface.py.
//
//   {"op":"goto","url":U}                      opens the window's address
//   {"op":"face"}                              the gate's face and text, or {"face":"app"} with the page title
//   {"op":"wait_face","faces":[F…],"ms":N}     waits until the gate's face (or "app") is one of F, past the
//                                              first account read
//   {"op":"wait_text","text":T,"ms":N}         waits until T shows somewhere on the page
//   {"op":"wait_gone","text":T,"ms":N}         waits until T shows nowhere on the page
//   {"op":"click","role":R,"name":N}           presses the control of that role and accessible name
//   {"op":"choose","role":R,"name":N}          picks that radio button or checkbox (its input may be drawn
//                                              over by its label, so the click goes to the input itself)
//   {"op":"hover","text":T}                    moves the pointer over the element showing T
//   {"op":"machines"}                          the Machines page's groups and rows as shown
//   {"op":"folders"}                           the Permissions page's folder rows as shown
//   {"op":"count","selector":S}                how many elements match S
//   {"op":"text","selector":S}                 the text of the first element matching S
//   {"op":"checked","role":R,"name":N}         the control's checked state (aria-checked or checked)
//   {"op":"enabled","role":R,"name":N}         whether the control is enabled
//   {"op":"invoke","cmd":C,"args":A}           calls a command through the page's bridge: {"ok"} or {"error"}
//   {"op":"screenshot","path":P}               a PNG of the page
//   {"op":"header"}                            the header as shown: its status text, whether the connection
//                                              switch is checked and enabled, the feedback line, and every
//                                              status text shown since the last "toggle" ("seen")
//   {"op":"toggle"}                            presses the header's connection switch
//   {"op":"wait_header","texts":[T…],"checked":B,"ms":N}   waits until the status text is one of T (and the
//                                              switch's checked state is B, when given); answers as "header"
//   {"op":"click_selector","selector":S}       presses the first element matching S
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';

const require = createRequire(path.join(process.env.VEL_NODE_MODULES, 'x.js'));
const { chromium } = require('playwright-core');

// Without Chromium's own sandbox, as every page test here: it needs user namespaces, which containers and root
// often lack, and the only page opened is the application's own.
const args = ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync'];
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args });
const context = await browser.newContext({ viewport: { width: 900, height: 620 } });
const page = await context.newPage();

// What the Machines page shows, read from its rendered text and accessible names.
function readMachines() {
  const text = (el) => (el ? el.textContent.replace(/\s+/g, ' ').trim() : '');
  return [...document.querySelectorAll('.page.machines section.group')].map((g) => ({
    title: text(g.querySelector('h2')),
    count: text(g.querySelector('.count')),
    rows: [...g.querySelectorAll('ul.rows > li')].map((li) => ({
      name: text(li.querySelector('.row-name')),
      state: text(li.querySelector('.row-state')),
      // This computer's row says its state once, in its state line; the others also name their dot.
      status: li.querySelector('.dot')?.getAttribute('aria-label') ?? text(li.querySelector('.row-state')).split(' · ').pop(),
      badges: [...li.querySelectorAll('.badge')].map((b) => b.getAttribute('aria-label') || text(b)),
      actions: [...li.querySelectorAll('.actions button')].map((b) => b.getAttribute('aria-label') || text(b)),
    })),
  }));
}

function readFolders() {
  const text = (el) => (el ? el.textContent.replace(/\s+/g, ' ').trim() : '');
  return [...document.querySelectorAll('.page.permissions li.folder')].map((li) => ({
    name: text(li.querySelector('.folder-name')),
    parent: text(li.querySelector('.folder-parent')),
    state: text(li.querySelector('.state, .badge')),
  }));
}

function readFace() {
  const gate = document.querySelector('.gate');
  if (gate) {
    const t = gate.querySelector('.waiting, .card-text');
    return { face: gate.getAttribute('data-face'), text: t ? t.textContent.trim() : '' };
  }
  const title = document.querySelector('.content h1');
  return { face: document.querySelector('.app') ? 'app' : 'none', title: title ? title.textContent.trim() : '' };
}

// Every status text the header shows, recorded as it changes (a text shown for a moment is kept too).
function watchHeader() {
  const w = window;
  w.__velSeen = [];
  const note = () => {
    const t = document.querySelector('.header .who-status')?.textContent.trim() ?? '';
    if (t && w.__velSeen[w.__velSeen.length - 1] !== t) w.__velSeen.push(t);
  };
  note();
  if (!w.__velObserver) {
    w.__velObserver = new MutationObserver(note);
    w.__velObserver.observe(document.body, { subtree: true, childList: true, characterData: true });
  }
  w.__velNote = note;
}

function readHeader() {
  const sw = document.querySelector('.header button[role="switch"]');
  return {
    status: document.querySelector('.header .who-status')?.textContent.trim() ?? '',
    checked: sw ? sw.getAttribute('aria-checked') === 'true' : null,
    enabled: sw ? !sw.disabled : null,
    feedback: document.querySelector('.content .feedback')?.textContent.trim() ?? '',
    seen: window.__velSeen ?? [],
  };
}

const ops = {
  async goto({ url }) {
    await page.goto(url);
    await page.waitForFunction(() => document.querySelector('#root')?.childElementCount > 0);
    return null;
  },
  face: () => page.evaluate(readFace),
  async wait_face({ faces, ms = 30000 }) {
    await page.waitForFunction((fs) => {
      const gate = document.querySelector('.gate');
      if (!gate) return fs.includes(document.querySelector('.app') ? 'app' : 'none');
      // The first account read ("Loading…") has not settled the face yet.
      return fs.includes(gate.getAttribute('data-face')) && !gate.textContent.includes('Loading…');
    }, faces, { timeout: ms });
    return page.evaluate(readFace);
  },
  async wait_text({ text, ms = 30000 }) {
    await page.getByText(text, { exact: false }).first().waitFor({ state: 'visible', timeout: ms });
    return null;
  },
  async wait_gone({ text, ms = 30000 }) {
    await page.waitForFunction((t) => !document.body.innerText.includes(t), text, { timeout: ms });
    return null;
  },
  async click({ role, name }) {
    await page.getByRole(role, { name, exact: true }).click();
    return null;
  },
  async choose({ role, name }) {
    await page.getByRole(role, { name, exact: true }).dispatchEvent('click');
    return null;
  },
  async hover({ text }) {
    await page.getByText(text, { exact: true }).first().hover();
    return null;
  },
  machines: () => page.evaluate(readMachines),
  folders: () => page.evaluate(readFolders),
  count: ({ selector }) => page.locator(selector).count(),
  text: ({ selector }) => page.locator(selector).first().innerText(),
  enabled: ({ role, name }) => page.getByRole(role, { name, exact: true }).isEnabled(),
  async checked({ role, name }) {
    const el = page.getByRole(role, { name, exact: true });
    const aria = await el.getAttribute('aria-checked');
    return aria === null ? el.isChecked() : aria === 'true';
  },
  invoke: ({ cmd, args }) => page.evaluate(
    ([c, a]) => window.velmoraBridge.invoke(c, a).then((ok) => ({ ok }), (error) => ({ error: String(error) })),
    [cmd, args ?? {}]),
  header: () => page.evaluate(readHeader),
  async toggle() {
    await page.evaluate(watchHeader);
    await page.locator('.header button[role="switch"]').click();
    return null;
  },
  async wait_header({ texts, checked = null, ms = 30000 }) {
    await page.waitForFunction(([ts, c]) => {
      const sw = document.querySelector('.header button[role="switch"]');
      const t = document.querySelector('.header .who-status')?.textContent.trim() ?? '';
      return ts.includes(t) && (c === null || (sw && (sw.getAttribute('aria-checked') === 'true') === c));
    }, [texts, checked], { timeout: ms, polling: 100 });
    return page.evaluate(readHeader);
  },
  async click_selector({ selector }) {
    await page.locator(selector).first().click();
    return null;
  },
  async screenshot({ path: p }) {
    await page.screenshot({ path: p });
    return p;
  },
};

for await (const line of readline.createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  let answer;
  try {
    const req = JSON.parse(line);
    const op = ops[req.op];
    if (!op) throw new Error(`unknown op ${req.op}`);
    answer = { ok: (await op(req)) ?? null };
  } catch (e) {
    answer = { error: String(e?.message ?? e).split('\n')[0] };
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}
await browser.close();
