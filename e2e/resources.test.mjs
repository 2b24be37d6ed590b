// The Dashboard's CPU and memory charts against the real manager and a
// stand-in that keeps a core busy: drawn before any sample, moving while the
// server runs, and still there after a stop and a reload.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPanel, screenshot } from './support/browser.mjs';
import { launchManager } from './support/manager.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

// What a chart shows: its axis texts, its line's path and the line's colour.
function chart(page, id) {
  return page.evaluate((chartId) => {
    const svg = document.getElementById(chartId);
    const line = svg.querySelector('path.line');
    return {
      texts: Array.from(svg.querySelectorAll('text'), (t) => t.textContent),
      path: line ? line.getAttribute('d') : '',
      stroke: line ? getComputedStyle(line).stroke : '',
      label: svg.getAttribute('aria-label'),
    };
  }, id);
}

function linePath(id) {
  const svg = document.getElementById(id);
  const line = svg && svg.querySelector('path.line');
  return line ? line.getAttribute('d') : '';
}

describe('the resource charts', () => {
  let manager;
  let panel;

  before(async () => {
    manager = await launchManager({ server: 'busy' });
    panel = await openPanel(browser);
  });

  after(async () => {
    await panel?.context.close();
    await manager?.remove();
  });

  test('are drawn with labelled axes before the server has run', async () => {
    const { page } = panel;
    for (const id of ['res-cpu-chart', 'res-mem-chart']) {
      await page.waitForFunction((i) => document.getElementById(i).querySelectorAll('text').length > 0, id);
      const c = await chart(page, id);
      assert.deepEqual(c.texts.slice(-3), ['-10 min', '-5 min', 'now']);
      assert.equal(c.path, '');
    }
    assert.deepEqual((await chart(page, 'res-cpu-chart')).texts.slice(0, 3), ['0', '50', '100']);
    assert.equal(await page.textContent('#res-cpu-now'), '-');
    assert.match(await page.textContent('#panel-dashboard'), /CPU, % of one core/);
    assert.match(await page.textContent('#panel-dashboard'), /Memory, MB resident/);
  });

  test('move while the server runs, with the current values as text', async () => {
    const { page } = panel;
    await page.click('#btn-start');
    await page.waitForFunction(() => /^\d+\.\d %$/.test(document.getElementById('res-cpu-now').textContent),
      null, { timeout: 20000 });
    await page.waitForFunction(() => /^\d+\.\d MB$/.test(document.getElementById('res-mem-now').textContent));
    const first = await page.waitForFunction(linePath, 'res-cpu-chart', { timeout: 10000 });
    const before = await first.jsonValue();
    await page.waitForFunction((b) => {
      const svg = document.getElementById('res-cpu-chart');
      return svg.querySelector('path.line').getAttribute('d') !== b;
    }, before, { timeout: 10000 });
    const cpu = await chart(page, 'res-cpu-chart');
    const mem = await chart(page, 'res-mem-chart');
    assert.equal(cpu.stroke, 'rgb(0, 217, 255)');
    assert.equal(mem.stroke, 'rgb(243, 156, 18)');
    assert.match(cpu.label, /now \d+\.\d % of one core/);
    assert.match(await page.textContent('#res-state'), /^2 processes in the server's group/);

    // The figures are the group's: a busy shell and its sleeping helper.
    const data = await (await manager.api('/api/resources')).json();
    assert.equal(data.sampling, true);
    assert.equal(data.current.processes, 2);
    assert.ok(data.current.memory_bytes > 0);
    await page.waitForFunction(() => parseFloat(document.getElementById('res-cpu-now').textContent) > 0,
      null, { timeout: 20000 });
    await page.mouse.move(0, 0);
    await screenshot(page, 'dashboard-resources.png');
    assert.deepEqual(panel.problems, []);
  });

  test('stay after a stop and a reload, with the group\'s end as the last sample', async () => {
    const { page } = panel;
    await page.click('#btn-stop');
    await page.waitForFunction(() => document.getElementById('info-status').textContent === 'Stopped',
      null, { timeout: 20000 });
    await page.waitForFunction(() => /has ended/.test(document.getElementById('res-state').textContent),
      null, { timeout: 10000 });
    assert.equal(await page.textContent('#res-cpu-now'), '0.0 %');
    assert.equal(await page.textContent('#res-mem-now'), '0.0 MB');
    const kept = await (await manager.api('/api/resources')).json();
    assert.equal(kept.sampling, false);
    assert.ok(kept.history.length >= 3);
    assert.ok(kept.history.some((s) => s.processes === 2));

    await page.reload();
    await page.waitForFunction(linePath, 'res-cpu-chart', { timeout: 10000 });
    await page.waitForFunction(linePath, 'res-mem-chart');
    assert.match(await page.textContent('#res-state'), /has ended/);
    assert.deepEqual(panel.problems, []);
  });
});
