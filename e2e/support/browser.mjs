// Debian's chromium driven by playwright-core; no browser is downloaded.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

import { MANAGER_URL } from './manager.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
export const ARTIFACTS = path.join(repoRoot, 'e2e', 'artifacts');

const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';

export async function launchBrowser() {
  if (!fs.existsSync(CHROMIUM)) {
    throw new Error(`chromium not found at ${CHROMIUM} (apt-get install -y chromium)`);
  }
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--no-first-run',
    ],
  });
}

// Opens the control panel in a fresh context. `problems` collects the page's
// own console errors and uncaught page errors, which a healthy page never
// produces; the browser's notes on failed requests go to `network`.
export async function openPanel(browser, { url = `${MANAGER_URL}/`, viewport = { width: 1280, height: 800 } } = {}) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  const problems = [];
  const network = [];
  page.on('console', (msg) => {
    if (msg.type() !== 'error') return;
    (msg.text().startsWith('Failed to load resource') ? network : problems).push(msg.text());
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  const requests = [];
  page.on('request', (req) => requests.push(req.url()));
  await page.goto(url);
  // The first status reply has been applied once the config path is shown.
  await page.waitForFunction(() => document.getElementById('info-config').textContent !== 'config.yaml');
  return { context, page, problems, network, requests };
}

// Accepts the next alert and returns its text.
export function nextDialog(page) {
  return new Promise((resolve) => {
    page.once('dialog', async (dialog) => {
      const seen = { type: dialog.type(), message: dialog.message() };
      await dialog.accept();
      resolve(seen);
    });
  });
}

// Records every state the header and control row show. A snapshot is taken
// after each change of the status badge, once the page has finished applying
// that status reply, so even a state shown for a moment is seen whole.
export async function recordStates(page) {
  await page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const snap = () => ({
      badgeClass: $('status-badge').className,
      badge: $('status-badge').textContent,
      info: $('info-status').textContent,
      start: !$('btn-start').disabled,
      stop: !$('btn-stop').disabled,
      restart: !$('btn-restart').disabled,
      pid: $('info-pid').textContent,
      mode: $('info-mode').textContent,
      devBadge: !$('dev-mode-badge').classList.contains('hidden'),
    });
    window.__states = [snap()];
    new MutationObserver(() => window.__states.push(snap())).observe($('status-badge'), {
      attributes: true, childList: true, characterData: true, subtree: true,
    });
  });
}

// The first recorded state (after `from`) whose status is `status`.
export async function waitForState(page, status, { from = 0, timeout = 20000 } = {}) {
  const handle = await page.waitForFunction(
    ([wanted, start]) => window.__states.slice(start).find((s) => s.badgeClass === `status-badge status-${wanted}`),
    [status, from],
    { timeout },
  );
  return handle.jsonValue();
}

export async function stateCount(page) {
  return page.evaluate(() => window.__states.length);
}

export async function screenshot(page, name) {
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: path.join(ARTIFACTS, name), fullPage: true });
}

// "Save Configuration" shows what the save changes first; this goes on from
// there, so the save itself runs as the operator would have it run.
export async function saveConfiguration(page) {
  await page.click('button:text-is("Save Configuration")');
  await page.waitForSelector('#config-diff', { state: 'visible' });
  await page.click('#btn-diff-save');
}

// Opens the Configuration tab and waits until the editor holds the file.
export async function openConfigTab(page) {
  const loaded = page.waitForResponse((r) => r.url().endsWith('/api/config'));
  await page.click('.tab:text-is("Configuration")');
  await loaded;
  // The reply is applied in the same task as its body is read.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
}
