// Desktop notifications from the panel: the permission comes from the
// browser context, and each Notification the page makes is recorded instead
// of shown. A crash gives one notification, two tabs give one between them,
// and with the permission denied the switch says so and stays off.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser } from './support/browser.mjs';
import { MANAGER_URL, launchManager } from './support/manager.mjs';
import { waitUntil } from './support/wait.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// Every page of `context` keeps the notifications it makes in window.__made
// (and hands them to `made`, for their order across tabs), and the
// supervision events its stream dispatched in window.__events.
async function recordNotifications(context, made) {
  await context.exposeBinding('__recordNotification', (source, note) => { made.push(note); });
  await context.addInitScript(() => {
    const Real = window.Notification;
    window.__events = [];
    window.__made = [];
    class Recorded {
      constructor(title, options = {}) {
        this.title = title;
        window.__made.push(this);
        window.__recordNotification({ title, body: options.body, tag: options.tag, timestamp: options.timestamp });
      }
      close() {}
      static get permission() { return Real.permission; }
      static requestPermission(callback) { return Real.requestPermission(callback); }
    }
    window.Notification = Recorded;
    const add = EventSource.prototype.addEventListener;
    EventSource.prototype.addEventListener = function (name, listener, options) {
      const added = add.call(this, name, listener, options);
      // After the page's own listener: once an event is in __events, the
      // page has handled it.
      if (name === 'event') {
        add.call(this, name, (e) => { window.__events.push(JSON.parse(e.data)); }, options);
      }
      return added;
    };
  });
}

async function openTab(context) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (err) => problems.push(err.message));
  await page.goto(`${MANAGER_URL}/`);
  await page.waitForFunction(() => document.getElementById('info-config').textContent !== 'config.yaml');
  return { page, problems };
}

// How many notifications the tabs made, between them.
async function madeIn(...pages) {
  let n = 0;
  for (const page of pages) n += await page.evaluate(() => window.__made.length);
  return n;
}

// Waits until the page's stream has dispatched an event of `kind`.
function sawEvent(page, kind) {
  return page.waitForFunction((k) => window.__events.some((e) => e.kind === k), kind);
}

describe('with the permission granted', () => {
  const env = {};
  before(async () => {
    env.manager = await launchManager({ server: 'crashing' });
    env.context = await browser.newContext();
    await env.context.grantPermissions(['notifications'], { origin: MANAGER_URL });
    env.made = [];
    await recordNotifications(env.context, env.made);
  });
  after(async () => {
    await env.context?.close();
    await env.manager?.remove();
  });

  test('a crash gives one notification, however many tabs are open', async () => {
    const first = await openTab(env.context);
    await first.page.click('#desktop-notifications');
    assert.equal(await first.page.isChecked('#desktop-notifications'), true);
    // The second tab reads the choice this browser keeps.
    const second = await openTab(env.context);
    assert.equal(await second.page.isChecked('#desktop-notifications'), true);

    await first.page.click('#btn-start');
    await Promise.all([sawEvent(first.page, 'crashed'), sawEvent(second.page, 'crashed')]);
    // Both tabs have handled the event.
    assert.equal(await madeIn(first.page, second.page), 1);
    await waitUntil(() => env.made.length >= 1, { what: 'the notification' });
    const [note] = env.made;
    assert.equal(note.title, 'Garrowin server crashed');
    assert.match(note.body, /^Server exited with error: exit status 3\n/);
    const crashed = (await first.page.evaluate(() => window.__events)).find((e) => e.kind === 'crashed');
    assert.equal(note.tag, `garrowin-event-${crashed.id}`);
    assert.equal(note.timestamp, Date.parse(crashed.time));
    assert.match(crashed.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$/);
    assert.equal(crashed.status, 'stopped');
    assert.equal(crashed.exit, 'exit status 3');
    assert.equal(crashed.panel, MANAGER_URL);
    // The start before it is an event too, and tells no one.
    assert.ok((await first.page.evaluate(() => window.__events)).some((e) => e.kind === 'started'));
    // A click on it brings the panel forward.
    const notifier = (await first.page.evaluate(() => window.__made.length)) === 1 ? first.page : second.page;
    assert.equal(await notifier.evaluate(() => {
      let focused = false;
      window.focus = () => { focused = true; };
      window.__made[0].onclick();
      return focused;
    }), true);
    assert.deepEqual([...first.problems, ...second.problems], []);
    await first.page.close();
    await second.page.close();
  });

  test('the tab left open takes over when the one that notified closes', async () => {
    env.made.length = 0;
    const first = await openTab(env.context);
    const second = await openTab(env.context);
    await first.page.close();
    await second.page.click('#btn-start');
    await sawEvent(second.page, 'crashed');
    assert.equal(await madeIn(second.page), 1);
    // Off: nothing more, and the choice is kept off.
    await second.page.click('#desktop-notifications');
    assert.equal(await second.page.evaluate(() => localStorage.getItem('garrowin.desktopNotifications')), 'off');
    await second.page.click('#btn-start');
    await waitUntil(async () => (await second.page.evaluate(() => window.__events))
      .filter((e) => e.kind === 'crashed').length >= 2, { what: 'the second crash' });
    assert.equal(await madeIn(second.page), 1);
    await second.page.close();
  });
});

describe('with the permission denied', () => {
  const env = {};
  before(async () => {
    env.manager = await launchManager({ server: 'crashing' });
    env.context = await browser.newContext();
  });
  after(async () => {
    await env.context?.close();
    await env.manager?.remove();
  });

  test('the switch says so and stays off', async () => {
    const { page, problems } = await openTab(env.context);
    const cdp = await env.context.newCDPSession(page);
    await cdp.send('Browser.setPermission', {
      permission: { name: 'notifications' }, setting: 'denied', origin: MANAGER_URL,
    });
    await page.click('#desktop-notifications');
    await page.waitForFunction(() => document.getElementById('desktop-notifications-state').textContent !== '');
    assert.equal(await page.isChecked('#desktop-notifications'), false);
    assert.match(await page.textContent('#desktop-notifications-state'), /^blocked/);
    assert.deepEqual(problems, []);
  });
});
