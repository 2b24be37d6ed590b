// The Logs tab: the manager's log shown line by line, as text only.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPanel, screenshot } from './support/browser.mjs';
import { MANAGER_URL, SERVER_LINES, launchManager } from './support/manager.mjs';
import { waitUntil } from './support/wait.mjs';

let browser;
let manager;
let panel;

const lines = (page) => page.$$eval('#logs .log-line', (els) => els.map((e) => e.textContent));
const logRequests = () => panel.requests.filter((u) => u === `${MANAGER_URL}/api/logs`).length;

before(async () => {
  browser = await launchBrowser();
  manager = await launchManager({ server: 'chatty' });
  // The stand-in's output is in the log before the page is opened.
  await manager.api('/api/start', { method: 'POST' });
  await waitUntil(async () => (await manager.logs()).length >= 2 + SERVER_LINES.length,
    { what: 'the stand-in output in the log' });
  panel = await openPanel(browser);
});

after(async () => {
  await panel?.context.close();
  await browser?.close();
  await manager?.remove();
});

describe('the log view', () => {
  test('is not fetched while another tab is open', async () => {
    const statusPolls = () => panel.requests.filter((u) => u === `${MANAGER_URL}/api/status`).length;
    const polls = statusPolls();
    // Four status polls span more than one log interval.
    await waitUntil(() => statusPolls() >= polls + 4, { timeout: 15000, what: 'four status polls' });
    assert.equal(logRequests(), 0);
  });

  test('opening the tab shows every line of the manager log as text', async () => {
    const { page } = panel;
    await page.click('.tab:text-is("Logs")');
    await page.waitForFunction((n) => document.querySelectorAll('#logs .log-line').length >= n,
      2 + SERVER_LINES.length);
    assert.deepEqual(await lines(page), await manager.logs());

    const shown = (await lines(page)).map((l) => l.replace(/^\[\d\d:\d\d:\d\d\] /, ''));
    assert.equal(shown[0], 'Starting Garrowin server...');
    assert.match(shown[1], /^Server started \(PID: \d+\)$/);
    for (const line of SERVER_LINES) assert.ok(shown.includes(line), `log shows ${line}`);

    // The markup stayed text: nothing of it became an element, and nothing ran.
    assert.equal(await page.$$eval('#logs *:not(.log-line)', (els) => els.length), 0);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.equal(await page.$$eval('#logs .log-line', (els) => els.every((e) => e.children.length === 0)), true);
    await page.mouse.move(0, 0);
    await screenshot(page, 'logs.png');
  });

  test('keeps refreshing every three seconds while open, scrolled to the newest line', async () => {
    const { page } = panel;
    const before = logRequests();
    // Saving the configuration adds a line to the manager's log.
    const config = await (await manager.api('/api/config')).json();
    const saved = await manager.api('/api/config/save', {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ content: config.content }),
    });
    assert.equal(saved.status, 200);
    const last = page.locator('#logs .log-line').last();
    await page.waitForFunction(() => {
      const all = document.querySelectorAll('#logs .log-line');
      return all.length && all[all.length - 1].textContent.endsWith('] Configuration saved');
    }, null, { timeout: 10000 });
    assert.match(await last.textContent(), /^\[\d\d:\d\d:\d\d\] Configuration saved$/);
    assert.ok(logRequests() > before);
  });

  test('the newest line is in view when the log is longer than the box', async () => {
    const { page } = panel;
    // Each restart adds several lines; a few of them overflow the 400-pixel box.
    for (let i = 0; i < 4; i++) {
      const count = manager.serverPids().length;
      await manager.api('/api/restart', { method: 'POST' });
      await waitUntil(() => manager.serverPids().length > count, { what: 'the restart' });
    }
    const expected = (await manager.logs()).length;
    await page.click('button:text-is("Refresh")');
    await page.waitForFunction((n) => document.querySelectorAll('#logs .log-line').length >= n, expected);
    const box = await page.$eval('#logs', (e) => ({ top: e.scrollTop, view: e.clientHeight, all: e.scrollHeight }));
    assert.ok(box.all > box.view, 'the log overflows its box');
    assert.ok(box.top + box.view >= box.all - 1, `scrolled to the bottom: ${JSON.stringify(box)}`);
  });

  test('"Clear Logs" empties the view only, and the next refresh brings the lines back', async () => {
    const { page } = panel;
    const full = (await manager.logs()).length;
    // The number of lines after each change of the box, so the empty moment is seen
    // even if a refresh follows at once.
    await page.evaluate(() => {
      const box = document.getElementById('logs');
      window.__counts = [];
      new MutationObserver(() => window.__counts.push(box.children.length)).observe(box, { childList: true });
    });
    await page.click('button:text-is("Clear Logs")');
    const counts = await page.waitForFunction((n) => {
      const empty = window.__counts.indexOf(0);
      return empty >= 0 && window.__counts.slice(empty + 1).some((c) => c >= n) && window.__counts;
    }, full, { timeout: 10000 });
    assert.ok((await counts.jsonValue()).includes(0));
    assert.equal((await manager.logs()).length >= full, true);
    assert.deepEqual(panel.problems, []);
  });
});
