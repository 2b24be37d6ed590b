// The page itself: how it is served, its structure and look, the tabs, and
// the buttons that do not touch the protection server.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launchBrowser, nextDialog, openPanel } from './support/browser.mjs';
import { MANAGER_URL, launchManager } from './support/manager.mjs';
import { waitUntil } from './support/wait.mjs';

const PAGE_FILE = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'src', 'web', 'index.html');

let manager;
let browser;

before(async () => {
  manager = await launchManager({ server: 'chatty' });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await manager?.remove();
});

describe('serving the page', () => {
  test('"/" and every unmatched path get the embedded page with anti-framing headers', async () => {
    const expected = fs.readFileSync(PAGE_FILE);
    for (const route of ['/', '/favicon.ico', '/api/unknown', '/api/status/', '/settings?tab=logs']) {
      for (const method of ['GET', 'POST']) {
        const res = await manager.api(route, { method, redirect: 'manual' });
        assert.equal(res.status, 200, `${method} ${route}`);
        assert.equal(res.headers.get('content-type'), 'text/html', `${method} ${route}`);
        assert.equal(res.headers.get('content-security-policy'), "frame-ancestors 'none'");
        assert.equal(res.headers.get('x-frame-options'), 'DENY');
        assert.ok(Buffer.from(await res.arrayBuffer()).equals(expected), `${method} ${route} body is index.html`);
      }
    }
  });

  test('the browser refuses to show the panel inside a frame of another page', async () => {
    const context = await browser.newContext();
    const page = await context.newPage();
    const blocked = new Promise((resolve) => page.on('console', (m) => {
      if (/frame-ancestors|X-Frame-Options|Refused to (display|frame)/i.test(m.text())) resolve(m.text());
    }));
    await page.setContent(`<iframe id="f" src="${MANAGER_URL}/" width="800" height="600"></iframe>`);
    assert.match(await blocked, /frame-ancestors|X-Frame-Options|Refused/i);
    const frame = page.frames().find((f) => f !== page.mainFrame());
    const buttons = await frame.evaluate(() => document.querySelectorAll('#btn-start').length).catch(() => 0);
    assert.equal(buttons, 0, 'no control button may load inside the frame');
    await context.close();
  });

  test('the manager asked the desktop to open its page', async () => {
    const args = await waitUntil(() => fs.existsSync(manager.openerLog) && fs.readFileSync(manager.openerLog, 'utf8'),
      { what: 'the fake xdg-open to be run' });
    assert.equal(args.trim(), 'http://127.0.0.1:9090');
  });
});

