// The status badge, the dashboard and the control buttons while the real
// manager starts, stops, restarts and fails to start a stand-in server.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import {
  launchBrowser, openPanel, recordStates, screenshot, stateCount, waitForState,
} from './support/browser.mjs';
import { launchManager } from './support/manager.mjs';
import { waitUntil } from './support/wait.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Which control buttons each status leaves enabled: [start, stop, restart].
const ENABLED = {
  stopped: [true, false, false],
  starting: [false, false, false],
  running: [false, true, true],
  stopping: [false, false, false],
  error: [true, false, false],
};
const LABEL = { stopped: 'Stopped', starting: 'Starting', running: 'Running', stopping: 'Stopping', error: 'Error' };

function assertShows(state, status) {
  assert.equal(state.badgeClass, `status-badge status-${status}`);
  assert.equal(state.badge, LABEL[status]);
  assert.equal(state.info, LABEL[status]);
  assert.deepEqual([state.start, state.stop, state.restart], ENABLED[status], `buttons while ${status}`);
}

// Every state the page showed, however briefly, obeys the button rules.
async function assertAllStatesConsistent(page) {
  const states = await page.evaluate(() => window.__states);
  for (const state of states) {
    const status = state.badgeClass.replace('status-badge status-', '');
    assert.ok(status in ENABLED, `unknown badge class ${state.badgeClass}`);
    assertShows(state, status);
    assert.equal(state.devBadge, state.mode === 'DEV MODE');
  }
}

async function newPid(manager, count) {
  const pids = await waitUntil(() => manager.serverPids().length >= count && manager.serverPids(),
    { what: `stand-in number ${count} to start` });
  return String(pids[count - 1]);
}

async function waitForDashboard(page, { pid, dev }) {
  await page.waitForFunction(([p, d]) => {
    const $ = (id) => document.getElementById(id);
    return $('info-pid').textContent === p &&
      $('info-mode').textContent === (d ? 'DEV MODE' : 'Normal') &&
      !$('dev-mode-badge').classList.contains('hidden') === d;
  }, [pid, dev], { timeout: 20000 });
}

describe('a server that ends when asked', () => {
  let manager;
  let panel;

  before(async () => {
    manager = await launchManager({ server: 'chatty' });
    panel = await openPanel(browser);
    await recordStates(panel.page);
  });

  after(async () => {
    await panel?.context.close();
    await manager?.remove();
  });

  test('starts from "stopped" to "running" with its PID and the dev-mode badge', async () => {
    const { page } = panel;
    const initial = await waitForState(page, 'stopped');
    assertShows(initial, 'stopped');
    assert.equal(initial.pid, '-');
    assert.equal(initial.mode, 'Normal');
    assert.equal(initial.devBadge, false);

    const from = await stateCount(page);
    await page.click('#btn-start');
    assertShows(await waitForState(page, 'running', { from }), 'running');
    const pid = await newPid(manager, 1);
    await waitForDashboard(page, { pid, dev: true });
    assert.equal(await page.isVisible('#dev-mode-badge'), true);
    await page.mouse.move(0, 0);
    await screenshot(page, 'dashboard.png');
  });

  test('"Restart" replaces the server with a new one', async () => {
    const { page } = panel;
    const first = await page.textContent('#info-pid');
    const from = await stateCount(page);
    await page.click('#btn-restart');
    const second = await newPid(manager, 2);
    assert.notEqual(second, first);
    await waitForDashboard(page, { pid: second, dev: true });
    assertShows(await waitForState(page, 'running', { from }), 'running');
  });

  test('stops back to "stopped": no PID, dev mode off', async () => {
    const { page } = panel;
    const from = await stateCount(page);
    await page.click('#btn-stop');
    const stopped = await waitForState(page, 'stopped', { from });
    assertShows(stopped, 'stopped');
    await waitForDashboard(page, { pid: '-', dev: false });
    assert.ok((await manager.logs()).some((l) => l.endsWith('] Server stopped gracefully')));
    await assertAllStatesConsistent(page);
    assert.deepEqual(panel.problems, []);
  });
});

