// Makes the README's screenshots from the real page: the manager of the
// build with the demo protection server, driven by the browser the browser
// tests use, so they can be made again whenever the page changes.
// Usage: MANAGER_BINARY=$PWD/build/src/garrowin-gui node scripts/screenshots.mjs
//        (port 9090 must be free; writes docs/screenshot-{dashboard,logs,config}.png)
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { launchBrowser, openPanel } from '../e2e/support/browser.mjs';
import { launchManager } from '../e2e/support/manager.mjs';

const DOCS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'docs');

const manager = await launchManager({ server: 'demo', config: 'server:\n  port: 8080\n' });
const browser = await launchBrowser();
try {
  const { page } = await openPanel(browser);
  await page.click('#btn-start');
  await page.waitForFunction(() => document.getElementById('status-badge').textContent === 'Running');
  // Long enough for the web interface's first answer and a few resource samples.
  await page.waitForFunction(() => document.getElementById('info-web-ui').textContent === 'answering', null,
    { timeout: 15000 });
  await page.waitForTimeout(3000);
  await page.screenshot({ path: path.join(DOCS, 'screenshot-dashboard.png') });

  await page.click('.tab:text-is("Logs")');
  await page.waitForSelector('#logs .log-line');
  await page.screenshot({ path: path.join(DOCS, 'screenshot-logs.png') });

  await page.click('.tab:text-is("Configuration")');
  await page.waitForFunction(() => document.getElementById('config-editor').value.length > 0);
  await page.screenshot({ path: path.join(DOCS, 'screenshot-config.png') });

  await page.click('#btn-stop');
  await page.waitForFunction(() => document.getElementById('status-badge').textContent === 'Stopped');
} finally {
  await browser.close();
  await manager.remove();
}
