// The panel's switch of the manager to the binary installed under it, with
// the real manager and a real newer build of it (garrowin-gui-next, the same
// sources with another version) put in its place as an upgrade puts it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPanel, screenshot } from './support/browser.mjs';
import { launchManager, NEXT_MANAGER_BINARY } from './support/manager.mjs';
import { waitUntil } from './support/wait.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const text = (page, id) => page.textContent(`#${id}`);
const hidden = (page) => page.$eval('#manager-switch', (el) => el.classList.contains('hidden'));
const managerInfo = async (manager) => (await manager.api('/api/manager')).json();
const literal = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// A fresh page asks for the manager's versions at once; its reply is drawn
// when the response has come.
async function reloadPanel(page) {
  const answered = page.waitForResponse((r) => r.url().endsWith('/api/manager'));
  await page.reload();
  await answered;
  await page.waitForFunction(() => document.readyState === 'complete');
}

describe('no switch on offer', () => {
  let manager;
  let panel;

  before(async () => {
    manager = await launchManager();
    panel = await openPanel(browser);
  });

  after(async () => {
    await panel?.context.close();
    await manager?.remove();
  });

  test('while the installed binary is the version that runs', async () => {
    const info = await managerInfo(manager);
    assert.equal(info.installedVersion, info.version);
    await reloadPanel(panel.page);
    assert.equal(await hidden(panel.page), true);
  });

  // Only a Windows manager says it cannot switch; its reply is stood in for here.
  test('where the manager cannot switch (Windows), whatever is installed', async () => {
    const { page } = panel;
    const info = await managerInfo(manager);
    await page.route('**/api/manager', (route) => route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ ...info, installedVersion: `${info.version}+other`, reloadSupported: false }),
    }));
    await reloadPanel(page);
    assert.equal(await hidden(page), true);
    await page.unroute('**/api/manager');
  });
});

// Each outcome of a click on the switch: the new image takes over; it
// refuses the state and the old one comes back (kept); the old one refuses
// at once, here because a stop is under way (refused).
const OUTCOMES = [
  {
    name: 'the new image takes over, the server running on',
    shows: (from, to) => new RegExp(`^Switched: ${literal(to)} runs now\\.$`),
    after: (info, from, to) => {
      assert.equal(info.version, to);
      assert.equal(info.image, 2);
      assert.equal(info.lastReload.result, 'switched');
    },
  },
  {
    name: 'the new image refuses the state: the old one is kept',
    env: (to) => ({ GARROWIN_TEST_REJECT_TAKE_OVER: to }),
    shows: (from) => new RegExp(`^Not switched; ${literal(from)} runs on: .+`),
    after: (info, from) => {
      assert.equal(info.version, from);
      assert.equal(info.lastReload.result, 'kept');
    },
  },
  {
    name: 'a stop under way: refused at once',
    server: 'stubborn',
    during: async (page) => {
      // The stubborn stand-in waits out the stop's grace period.
      await page.click('#btn-stop');
      await page.waitForFunction(() => document.getElementById('info-status').textContent === 'Stopping',
        null, { timeout: 5000 });
    },
    shows: () => /^The switch was refused: .+/,
    after: (info, from) => {
      assert.equal(info.version, from);
      assert.equal(info.image, 1);
    },
  },
];

for (const c of OUTCOMES) {
  describe(c.name, () => {
    let manager;
    let panel;
    let from;
    let to;

    before(async () => {
      // The newer build's version, as the manager reads it from the binary.
      to = execFileSync(NEXT_MANAGER_BINARY, ['--version']).toString().trim().replace(/^garrowin-gui /, '');
      manager = await launchManager({ server: c.server || 'chatty', env: c.env ? c.env(to) : {} });
      from = (await managerInfo(manager)).version;
      panel = await openPanel(browser);
      await panel.page.click('#btn-start');
      await panel.page.waitForFunction(() => document.getElementById('info-status').textContent === 'Running',
        null, { timeout: 20000 });
    });

    after(async () => {
      await panel?.context.close();
      await manager?.remove();
    });

    test('the notice names both versions; the switch shows its outcome', async () => {
      const { page } = panel;
      const pid = (await manager.status()).pid;
      manager.installBinary(NEXT_MANAGER_BINARY);
      await reloadPanel(page);
      assert.equal(await hidden(page), false);
      assert.equal(await text(page, 'manager-switch-text'),
        `Garrowin Manager ${to} is installed; ${from} is running.`);
      assert.equal(await text(page, 'btn-manager-switch'), `Switch to ${to}`);
      if (c === OUTCOMES[0]) await screenshot(page, 'manager-switch.png');

      if (c.during) await c.during(page);
      await page.click('#btn-manager-switch');
      await page.waitForFunction(() => document.getElementById('manager-switch-outcome').textContent !== '',
        null, { timeout: 30000 });
      assert.match(await text(page, 'manager-switch-outcome'), c.shows(from, to));
      if (c === OUTCOMES[1]) await screenshot(page, 'manager-switch-kept.png');
      c.after(await managerInfo(manager), from, to);
      if (!c.during) {
        // The server is the one that ran before, never started again.
        assert.equal((await manager.status()).pid, pid);
        assert.equal(manager.serverPids().length, 1);
      }

      // Switched, only the outcome is left to dismiss; kept or refused, the
      // switch is on offer again beside it.
      if ((await managerInfo(manager)).version === to) {
        assert.equal(await text(page, 'manager-switch-text'), '');
        assert.equal(await text(page, 'btn-manager-switch'), 'Dismiss');
        await page.click('#btn-manager-switch');
        await page.waitForFunction(() => document.getElementById('manager-switch').classList.contains('hidden'));
      } else {
        await page.waitForFunction((t) => document.getElementById('btn-manager-switch').textContent === t,
          `Switch to ${to}`, { timeout: 5000 });
        assert.equal(await page.isEnabled('#btn-manager-switch'), true);
      }
      if (c.during) await waitUntil(async () => (await manager.status()).status === 'stopped',
        { timeout: 20000, what: 'the stop to end' });
      assert.deepEqual(panel.problems, []);
    });
  });
}
