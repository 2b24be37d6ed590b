// The Logs tab as operators use it: a filter, a download of what is shown,
// and a view that follows new lines only while it is at the bottom.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPanel } from './support/browser.mjs';
import { SERVER_LINES, launchManager } from './support/manager.mjs';
import { waitUntil } from './support/wait.mjs';

let browser;
let manager;
let panel;

const lines = (page) => page.$$eval('#logs .log-line', (els) => els.map((e) => e.textContent));
const scroll = (page) => page.$eval('#logs', (e) => ({ top: e.scrollTop, view: e.clientHeight, all: e.scrollHeight }));

async function saveConfigOnce() {
  const saved = await manager.api('/api/config/save', {
    method: 'POST', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ content: 'a: 1\n' }),
  });
  assert.equal(saved.status, 200);
}

before(async () => {
  browser = await launchBrowser();
  manager = await launchManager({ server: 'chatty' });
  await manager.api('/api/start', { method: 'POST' });
  await waitUntil(async () => (await manager.logs()).length >= 2 + SERVER_LINES.length,
    { what: 'the stand-in output in the log' });
  panel = await openPanel(browser);
  await panel.page.click('.tab:text-is("Logs")');
  await panel.page.waitForFunction((n) => document.querySelectorAll('#logs .log-line').length >= n,
    2 + SERVER_LINES.length);
});

after(async () => {
  await panel?.context.close();
  await browser?.close();
  await manager?.remove();
});

describe('the log view', () => {
  test('the filter shows only the lines containing its text, whatever the case', async () => {
    const { page } = panel;
    await page.fill('#log-filter', 'dev mode');
    const shown = await lines(page);
    assert.equal(shown.length, 1, shown.join('\n'));
    assert.ok(shown[0].endsWith(`] ${SERVER_LINES[1]}`));
    await page.fill('#log-filter', '<SCRIPT>');
    assert.deepEqual((await lines(page)).map((l) => l.slice(11)), [SERVER_LINES[4]]);
    await page.fill('#log-filter', '');
    // The manager's log may have grown since the page's last refresh (the
    // probe's "not answering" comes 5 s after the start): what the page shows
    // is the log as it was then.
    const all = await lines(page);
    assert.ok(all.length >= 2 + SERVER_LINES.length, all.join('\n'));
    assert.deepEqual(all, (await manager.logs()).slice(0, all.length));
  });

  test('Download saves the lines shown as a .log file named with the date and time', async () => {
    const { page } = panel;
    await page.fill('#log-filter', 'stderr');
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.click('button:text-is("Download")'),
    ]);
    assert.match(download.suggestedFilename(), /^garrowin-\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\.log$/);
    const text = fs.readFileSync(await download.path(), 'utf8');
    assert.equal(text, `${(await lines(page))[0]}\n`);
    assert.ok(text.endsWith(`] ${SERVER_LINES[2]}\n`));
    await page.fill('#log-filter', '');
  });

  test('new lines move the view only while it is at the bottom; scrolled up, a hint offers the jump', async () => {
    const { page } = panel;
    for (let i = 0; i < 40; i++) await saveConfigOnce();
    await page.click('button:text-is("Refresh")');
    await page.waitForFunction(() => document.querySelectorAll('#logs .log-line').length >= 47);
    let box = await scroll(page);
    assert.ok(box.all > box.view && box.top + box.view >= box.all - 1, JSON.stringify(box));

    await page.$eval('#logs', (e) => { e.scrollTop = 0; });
    const count = (await lines(page)).length;
    await saveConfigOnce();
    await page.waitForFunction((n) => document.querySelectorAll('#logs .log-line').length > n, count,
      { timeout: 10000 });
    await page.waitForSelector('#logs-new-lines', { state: 'visible' });
    assert.equal((await scroll(page)).top, 0, 'a reader of older lines is not moved');

    await page.click('#logs-new-lines');
    box = await scroll(page);
    assert.ok(box.top + box.view >= box.all - 1, JSON.stringify(box));
    assert.equal(await page.isHidden('#logs-new-lines'), true);

    // At the bottom the view follows by itself.
    const now = (await lines(page)).length;
    await saveConfigOnce();
    await page.waitForFunction((n) => document.querySelectorAll('#logs .log-line').length > n, now,
      { timeout: 10000 });
    box = await scroll(page);
    assert.ok(box.top + box.view >= box.all - 1, JSON.stringify(box));
    assert.equal(await page.isHidden('#logs-new-lines'), true);
    assert.deepEqual(panel.problems, []);
  });
});

describe('the live view', () => {
  test('Live follows the stream: new lines come without polling, and Clear Logs goes on from there', async () => {
    const { page } = panel;
    const polls = () => panel.requests.filter((u) => u.endsWith('/api/logs')).length;
    await page.check('#log-live');
    await page.waitForFunction(() => document.querySelectorAll('#logs .log-line').length > 0);
    assert.deepEqual(await lines(page), await manager.logs());

    const before = polls();
    await page.click('button:text-is("Clear Logs")');
    assert.deepEqual(await lines(page), []);
    await saveConfigOnce();
    await page.waitForFunction(() => document.querySelectorAll('#logs .log-line').length === 1, null,
      { timeout: 5000 });
    assert.match((await lines(page))[0], /\] Configuration saved$/);
    assert.equal(polls(), before, 'the stream alone brought the line');

    // Off again: the tab polls as before, and the switch is remembered.
    await page.uncheck('#log-live');
    await waitUntil(() => polls() > before, { what: 'a poll after Live is off' });
    assert.equal(await page.evaluate(() => localStorage.getItem('garrowin.liveLogs')), 'off');
    assert.deepEqual(panel.problems, []);
  });
});
