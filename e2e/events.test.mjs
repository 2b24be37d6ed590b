// The badge and the dashboard follow the manager's event stream: a status
// change shows without a status reply, a poll reply older than the stream's
// news is not shown, and where the stream is refused the poll does the work.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPanel, recordStates, stateCount, waitForState } from './support/browser.mjs';
import { launchManager } from './support/manager.mjs';
import { waitUntil } from './support/wait.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// A manager with a stand-in that runs until stopped, and a panel on it whose
// states are recorded, for the tests of one group; `prepare` readies the page first.
function panelOnManager(prepare = async () => {}) {
  const env = {};
  before(async () => {
    env.manager = await launchManager({ server: 'chatty' });
    env.panel = await openPanel(browser);
    await prepare(env.panel.page);
    await recordStates(env.panel.page);
  });
  after(async () => {
    await env.panel?.context.close();
    await env.manager?.remove();
  });
  return env;
}

describe('with the event stream', () => {
  const env = panelOnManager();

  test('a start reaches the badge while every status reply is held back', async () => {
    const { panel } = env;
    const { page } = panel;
    // Each status request is answered by the manager at once, but its reply
    // reaches the page only when released: until then the badge can learn
    // of the start only from the stream.
    const held = [];
    await page.route('**/api/status', async (route) => {
      const response = await route.fetch();
      held.push({ route, response, body: await response.json() });
    });
    await waitUntil(() => held.length >= 1, { what: 'a status poll to be held back' });
    const from = await stateCount(page);
    await page.click('#btn-start');
    const running = await waitForState(page, 'running', { from });
    assert.match(running.pid, /^\d+$/);

    // The replies held back arrive late now. Those the manager made before
    // the stream's "running" ("stopped", "starting") are older than what the
    // badge shows, and must not take it back.
    assert.ok(held.some((h) => h.body.status !== 'running'), 'a poll made before "running" was held');
    const shown = await stateCount(page);
    // Polls made from here on go straight to the manager.
    await page.route('**/api/status', (route) => route.continue());
    const release = held.splice(0);
    for (const h of release) await h.route.fulfill({ response: h.response, json: h.body });
    for (const h of release) await (await h.route.request().response()).finished();
    // A poll after them is applied (it changes the badge's text node), so
    // theirs have been handled by then.
    const released = await stateCount(page);
    await page.waitForFunction((n) => window.__states.length > n, released, { timeout: 10000 });
    const since = await page.evaluate((n) => window.__states.slice(n).map((s) => s.badge), shown);
    assert.ok(since.every((b) => b === 'Running'), since.join(' '));
    assert.deepEqual(panel.problems, []);
    await page.unrouteAll({ behavior: 'ignoreErrors' });
  });

  test('the supervision facts come through the stream too', async () => {
    const { manager, panel } = env;
    const { page } = panel;
    await page.route('**/api/supervision', (route) => (route.request().method() === 'GET'
      ? route.abort() : route.continue()));
    await manager.api('/api/supervision', { method: 'POST', body: JSON.stringify({ keep_running: true }) });
    await page.waitForFunction(() => document.getElementById('keep-running').checked);
    await page.unroute('**/api/supervision');
  });
});

describe('without the event stream', () => {
  const env = panelOnManager(async (page) => {
    // As the manager answers when every stream is taken.
    await page.route('**/api/events', (route) =>
      route.fulfill({ status: 503, contentType: 'text/plain', body: 'too many streams (the limit is 8)\n' }));
    await page.reload();
    await page.waitForFunction(() => document.getElementById('info-config').textContent !== 'config.yaml');
  });

  test('the poll shows the start and the supervision facts', async () => {
    const { manager, panel } = env;
    const { page } = panel;
    const from = await stateCount(page);
    await page.click('#btn-start');
    await waitForState(page, 'running', { from });
    await manager.api('/api/supervision', { method: 'POST', body: JSON.stringify({ keep_running: true }) });
    await page.waitForFunction(() => document.getElementById('keep-running').checked, null, { timeout: 10000 });
  });
});
