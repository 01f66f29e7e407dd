// The chat page in Debian's Chromium through playwright-core, for test_models_api.py; prints one JSON object
// of what it saw.
//   node models_page.mjs NODE_MODULES PAGE_URL EMPTY_PAGE_URL   (the second gateway has no chat model)
import { createRequire } from 'node:module';
import { createHash } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const [nodeModules, url, emptyUrl] = process.argv.slice(2);
const { chromium } = createRequire(path.join(nodeModules, '..', 'page.cjs'))('playwright-core');

const profile = mkdtempSync(path.join(os.tmpdir(), 'vm-chat-'));
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const seen = {};
try {
  const page = await browser.newPage();
  const requests = [];
  page.on('request', (r) => requests.push(r.url()));
  const violations = [];
  page.on('console', (m) => { if (/Content.Security.Policy/i.test(m.text())) violations.push(m.text()); });

  const res = await page.goto(url);
  seen.status = res.status();
  seen.csp = res.headers()['content-security-policy'];
  const script = await page.evaluate(() => document.scripts[0].textContent);
  seen.scriptCount = await page.evaluate(() => document.scripts.length);
  seen.scriptHash = 'sha256-' + createHash('sha256').update(script, 'utf8').digest('base64');
  seen.options = await page.evaluate(() => [...document.querySelectorAll('#model option')].map((o) => ({
    value: o.value, text: o.textContent, machine: o.getAttribute('data-machine'), selected: o.selected })));
  seen.markupElements = await page.evaluate(() => document.querySelectorAll('#model b, #model i, #where b, #where i').length);
  seen.where = await page.textContent('#where');
  seen.fontsLoaded = await page.evaluate(async () => {
    const out = [];
    for (const w of ['400', '500', '600']) {
      const faces = await document.fonts.load(w + ' 15px Inter');
      out.push(faces.length === 1 && faces[0].status === 'loaded' && faces[0].weight === w);
    }
    return out;
  });

  const send = async (text) => {
    await page.fill('#ask', text);
    await page.press('#ask', 'Enter');
    await page.waitForFunction(() => !document.getElementById('send').disabled, null, { timeout: 30000 });
  };
  const choose = async (value) => {
    await page.selectOption('#model', value);
  };
  const entries = () => page.evaluate(() => [...document.querySelectorAll('#log > .me, #log > .it, #log > .think, #log > .cut')]
    .map((e) => ({ cls: e.className, text: e.tagName === 'DETAILS' ? e.querySelector('summary').textContent : e.textContent, hidden: e.hidden })));

  // Reasoning first: a running "Thinking · " line, then "Thought for " once the answer begins.
  await choose('thinker');
  seen.whereThinker = await page.textContent('#where');
  seen.query = new URL(page.url()).search;
  await page.fill('#ask', 'why?');
  await page.press('#ask', 'Enter');
  await page.waitForSelector('details.think summary', { timeout: 10000 });
  seen.thinking = await page.textContent('details.think summary');
  await page.waitForFunction(() => /^Thinking · [1-9]s$/.test(document.querySelector('details.think summary').textContent),
    null, { timeout: 10000 });
  seen.thinkingLater = await page.textContent('details.think summary');
  await page.waitForFunction(() => !document.getElementById('send').disabled, null, { timeout: 30000 });
  seen.thought = await page.textContent('details.think summary');
  seen.thoughtOpen = await page.evaluate(() => document.querySelector('details.think').open);
  seen.thinkBody = await page.textContent('details.think div');
  seen.afterThinker = await entries();

  // A model switch clears the log.
  await choose('cutter');
  seen.afterSwitch = await entries();
  seen.helloShown = await page.evaluate(() => !document.getElementById('hello').hidden);
  await send('go');
  seen.afterCut = await entries();
  await choose('cutearly');
  await send('go');
  seen.afterCutEarly = await entries();

  // A failed turn shows the error as text and is not sent again.
  await choose('llama3');
  await send('boom');
  await send('hi');
  seen.afterFailure = await entries();
  await choose('failing');
  await send('hi');
  seen.afterServerError = await entries();

  // Markup in a model id and a machine name stays text.
  await choose('<b>x</b>');
  seen.whereMarkup = await page.textContent('#where');
  seen.whereMarkupElements = await page.evaluate(() => document.querySelectorAll('#where *').length);

  // A requested model that is not listed is shown selected, without a machine; sending gets the 404 text.
  await page.goto(url + '?model=' + encodeURIComponent('nope<i>'));
  seen.requested = await page.evaluate(() => [...document.querySelectorAll('#model option')].slice(0, 1).map((o) => ({
    value: o.value, machine: o.getAttribute('data-machine'), selected: o.selected })));
  seen.whereRequested = await page.textContent('#where');
  await send('hi');
  seen.afterMissing = await entries();
  seen.logElements = await page.evaluate(() => document.querySelectorAll('#log i, #log b, #log img').length);

  seen.requests = requests.filter((u) => !u.startsWith('data:'));

  // No chat model: an empty picker and a Send that stays disabled, whatever is typed.
  await page.goto(emptyUrl);
  seen.emptyOptions = await page.evaluate(() => document.querySelectorAll('#model option').length);
  await page.fill('#ask', 'hi');
  await page.press('#ask', 'Enter');
  seen.emptySendDisabled = await page.evaluate(() => document.getElementById('send').disabled);
  seen.emptyEntries = await entries();
  seen.violations = violations;
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
process.stdout.write(JSON.stringify(seen) + '\n');