describe('a server that ignores the interrupt', () => {
  let manager;
  let panel;

  before(async () => {
    manager = await launchManager({ server: 'stubborn' });
    panel = await openPanel(browser);
    await recordStates(panel.page);
  });

  after(async () => {
    await panel?.context.close();
    await manager?.remove();
  });

  test('shows "stopping" with every control disabled until it is killed', async () => {
    const { page } = panel;
    let from = await stateCount(page);
    await page.click('#btn-start');
    await waitForState(page, 'running', { from });
    await waitForDashboard(page, { pid: await newPid(manager, 1), dev: true });

    from = await stateCount(page);
    await page.click('#btn-stop');
    assertShows(await waitForState(page, 'stopping', { from }), 'stopping');
    assertShows(await waitForState(page, 'stopped', { from }), 'stopped');
    await waitForDashboard(page, { pid: '-', dev: false });
    assert.ok((await manager.logs()).some((l) => l.endsWith('] Server force killed')));
  });

  test('shows "starting" with every control disabled while a start waits for a stop', async () => {
    const { page } = panel;
    let from = await stateCount(page);
    await page.click('#btn-start');
    await waitForState(page, 'running', { from });
    await waitForDashboard(page, { pid: await newPid(manager, 2), dev: true });

    // A second client asks for a start while this page's stop is still in its grace period.
    from = await stateCount(page);
    const stopReply = page.waitForResponse((r) => r.url().endsWith('/api/stop'));
    await page.click('#btn-stop');
    assert.deepEqual(await (await stopReply).json(), { message: 'Stopping server...' });
    const start = await manager.api('/api/start', { method: 'POST' });
    assert.deepEqual(await start.json(), { message: 'Starting server...' });

    const starting = await waitForState(page, 'starting', { from });
    assertShows(starting, 'starting');
    from = await stateCount(page);
    const third = await newPid(manager, 3);
    // A status reply made during the start may pair "starting" with the new
    // PID (the status is read before the start procedure ends), so the badge
    // is waited for rather than read at once; every poll records "running" again.
    assertShows(await waitForState(page, 'running', { from }), 'running');
    await waitForDashboard(page, { pid: third, dev: true });
    assert.equal(await page.textContent('#status-badge'), 'Running');
  });

  test('a server that dies by itself shows "stopped" and no PID', async () => {
    const { page } = panel;
    const pid = Number(await page.textContent('#info-pid'));
    const from = await stateCount(page);
    process.kill(pid, 'SIGKILL');
    assertShows(await waitForState(page, 'stopped', { from }), 'stopped');
    await page.waitForFunction(() => document.getElementById('info-pid').textContent === '-');
    await assertAllStatesConsistent(page);
    assert.deepEqual(panel.problems, []);
  });
});

describe('a server that cannot be launched', () => {
  for (const [server, expectedLine] of [
    ['broken', (dir) => /\] ERROR: Failed to start server: .+/],
    ['none', (dir) => new RegExp(`\\] ERROR: Server binary not found at ${dir}/garrowin$`)],
  ]) {
    test(`${server === 'none' ? 'missing' : 'not executable'}: "error", and only Start stays enabled`, async () => {
      const manager = await launchManager({ server });
      const panel = await openPanel(browser);
      try {
        const { page } = panel;
        await recordStates(page);
        for (let attempt = 0; attempt < 2; attempt++) {
          const from = await stateCount(page);
          await page.click('#btn-start');
          const error = await waitForState(page, 'error', { from });
          assertShows(error, 'error');
          assert.equal(error.pid, '-');
        }
        assert.equal(await page.$eval('#status-badge', (e) => getComputedStyle(e).backgroundColor),
          'rgb(192, 57, 43)');
        await page.click('.tab:text-is("Logs")');
        const line = page.locator('.log-line', { hasText: 'ERROR: ' }).first();
        await line.waitFor();
        assert.match(await line.textContent(), expectedLine(manager.dir));
        await assertAllStatesConsistent(page);
        assert.deepEqual(panel.problems, []);
      } finally {
        await panel.context.close();
        await manager.remove();
      }
    });
  }
});
