// Debian's Chromium, driven by playwright-core, as the page of Velmora's window `main`: it opens the window's
// address (argv[2]) and calls commands through `window.velmoraBridge`, one per line of standard input
// ({"cmd","args"}), answering each with one line {"ok":value} or {"error":text}. Used by test_app_shell.py.
import { createRequire } from 'node:module';
import path from 'node:path';
import readline from 'node:readline';

const require = createRequire(path.join(process.env.VEL_NODE_MODULES, 'x.js'));
const { chromium } = require('playwright-core');

const browser = await chromium.launch({
  executablePath: '/usr/bin/chromium',
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync'],
});
const page = await (await browser.newContext()).newPage();
// Commands the page's own interface may not reach (argv[3], a JSON list): a test that sets the menu bar's
// account itself keeps the interface's account refresh from replacing it.
for (const cmd of JSON.parse(process.argv[3] ?? '[]')) await page.route(`**/ipc/${cmd}`, (r) => r.abort());
await page.goto(process.argv[2]);
await page.waitForFunction(() => window.velmoraBridge !== undefined);
process.stdout.write('ready\n');
for await (const line of readline.createInterface({ input: process.stdin })) {
  if (!line.trim()) continue;
  const { cmd, args } = JSON.parse(line);
  const answer = await page.evaluate(
    ([c, a]) => window.velmoraBridge.invoke(c, a).then((ok) => ({ ok }), (error) => ({ error: String(error) })),
    [cmd, args ?? {}]);
  process.stdout.write(JSON.stringify(answer) + '\n');
}
await browser.close();