describe('the panel', () => {
  let page;
  let panel;

  before(async () => {
    panel = await openPanel(browser);
    page = panel.page;
  });

  after(async () => {
    await panel.context.close();
  });

  test('declares English, UTF-8, the viewport and the title, and loads nothing from elsewhere', async () => {
    assert.equal(await page.title(), 'Garrowin Manager');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.evaluate(() => document.characterSet), 'UTF-8');
    assert.equal(await page.getAttribute('meta[name=viewport]', 'content'), 'width=device-width, initial-scale=1.0');
    const foreign = panel.requests.filter((u) => !u.startsWith(`${MANAGER_URL}/`) && !u.startsWith('data:'));
    assert.deepEqual(foreign, []);
    const fetched = new Set(panel.requests.map((u) => new URL(u).pathname));
    assert.ok(fetched.has('/api/status') && fetched.has('/api/config'), [...fetched].join(' '));
  });

  test('shows the initial header, controls and dashboard', async () => {
    const text = (sel) => page.textContent(sel);
    assert.equal(await text('h1'), 'Garrowin Manager');
    assert.equal(await page.getAttribute('#status-badge', 'class'), 'status-badge status-stopped');
    assert.equal(await text('#status-badge'), 'Stopped');
    assert.equal(await text('#dev-mode-badge'), 'DEV MODE');
    assert.equal(await page.isVisible('#dev-mode-badge'), false);

    const controls = await page.$$eval('.controls button', (els) => els.map((b) => [b.textContent, b.disabled]));
    assert.deepEqual(controls, [
      ['Start Server', false], ['Stop Server', true], ['Restart', true], ['Open Web UI', false],
    ]);
    // Every control is a real button, reachable from the keyboard.
    assert.equal(await page.$$eval('.controls > *, .tabs > *', (els) => els.every((e) => e.tagName === 'BUTTON')), true);

    assert.deepEqual(await page.$$eval('.tab', (els) => els.map((t) => t.textContent)),
      ['Dashboard', 'Logs', 'Configuration', 'About']);
    assert.deepEqual(await page.$$eval('#panel-dashboard .card h3', (els) => els.map((h) => h.textContent)),
      ['Server Status', 'Quick Actions', 'Configuration', 'Prefix Lists', 'Resources']);
    assert.equal(await text('#info-status'), 'Stopped');
    assert.equal(await text('#info-pid'), '-');
    assert.equal(await text('#info-mode'), 'Normal');
    assert.equal(await text('#info-config'), manager.configPath);
    const dashboard = (await page.innerText('#panel-dashboard')).replace(/\s+/g, ' ');
    for (const phrase of ['Status: Stopped', 'PID: -', 'Mode: Normal', `Config: ${manager.configPath}`,
      'Server Port: 8080', 'Run Setup Wizard', 'View Mitigations',
      'GARROWIN_NR - Null Routes', 'GARROWIN_INBOUND - Inbound Blocks']) {
      assert.ok(dashboard.includes(phrase), `dashboard shows "${phrase}" in: ${dashboard}`);
    }
  });

  test('tabs show exactly one panel each and mark exactly one tab', async () => {
    const order = ['dashboard', 'logs', 'config', 'about'];
    for (const [index, name] of [...order.entries(), [0, 'dashboard']]) {
      await page.locator('.tab').nth(index).click();
      const state = await page.evaluate(() => ({
        active: [...document.querySelectorAll('.tab')].map((t) => t.classList.contains('active')),
        visible: [...document.querySelectorAll('.panel')]
          .filter((p) => p.offsetParent !== null).map((p) => p.id),
        hidden: [...document.querySelectorAll('.panel.hidden')].map((p) => p.id),
      }));
      assert.deepEqual(state.active, order.map((_, i) => i === index), name);
      assert.deepEqual(state.visible, [`panel-${name}`]);
      assert.equal(state.hidden.length, 3);
    }
  });

  test('the about panel tells what the protection server is', async () => {
    await page.click('.tab:text-is("About")');
    assert.equal(await page.textContent('#panel-about h3:first-of-type'), 'Garrowin');
    const about = (await page.innerText('#panel-about')).replace(/\s+/g, ' ');
    for (const phrase of ['Anti-DDoS Protection System', 'Version: 1.0.0',
      'A comprehensive DDoS detection and mitigation system with NetFlow analysis, automatic attack detection, and Juniper MX router integration.',
      'Features']) {
      assert.ok(about.includes(phrase), phrase);
    }
    assert.equal(await page.textContent('#panel-about strong'), '1.0.0');
    assert.deepEqual(await page.$$eval('#panel-about li', (els) => els.map((li) => li.textContent)), [
      'NetFlow v5/v9/IPFIX collection', 'Real-time attack detection', 'Automatic mitigation via prefix-lists',
      'Protected and non-protected modes', 'Web UI for management', 'Redis clustering support',
      'Dev mode for testing',
    ]);
    await page.click('.tab:text-is("Dashboard")');
  });

  test('"Run Setup Wizard" tells the seven lines and runs nothing', async () => {
    const before = await manager.logs();
    const dialog = nextDialog(page);
    await page.click('button:text-is("Run Setup Wizard")');
    const seen = await dialog;
    assert.equal(seen.type, 'alert');
    assert.equal(seen.message, [
      'To run the setup wizard, stop the server and run:', '', 'garrowin.exe --setup', '',
      'Or use the web setup:', '', 'garrowin.exe --setup-web',
    ].join('\n'));
    assert.deepEqual(await manager.logs(), before);
    assert.equal((await manager.status()).status, 'stopped');
  });

  test('"Open Web UI" and "View Mitigations" open the protection server on port 8080', async () => {
    // Nothing listens on 8080 here; the route stands in for the server's own web interface.
    await panel.context.route('http://127.0.0.1:8080/**', (route) =>
      route.fulfill({ status: 200, contentType: 'text/html', body: '<title>Garrowin Web UI</title>' }));
    for (const [label, url] of [['Open Web UI', 'http://127.0.0.1:8080/'],
      ['View Mitigations', 'http://127.0.0.1:8080/api/mitigations']]) {
      const popup = page.waitForEvent('popup');
      await page.click(`button:text-is("${label}")`);
      const opened = await popup;
      await opened.waitForLoadState();
      assert.equal(opened.url(), url, label);
      // Opened without a handle back to the panel.
      assert.equal(await opened.evaluate(() => window.opener), null);
      await opened.close();
    }
    await panel.context.unroute('http://127.0.0.1:8080/**');
  });

  test('keeps polling the status every two seconds', async () => {
    const count = () => panel.requests.filter((u) => u === `${MANAGER_URL}/api/status`).length;
    const start = count();
    const t0 = Date.now();
    await waitUntil(() => count() >= start + 2, { timeout: 10000, what: 'two more status polls' });
    // Two polls cannot come sooner than one full interval apart.
    assert.ok(Date.now() - t0 >= 1500);
    assert.deepEqual(panel.problems, []);
  });
});

