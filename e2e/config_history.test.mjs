// What a save changes, shown before it is made, and the way back to the
// configuration that last ran well after a launch failed with a changed one.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import {
  launchBrowser, nextDialog, openConfigTab, openPanel, recordStates, saveConfiguration, screenshot,
  stateCount, waitForState,
} from './support/browser.mjs';
import { launchManager } from './support/manager.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Puts `text` on disk and has the editor load it.
async function loadFromDisk(manager, page, text) {
  fs.writeFileSync(manager.configPath, text);
  const loaded = page.waitForResponse((r) => r.url().endsWith('/api/config'));
  await page.click('button:text-is("Reload")');
  await loaded;
  await page.waitForFunction((t) => document.getElementById('config-editor').value === t, text);
}

// Sets the editor's text as typing would, in one step: filling a text of
// thousands of lines key by key would take the test's whole time.
function setEditor(page, text) {
  return page.$eval('#config-editor', (el, t) => {
    el.value = t;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, text);
}

// The diff lines under `selector` as [kind, text] pairs.
function diffRows(page, selector) {
  return page.$$eval(`${selector} .diff-line`, (els) => els.map((el) => [
    el.className.replace('diff-line diff-', ''), el.textContent,
  ]));
}

function count(rows) {
  const counts = {};
  for (const [kind] of rows) counts[kind] = (counts[kind] || 0) + 1;
  return counts;
}

const keys = (from, to, edited = {}) => Array.from({ length: to - from + 1 }, (_, k) => from + k)
  .map((i) => `key${i}: ${edited[i] ?? i}\n`).join('');
const same = (from, to) => keys(from, to).split('\n').slice(0, -1).map((line) => ['same', `  ${line}`]);

// [what, loaded text, edited text, summary, rows or row counts]
const DIFFS = [
  ['a changed line and an added one; markup stays text',
    'edge:\n  name: "edge-1"\n  port: 8080\n', 'edge:\n  name: "<b>edge-2</b>"\n  port: 8080\nextra: true\n',
    '2 lines added, 1 line removed.',
    [['same', '  edge:'], ['del', '-   name: "edge-1"'], ['add', '+   name: "<b>edge-2</b>"'],
      ['same', '    port: 8080'], ['add', '+ extra: true']]],
  ['a removed first line', 'first: 1\nsecond: 2\n', 'second: 2\n', '0 lines added, 1 line removed.',
    [['del', '- first: 1'], ['same', '  second: 2']]],
  ['the newline at the end of the file', 'a: 1\nb: 2', 'a: 1\nb: 2\n', '1 line added, 1 line removed.',
    [['same', '  a: 1'], ['del', '- b: 2'], ['add', '+ b: 2']]],
  ['unchanged stretches fold, three lines kept around a change', keys(1, 40), keys(1, 40, { 20: 'twenty' }),
    '1 line added, 1 line removed.',
    [['skip', '\u2026 16 unchanged lines'], ...same(17, 19), ['del', '- key20: 20'], ['add', '+ key20: twenty'],
      ...same(21, 23), ['skip', '\u2026 17 unchanged lines']]],
  ['no change', 'a: 1\n', 'a: 1\n', 'No changes against the file as loaded.', [['skip', '\u2026 1 unchanged line']]],
  ['one change in the middle of 5,000 lines is compared line by line', keys(1, 5000), keys(1, 5000, { 2500: 'x' }),
    '1 line added, 1 line removed.', { skip: 2, same: 6, del: 1, add: 1 }],
  ['5,000 lines changed near both ends are shown replaced', keys(1, 5000), keys(1, 5000, { 2: 'x', 4999: 'y' }),
    '4998 lines added, 4998 lines removed. Too large to compare line by line: the changed part is shown replaced whole.',
    { same: 2, del: 4998, add: 4998 }],
];

describe('the diff before a save', () => {
  let manager;
  let panel;
  const dialogs = [];

  before(async () => {
    manager = await launchManager({ server: 'chatty', config: 'a: 1\n' });
    panel = await openPanel(browser);
    panel.page.on('dialog', (d) => dialogs.push(d.message()));
    await openConfigTab(panel.page);
  });

  after(async () => {
    await panel?.context.close();
    await manager?.remove();
  });

  test('shows added and removed lines against the file as loaded; Cancel saves nothing', async () => {
    const { page } = panel;
    for (const [what, loaded, edited, summary, expected] of DIFFS) {
      await loadFromDisk(manager, page, loaded);
      await setEditor(page, edited);
      await page.click('button:text-is("Save Configuration")');
      await page.waitForSelector('#config-diff', { state: 'visible' });
      assert.equal(await page.textContent('#config-diff-summary'), summary, what);
      const rows = await diffRows(page, '#config-diff');
      if (Array.isArray(expected)) assert.deepEqual(rows, expected, what);
      else assert.deepEqual(count(rows), expected, what);
      await page.click('#btn-diff-cancel');
      assert.equal(await page.isHidden('#config-diff'), true, what);
      assert.equal(fs.readFileSync(manager.configPath, 'utf8'), loaded, what);
    }
    assert.deepEqual(dialogs, []);
  });

  test('the colours of added and removed lines', async () => {
    const { page } = panel;
    await loadFromDisk(manager, page, 'old: 1\n');
    await page.fill('#config-editor', 'new: 1\n');
    await page.click('button:text-is("Save Configuration")');
    const colour = (kind) => page.$eval(`#config-diff .diff-${kind}`, (el) => getComputedStyle(el).color);
    assert.deepEqual([await colour('add'), await colour('del')], ['rgb(123, 237, 159)', 'rgb(255, 138, 128)']);
    await page.click('#btn-diff-cancel');
  });

  test('going on saves; an edit withdraws the diff; the next diff is against what was saved', async () => {
    const { page } = panel;
    await loadFromDisk(manager, page, 'a: 1\n');
    await page.fill('#config-editor', 'a: 2\n');
    await page.click('button:text-is("Save Configuration")');
    await page.waitForSelector('#config-diff', { state: 'visible' });
    // The diff on show would no longer be what is saved.
    await page.fill('#config-editor', 'a: 3\n');
    assert.equal(await page.isHidden('#config-diff'), true);

    const saved = nextDialog(page);
    await saveConfiguration(page);
    assert.deepEqual(await saved, { type: 'alert', message: 'Configuration saved successfully!' });
    assert.equal(fs.readFileSync(manager.configPath, 'utf8'), 'a: 3\n');
    assert.equal(await page.isHidden('#config-diff'), true);

    await page.click('button:text-is("Save Configuration")');
    await page.waitForSelector('#config-diff', { state: 'visible' });
    assert.equal(await page.textContent('#config-diff-summary'), 'No changes against the file as loaded.');
    const again = nextDialog(page);
    await page.click('#btn-diff-save');
    assert.deepEqual(await again, { type: 'alert', message: 'Configuration saved successfully!' });
    assert.deepEqual(panel.problems, []);
  });
});

describe('after a launch failed with a changed configuration', () => {
  const GOOD = 'edge:\n  name: "edge-1"\n';
  const BAD = 'edge:\n  name: "edge-2"\nfails: true\n';
  const CHANGES = [['same', '  edge:'], ['del', '-   name: "edge-1"'], ['add', '+   name: "edge-2"'],
    ['add', '+ fails: true']];
  let manager;
  let panel;

  before(async () => {
    manager = await launchManager({ server: 'picky', config: GOOD });
    panel = await openPanel(browser);
    await recordStates(panel.page);
  });

  after(async () => {
    await panel?.context.close();
    await manager?.remove();
  });

  async function startAndWait(page, status) {
    const from = await stateCount(page);
    await page.click('#btn-start');
    return waitForState(page, status, { from });
  }

  test('the notice shows what changed, and Restore brings back the good text', async () => {
    const { page } = panel;
    // A run ended by the operator makes its text the last good one.
    await startAndWait(page, 'running');
    const from = await stateCount(page);
    await page.click('#btn-stop');
    await waitForState(page, 'stopped', { from });

    await openConfigTab(page);
    await page.fill('#config-editor', BAD);
    const saved = nextDialog(page);
    await saveConfiguration(page);
    assert.equal((await saved).message, 'Configuration saved successfully!');
    assert.equal(await page.isHidden('#config-failure'), true);

    await page.click('.tab:text-is("Dashboard")');
    await page.click('#btn-start');
    await page.waitForSelector('#dashboard-failure', { state: 'visible', timeout: 20000 });
    for (const notice of ['#dashboard-failure', '#config-failure']) {
      assert.match(await page.textContent(`${notice} .failure-text`),
        /^The server failed with a configuration changed since it last ran well/);
      assert.deepEqual(await diffRows(page, notice), CHANGES, notice);
    }
    await page.mouse.move(0, 0);
    await screenshot(page, 'dashboard_failure.png');
    const history = await (await manager.api('/api/config/history')).json();
    const lastGood = history.failed.last_good;
    assert.ok((await manager.logs()).some((l) => l.endsWith('] Server failed with a configuration changed since it last ran well')));

    // A change between the page's fresh read and its restore is not overwritten.
    await page.route('**/api/config/restore', async (route) => {
      fs.writeFileSync(manager.configPath, 'meanwhile: true\n');
      await route.continue();
    });
    const refused = nextDialog(page);
    await page.click('#btn-dashboard-restore');
    assert.equal((await refused).message, 'The configuration file changed meanwhile; nothing was restored.');
    await page.unrouteAll();
    assert.equal(fs.readFileSync(manager.configPath, 'utf8'), 'meanwhile: true\n');
    assert.equal(await page.isVisible('#dashboard-failure'), true);

    await openConfigTab(page);
    const restored = nextDialog(page);
    await page.click('#btn-restore');
    assert.equal((await restored).message, 'Configuration restored');
    assert.equal(fs.readFileSync(manager.configPath, 'utf8'), GOOD);
    assert.equal(await page.inputValue('#config-editor'), GOOD);
    assert.ok((await manager.logs()).some((l) => l.endsWith(`] Configuration restored (version ${lastGood})`)));

    // The restored text runs well; no notice stands after that launch.
    await page.click('.tab:text-is("Dashboard")');
    await startAndWait(page, 'running');
    assert.equal((await (await manager.api('/api/config/history')).json()).failed, undefined);
    await page.waitForResponse((r) => r.url().endsWith('/api/config/history'));
    await page.waitForSelector('#dashboard-failure', { state: 'hidden' });
    assert.equal(await page.isHidden('#config-failure'), true);
    assert.deepEqual(panel.problems, []);
  });
});
