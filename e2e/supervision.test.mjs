// The dashboard's uptime, last exit and keep-running switch against the real
// manager: a server that runs until stopped, and one that keeps failing.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPanel, screenshot } from './support/browser.mjs';
import { launchManager } from './support/manager.mjs';
import { waitUntil } from './support/wait.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

async function supervision(manager) {
  return (await manager.api('/api/supervision')).json();
}

function text(page, id) {
  return page.textContent(`#${id}`);
}

describe('a server that runs until it is stopped', () => {
  let manager;
  let panel;

  before(async () => {
    manager = await launchManager({ server: 'chatty' });
    panel = await openPanel(browser);
  });

  after(async () => {
    await panel?.context.close();
    await manager?.remove();
  });

  test('the switch starts off and nothing is known before the first start', async () => {
    const { page } = panel;
    await page.waitForFunction(() => document.getElementById('info-status').textContent === 'Stopped');
    assert.equal(await page.isChecked('#keep-running'), false);
    assert.equal(await text(page, 'info-uptime'), '-');
    assert.equal(await text(page, 'info-last-exit'), '-');
    assert.deepEqual(await supervision(manager), { keep_running: false, restarts: 0, web_ui: { state: 'unknown' } });
  });

  test('the uptime counts while it runs, and the stop shows as its last exit', async () => {
    const { page } = panel;
    await page.click('#btn-start');
    await page.waitForFunction(() => /^\dm \d\ds$/.test(document.getElementById('info-uptime').textContent),
      null, { timeout: 20000 });
    const first = await text(page, 'info-uptime');
    await page.waitForFunction((f) => document.getElementById('info-uptime').textContent !== f, first,
      { timeout: 5000 });
    await page.mouse.move(0, 0);
    await screenshot(page, 'dashboard-supervision.png');

    await page.click('#btn-stop');
    await page.waitForFunction(() => document.getElementById('info-status').textContent === 'Stopped',
      null, { timeout: 20000 });
    await page.waitForFunction(() => document.getElementById('info-last-exit').textContent !== '-',
      null, { timeout: 5000 });
    const exit = (await supervision(manager)).last_exit;
    assert.match(exit.description, /^terminated by signal 2 /);
    assert.equal(await text(page, 'info-last-exit'),
      `${exit.description}, ${exit.at.slice(0, 19).replace('T', ' ')}`);
    await page.waitForFunction(() => document.getElementById('info-uptime').textContent === '-');
    assert.deepEqual(panel.problems, []);
  });
});

describe('a server that keeps failing', () => {
  let manager;
  let panel;

  before(async () => {
    manager = await launchManager({ server: 'crashing' });
    panel = await openPanel(browser);
  });

  after(async () => {
    await panel?.context.close();
    await manager?.remove();
  });

  test('with the switch on it is started again after each failure', async () => {
    const { page } = panel;
    await page.check('#keep-running');
    await waitUntil(async () => (await supervision(manager)).keep_running === true,
      { what: 'the switch to reach the manager' });
    // The manager holds the switch: a fresh page shows it on.
    await page.reload();
    await page.waitForFunction(() => document.getElementById('keep-running').checked, null, { timeout: 5000 });

    await page.click('#btn-start');
    await page.waitForFunction(() => /^restart in \d+ s$/.test(
      document.getElementById('info-next-restart').textContent), null, { timeout: 20000 });
    await waitUntil(() => manager.serverPids().length >= 2,
      { timeout: 20000, what: 'the automatic restart' });
    const logs = await manager.logs();
    const exitAt = logs.findIndex((l) => l.endsWith('] Server exited with error: exit status 3'));
    assert.ok(exitAt >= 0, logs.join('\n'));
    assert.match(logs[exitAt + 1], /\] Restarting automatically in 1 s \(attempt 1\)$/);
    assert.match(logs[exitAt + 2], /\] Starting Garrowin server\.\.\.$/);
    assert.match(logs[exitAt + 3], /\] Server started \(PID: \d+\)$/);
    await page.waitForFunction(() => document.getElementById('info-last-exit').textContent
      .startsWith('exit status 3, '), null, { timeout: 5000 });
  });

  test('the countdown of a waiting restart goes down between the manager\'s replies', async () => {
    const { page } = panel;
    const seconds = () => page.evaluate(() => {
      const m = /^restart in (\d+) s$/.exec(document.getElementById('info-next-restart').textContent);
      return m ? Number(m[1]) : null;
    });
    // A wait of 2 s or more (the back-off doubles with each failure).
    const first = await waitUntil(async () => { const n = await seconds(); return n >= 2 && n; },
      { timeout: 20000, what: 'a restart that waits 2 s or more' });
    await page.waitForFunction((n) => {
      const m = /^restart in (\d+) s$/.exec(document.getElementById('info-next-restart').textContent);
      return m && Number(m[1]) < n;
    }, first, { timeout: 5000 });
  });

  test('turning the switch off cancels the pending restart', async () => {
    const { page } = panel;
    // Off while a restart waits (the back-off is at least 2 s by now).
    await page.waitForFunction(() => document.getElementById('info-next-restart').textContent !== '',
      null, { timeout: 20000 });
    await page.uncheck('#keep-running');
    await waitUntil(async () => {
      const s = await supervision(manager);
      return s.keep_running === false && !('next_restart_in_ms' in s);
    }, { what: 'the pending restart to be cancelled' });
    await page.waitForFunction(() => document.getElementById('info-next-restart').textContent === '',
      null, { timeout: 5000 });
    assert.ok((await manager.logs()).some((l) => l.endsWith('] Keep running: off')));
    assert.deepEqual(panel.problems, []);
  });
});
