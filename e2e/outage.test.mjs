// The page while the manager is briefly gone: failures go to the console,
// the page keeps what it showed, and the next poll after the manager is back
// brings it up to date.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import {
  launchBrowser, nextDialog, openPanel, recordStates, saveConfiguration, stateCount, waitForState,
} from './support/browser.mjs';
import { SERVER_LINES, launchManager } from './support/manager.mjs';
import { waitUntil } from './support/wait.mjs';

let browser;
let manager;
let panel;

before(async () => {
  browser = await launchBrowser();
  manager = await launchManager({ server: 'chatty' });
  panel = await openPanel(browser);
  await recordStates(panel.page);
});

after(async () => {
  await panel?.context.close();
  await browser?.close();
  await manager?.remove();
});

const logged = (prefix) => panel.problems.filter((p) => p.startsWith(prefix)).length;

test('survives the manager going away and recovers at the next poll', async () => {
  const { page } = panel;
  const dialogs = [];
  page.on('dialog', (d) => dialogs.push(d.message()));

  let from = await stateCount(page);
  await page.click('#btn-start');
  await waitForState(page, 'running', { from });
  await page.click('.tab:text-is("Logs")');
  // The whole log so far: the two start lines and the stand-in's output, after which
  // nothing more is logged.
  const shownLines = 2 + SERVER_LINES.length;
  await page.waitForFunction((n) => document.querySelectorAll('#logs .log-line').length === n, shownLines);
  await page.click('.tab:text-is("Configuration")');
  await page.waitForFunction(() => document.getElementById('config-editor').value.startsWith('#'));
  const editorText = await page.inputValue('#config-editor');
  await page.click('.tab:text-is("Logs")');

  // The stand-in outlives the manager here; the harness ends it afterwards.
  await manager.kill();
  await waitUntil(() => logged('Failed to fetch status:') >= 2 && logged('Failed to fetch logs:') >= 1,
    { timeout: 15000, what: 'failed polls to be logged' });
  assert.equal(await page.textContent('#status-badge'), 'Running');
  assert.equal(await page.locator('.log-line').count(), shownLines);

  // A control request that gets no answer shows nothing and changes nothing.
  await page.click('#btn-stop');
  await waitUntil(() => logged('Failed to send stop request:') >= 1, { what: 'the failed stop to be logged' });
  assert.equal(await page.textContent('#status-badge'), 'Running');

  await page.click('.tab:text-is("Configuration")');
  await waitUntil(() => logged('Failed to load config:') >= 1, { what: 'the failed load to be logged' });
  assert.equal(await page.inputValue('#config-editor'), editorText);
  const saveAlert = nextDialog(page);
  await saveConfiguration(page);
  const seen = await saveAlert;
  assert.match(seen.message, /^Error: \S/);
  assert.deepEqual(dialogs, [seen.message]);

  // Back again, in the same place: a fresh manager that knows of no child.
  from = await stateCount(page);
  await manager.start();
  const recovered = await waitForState(page, 'stopped', { from, timeout: 10000 });
  assert.deepEqual([recovered.start, recovered.stop, recovered.restart, recovered.pid],
    [true, false, false, '-']);

  from = await stateCount(page);
  await page.click('#btn-start');
  await waitForState(page, 'running', { from });
  await page.click('.tab:text-is("Logs")');
  await page.locator('.log-line', { hasText: 'Server started' }).waitFor();
  assert.ok(panel.problems.every((p) => /^Failed to (fetch status|fetch logs|load config|send stop request):/.test(p)),
    panel.problems.join('\n'));
});
