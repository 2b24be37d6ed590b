// Safe configuration editing in the page: the syntax check before a save,
// and the choice offered when the file changed since it was loaded.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, nextDialog, openConfigTab, openPanel, saveConfiguration } from './support/browser.mjs';
import { launchManager } from './support/manager.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

function dismissNextDialog(page) {
  return new Promise((resolve) => {
    page.once('dialog', async (dialog) => {
      const seen = { type: dialog.type(), message: dialog.message() };
      await dialog.dismiss();
      resolve(seen);
    });
  });
}

// Accepts the next `count` dialogs and returns what they said, in order.
function acceptDialogs(page, count) {
  return new Promise((resolve) => {
    const seen = [];
    const onDialog = async (dialog) => {
      seen.push({ type: dialog.type(), message: dialog.message() });
      await dialog.accept();
      if (seen.length === count) {
        page.off('dialog', onDialog);
        resolve(seen);
      }
    };
    page.on('dialog', onDialog);
  });
}

describe('configuration editing', () => {
  let manager;
  let panel;

  before(async () => {
    manager = await launchManager({ server: 'chatty', config: 'edge:\n  name: "edge-1"\n' });
    panel = await openPanel(browser);
    await openConfigTab(panel.page);
  });

  after(async () => {
    await panel?.context.close();
    await manager?.remove();
  });

  test('a YAML error is shown with its line and column, and saving it is the operator\'s choice', async () => {
    const { page } = panel;
    const broken = 'a: 1\n b: 2\n';
    await page.fill('#config-editor', broken);
    const question = dismissNextDialog(page);
    await saveConfiguration(page);
    assert.deepEqual(await question, {
      type: 'confirm',
      message: 'YAML error at line 2, column 3: illegal map value\n\nSave anyway?',
    });
    assert.equal(await page.textContent('#config-check'), 'YAML error at line 2, column 3: illegal map value');
    assert.equal(fs.readFileSync(manager.configPath, 'utf8'), 'edge:\n  name: "edge-1"\n');

    const accepted = acceptDialogs(page, 2);
    await saveConfiguration(page);
    const [asked, told] = await accepted;
    assert.equal(asked.type, 'confirm');
    assert.deepEqual(told, { type: 'alert', message: 'Configuration saved successfully!' });
    assert.equal(fs.readFileSync(manager.configPath, 'utf8'), broken);

    // A valid text clears the message and saves without a question.
    await page.fill('#config-editor', 'a: 1\nb: 2\n');
    const saved = nextDialog(page);
    await saveConfiguration(page);
    assert.deepEqual(await saved, { type: 'alert', message: 'Configuration saved successfully!' });
    assert.equal(await page.isHidden('#config-check'), true);
  });

  test('a file changed elsewhere is never overwritten silently: Overwrite or Reload', async () => {
    const { page } = panel;
    await openConfigTab(page);
    fs.writeFileSync(manager.configPath, 'theirs: true\n');
    await page.fill('#config-editor', 'mine: true\n');
    await saveConfiguration(page);
    await page.waitForSelector('#config-conflict', { state: 'visible' });
    assert.equal(fs.readFileSync(manager.configPath, 'utf8'), 'theirs: true\n');

    const saved = nextDialog(page);
    await page.click('#btn-conflict-overwrite');
    assert.deepEqual(await saved, { type: 'alert', message: 'Configuration saved successfully!' });
    assert.equal(fs.readFileSync(manager.configPath, 'utf8'), 'mine: true\n');
    assert.equal(await page.isHidden('#config-conflict'), true);

    // The page knows the tag of what it saved: the next save needs no reload.
    await page.fill('#config-editor', 'mine: again\n');
    const again = nextDialog(page);
    await saveConfiguration(page);
    assert.deepEqual(await again, { type: 'alert', message: 'Configuration saved successfully!' });

    fs.writeFileSync(manager.configPath, 'theirs: later\n');
    await page.fill('#config-editor', 'mine: lost?\n');
    await saveConfiguration(page);
    await page.waitForSelector('#config-conflict', { state: 'visible' });
    const loaded = page.waitForResponse((r) => r.url().endsWith('/api/config'));
    await page.click('#btn-conflict-reload');
    await loaded;
    await page.waitForFunction(() => document.getElementById('config-editor').value === 'theirs: later\n');
    assert.equal(await page.isHidden('#config-conflict'), true);
    assert.deepEqual(panel.problems, []);
  });
});
