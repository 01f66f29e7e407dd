// The Chromium side of bench/app_shell.py: on the page of Velmora's window `main` (argv[2]), ROUNDS rounds of
// N sequential `check_workspace_folders` calls through `window.velmoraBridge`; prints the best round's
// microseconds per call.
//
//   node bench/app_shell_folders.mjs URL N ROUNDS FOLDERS_JSON
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(path.join(process.env.VEL_NODE_MODULES, 'x.js'));
const { chromium } = require('playwright-core');
const [url, n, rounds, folders] = [process.argv[2], Number(process.argv[3]), Number(process.argv[4]),
  JSON.parse(process.argv[5])];

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--disable-renderer-backgrounding',
    '--disable-background-timer-throttling'],
});
const page = await (await browser.newContext()).newPage();
await page.goto(url);
await page.waitForFunction(() => window.velmoraBridge !== undefined);
let best = Infinity;
for (let r = 0; r < rounds; r++) {
  const us = await page.evaluate(async ([count, list]) => {
    const t = performance.now();
    for (let i = 0; i < count; i++) {
      const answer = await window.velmoraBridge.invoke('check_workspace_folders', { folders: list });
      if (!answer.folders || answer.folders.length !== list.length) throw new Error(JSON.stringify(answer));
    }
    return ((performance.now() - t) * 1000) / count;
  }, [n, folders]);
  best = Math.min(best, us);
}
process.stdout.write(best.toFixed(1) + '\n');
await browser.close();
