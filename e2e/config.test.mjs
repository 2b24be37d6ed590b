// The Configuration tab: load, edit, save and reload config.yaml beside the manager.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';

import {
  launchBrowser, nextDialog, openConfigTab, openPanel, saveConfiguration, screenshot,
} from './support/browser.mjs';
import { launchManager } from './support/manager.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const editorValue = (page) => page.inputValue('#config-editor');

async function clickReload(page) {
  const loaded = page.waitForResponse((r) => r.url().endsWith('/api/config'));
  await page.click('button:text-is("Reload")');
  await loaded;
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
}

describe('with no configuration file', () => {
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

  test('the editor offers the built-in default and the file is not created', async () => {
    const { page } = panel;
    await openConfigTab(page);
    const text = await editorValue(page);
    assert.ok(text.startsWith('# Garrowin Configuration\n\nedge:\n  name: "edge-1"\n'), text);
    assert.ok(text.endsWith('\n  format: "json"\n'), text);
    assert.equal(text, (await (await manager.api('/api/config')).json()).content);
    assert.equal(await page.textContent('#config-path'), manager.configPath);
    assert.equal(fs.existsSync(manager.configPath), false);
    await page.mouse.move(0, 0);
    await screenshot(page, 'config.png');
  });

  test('"Save Configuration" writes the edited text to the file', async () => {
    const { page } = panel;
    const edited = (await editorValue(page)).replace('name: "edge-1"', 'name: "edge-<7> & ünïcode"') +
      '\n# tuned by the operator\n';
    await page.fill('#config-editor', edited);
    const dialog = nextDialog(page);
    await saveConfiguration(page);
    assert.deepEqual(await dialog, { type: 'alert', message: 'Configuration saved successfully!' });
    assert.equal(fs.readFileSync(manager.configPath, 'utf8'), edited);
    assert.ok((await manager.logs()).some((l) => l.endsWith('] Configuration saved')));
  });

  test('"Reload" discards unsaved edits and shows what is on disk', async () => {
    const { page } = panel;
    const onDisk = fs.readFileSync(manager.configPath, 'utf8');
    await page.fill('#config-editor', 'unsaved: true\n');
    await clickReload(page);
    assert.equal(await editorValue(page), onDisk);

    const changed = `${onDisk}extra: "written by another editor"\n`;
    fs.writeFileSync(manager.configPath, changed);
    await clickReload(page);
    assert.equal(await editorValue(page), changed);
  });

  test('coming back to the tab discards unsaved edits', async () => {
    const { page } = panel;
    const onDisk = fs.readFileSync(manager.configPath, 'utf8');
    await page.fill('#config-editor', 'unsaved: true\n');
    await page.click('.tab:text-is("Dashboard")');
    await openConfigTab(page);
    assert.equal(await editorValue(page), onDisk);
    assert.equal(fs.readFileSync(manager.configPath, 'utf8'), onDisk);
    assert.deepEqual(panel.problems, []);
  });

  test('a failed save says so, and a failed load leaves the editor as it was', async () => {
    const { page } = panel;
    // A directory where the file should be: neither read nor write can succeed.
    fs.rmSync(manager.configPath);
    fs.mkdirSync(manager.configPath);
    await page.fill('#config-editor', 'kept: "in the editor"\n');
    const dialog = nextDialog(page);
    await saveConfiguration(page);
    assert.deepEqual(await dialog, { type: 'alert', message: 'Failed to save configuration' });
    assert.equal(fs.statSync(manager.configPath).isDirectory(), true);

    await clickReload(page);
    assert.equal(await editorValue(page), 'kept: "in the editor"\n');
    assert.equal(panel.problems.length, 1);
    assert.match(panel.problems[0], /^Failed to load config:/);
    fs.rmdirSync(manager.configPath);
  });
});

describe('with an existing configuration file', () => {
  test('the page loads the file at once, before the tab is opened', async () => {
    const content = 'server:\n  host: "127.0.0.1"\n  port: 8080\n';
    const manager = await launchManager({ server: 'chatty', config: content });
    const panel = await openPanel(browser);
    try {
      const { page } = panel;
      await page.waitForFunction((c) => document.getElementById('config-editor').value === c, content);
      assert.equal(await page.textContent('#config-path'), manager.configPath);
      assert.deepEqual(panel.problems, []);
    } finally {
      await panel.context.close();
      await manager.remove();
    }
  });

  test('an unreadable file leaves the editor empty with its placeholder', async () => {
    const manager = await launchManager({ server: 'chatty' });
    fs.mkdirSync(manager.configPath);
    const panel = await openPanel(browser);
    try {
      const { page } = panel;
      await openConfigTab(page);
      assert.equal(await editorValue(page), '');
      assert.equal(await page.getAttribute('#config-editor', 'placeholder'), 'Loading configuration...');
      assert.ok(panel.problems.length >= 1);
      assert.ok(panel.problems.every((p) => p.startsWith('Failed to load config:')), panel.problems.join('\n'));
    } finally {
      await panel.context.close();
      await manager.remove();
    }
  });
});