describe('look', () => {
  let panel;

  before(async () => { panel = await openPanel(browser); });
  after(async () => { await panel.context.close(); });

  // [selector, property, expected computed value]
  const STYLES = [
    ['body', 'background-color', 'rgb(26, 26, 46)'],
    ['body', 'color', 'rgb(238, 238, 238)'],
    ['.container', 'max-width', '1200px'],
    ['.container', 'padding', '20px'],
    ['.header', 'background-color', 'rgb(22, 33, 62)'],
    ['.header', 'border-radius', '10px'],
    ['h1', 'color', 'rgb(0, 217, 255)'],
    ['h1', 'font-size', '24px'],
    ['#status-badge', 'background-color', 'rgb(231, 76, 60)'],
    ['#status-badge', 'text-transform', 'uppercase'],
    ['#status-badge', 'font-size', '12px'],
    ['#status-badge', 'padding', '8px 16px'],
    ['#status-badge', 'border-radius', '20px'],
    ['#dev-mode-badge', 'background-color', 'rgb(155, 89, 182)'],
    ['#dev-mode-badge', 'margin-left', '10px'],
    ['#btn-start', 'background-color', 'rgb(39, 174, 96)'],
    ['#btn-start', 'color', 'rgb(255, 255, 255)'],
    ['#btn-start', 'padding', '12px 24px'],
    ['#btn-start', 'font-size', '14px'],
    ['#btn-start', 'font-weight', '700'],
    ['#btn-start', 'border-radius', '8px'],
    ['#btn-stop', 'background-color', 'rgb(231, 76, 60)'],
    ['#btn-stop', 'opacity', '0.5'],
    ['#btn-stop', 'cursor', 'not-allowed'],
    ['#btn-restart', 'background-color', 'rgb(243, 156, 18)'],
    ['button:text-is("Open Web UI")', 'background-color', 'rgb(52, 152, 219)'],
    ['button:text-is("View Mitigations")', 'background-color', 'rgb(52, 152, 219)'],
    ['button:text-is("Save Configuration")', 'background-color', 'rgb(155, 89, 182)'],
    ['button:text-is("Clear Logs")', 'background-color', 'rgb(231, 76, 60)'],
    ['button:text-is("Clear Logs")', 'padding', '8px 16px'],
    ['button:text-is("Refresh")', 'background-color', 'rgb(52, 152, 219)'],
    ['button:text-is("Refresh")', 'margin-left', '10px'],
    ['button:text-is("Reload")', 'background-color', 'rgb(52, 152, 219)'],
    ['.tab.active', 'background-color', 'rgb(15, 52, 96)'],
    ['.tab.active', 'color', 'rgb(0, 217, 255)'],
    ['.tab:not(.active)', 'background-color', 'rgb(22, 33, 62)'],
    ['.tab:not(.active)', 'color', 'rgb(136, 136, 136)'],
    ['.tab:not(.active)', 'border-radius', '8px 8px 0px 0px'],
    ['.panel', 'background-color', 'rgb(15, 52, 96)'],
    ['.panel', 'border-radius', '0px 10px 10px'],
    ['.panel', 'min-height', '400px'],
    ['.card', 'background-color', 'rgb(22, 33, 62)'],
    ['.card p', 'color', 'rgb(136, 136, 136)'],
    ['.card h3', 'font-size', '16px'],
    ['#logs', 'background-color', 'rgb(10, 10, 21)'],
    ['#logs', 'height', '400px'],
    ['#logs', 'overflow-y', 'auto'],
    ['#logs', 'font-size', '13px'],
    ['#config-editor', 'background-color', 'rgb(10, 10, 21)'],
    ['#config-editor', 'border', '1px solid rgb(51, 51, 51)'],
    ['#config-editor', 'resize', 'vertical'],
    ['#config-editor', 'height', '400px'],
    ['.config-path', 'font-size', '13px'],
    ['.config-path', 'color', 'rgb(136, 136, 136)'],
  ];

  test('colours and sizes', async () => {
    // Hidden panels still compute their styles.
    for (const [selector, property, expected] of STYLES) {
      const value = await panel.page.locator(selector).first()
        .evaluate((el, prop) => getComputedStyle(el).getPropertyValue(prop), property);
      assert.equal(value, expected, `${selector} ${property}`);
    }
    const fonts = await panel.page.$eval('#logs', (el) => getComputedStyle(el).fontFamily);
    assert.match(fonts, /^Consolas, Monaco, monospace$/);
    assert.match(await panel.page.$eval('body', (el) => getComputedStyle(el).fontFamily), /^-apple-system, BlinkMacSystemFont, "Segoe UI", Roboto/);
  });

  test('each status value has its badge colour', async () => {
    const colours = await panel.page.evaluate(() => {
      const out = {};
      for (const s of ['stopped', 'starting', 'running', 'stopping', 'error']) {
        const probe = document.createElement('span');
        probe.className = `status-badge status-${s}`;
        document.body.append(probe);
        out[s] = getComputedStyle(probe).backgroundColor;
        probe.remove();
      }
      return out;
    });
    assert.deepEqual(colours, {
      stopped: 'rgb(231, 76, 60)', starting: 'rgb(243, 156, 18)', running: 'rgb(39, 174, 96)',
      stopping: 'rgb(243, 156, 18)', error: 'rgb(192, 57, 43)',
    });
  });

  test('the editor has an accessible name; spacing of neighbours; the active tab joins its panel', async () => {
    const page = panel.page;
    await page.click('.tab:text-is("Configuration")');
    const editor = page.getByRole('textbox', { name: /configuration/i });
    assert.equal(await editor.getAttribute('id'), 'config-editor');
    assert.equal(await editor.getAttribute('placeholder'), 'Loading configuration...');
    for (const [tabName, left, right] of [['Logs', 'Clear Logs', 'Refresh'],
      ['Configuration', 'Save Configuration', 'Reload'], ['Configuration', 'Start Server', 'Stop Server']]) {
      await page.click(`.tab:text-is("${tabName}")`);
      const a = await page.locator(`button:text-is("${left}")`).boundingBox();
      const b = await page.locator(`button:text-is("${right}")`).boundingBox();
      assert.equal(Math.round(b.x - (a.x + a.width)), 10, `${right} stands 10 pixels right of ${left}`);
    }
    const tab = await page.locator('.tab.active').boundingBox();
    const box = await page.locator('#panel-config').boundingBox();
    assert.equal(Math.round(tab.y + tab.height), Math.round(box.y));
    assert.ok(tab.x >= box.x && tab.x + tab.width <= box.x + box.width);
  });
});
