// The panel on a phone's width (390 px): no tab scrolls sideways, the
// resource charts included, with samples drawn; and the Configuration tab's
// note goes with the save into the history's list, with its author.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, nextDialog, openConfigTab, openPanel, saveConfiguration, screenshot } from './support/browser.mjs';
import { launchManager } from './support/manager.mjs';

const PHONE = { width: 390, height: 844 };

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// What sticks out to the right of the viewport on the tab shown: the page's
// own scroll width, and every element whose box ends past the edge.
function overflow(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const wide = [];
    for (const el of document.querySelectorAll('body *')) {
      const box = el.getBoundingClientRect();
      if (box.width > 0 && box.right > width + 0.5) wide.push(`${el.tagName.toLowerCase()}#${el.id}.${el.className.baseVal ?? el.className} ${Math.round(box.right)}`);
    }
    return { scroll: document.documentElement.scrollWidth, width, wide: wide.slice(0, 5) };
  });
}

describe('the panel at 390 px wide', () => {
  let manager;
  let panel;

  before(async () => {
    manager = await launchManager({ server: 'busy', config: 'edge: one\n' });
    panel = await openPanel(browser, { viewport: PHONE });
  });

  after(async () => {
    await panel?.context.close();
    await manager?.remove();
  });

  test('no tab scrolls sideways, the charts with samples in them included', async () => {
    const { page } = panel;
    await page.click('#btn-start');
    await page.waitForFunction(() => (document.querySelector('#res-cpu-chart path.line')?.getAttribute('d') || '').length > 0,
      null, { timeout: 20000 });
    for (const tab of ['Dashboard', 'Logs', 'Configuration', 'About']) {
      await page.click(`.tab:text-is("${tab}")`);
      const seen = await overflow(page);
      assert.ok(seen.scroll <= seen.width, `${tab}: scrolls to ${seen.scroll} px of ${seen.width}: ${seen.wide.join(', ')}`);
      assert.deepEqual(seen.wide, [], tab);
    }
    await page.click('.tab:text-is("Dashboard")');
    for (const id of ['res-cpu-chart', 'res-mem-chart']) {
      const [chart, card] = await page.evaluate((i) => [document.getElementById(i).getBoundingClientRect().right,
        document.getElementById('resources-card').getBoundingClientRect().right], id);
      assert.ok(chart <= card, `${id} ends at ${chart}, its card at ${card}`);
    }
    await screenshot(page, 'phone_dashboard.png');
  });

  test('a save takes its note, and the history lists it with its author', async () => {
    const { page } = panel;
    await openConfigTab(page);
    await page.fill('#config-editor', 'edge: two\n');
    await page.fill('#config-note', 'second edge for the failover test');
    const saved = nextDialog(page);
    await saveConfiguration(page);
    assert.equal((await saved).message, 'Configuration saved successfully!');
    const history = await (await manager.api('/api/config/history')).json();
    const newest = history.versions[0];
    assert.equal(newest.note, 'second edge for the failover test');
    assert.equal(newest.source, 'saved');
    assert.ok(newest.author.length > 0 && newest.author !== 'unknown' && newest.author !== 'service', newest.author);
    await page.waitForFunction((id) => document.querySelector('#config-versions li')?.dataset.id === String(id), newest.id);
    const first = await page.$eval('#config-versions li', (li) => li.textContent);
    assert.match(first, new RegExp(`^Version ${newest.id} · saved by ${newest.author} · `));
    assert.match(first, /second edge for the failover test$/);
    assert.equal(await page.inputValue('#config-note'), '');
    const seen = await overflow(page);
    assert.deepEqual(seen.wide, []);
    assert.deepEqual(panel.problems, []);
  });
});
