// The Dashboard's "Web interface" line against the real manager, which asks
// the server's port 8080 every 5 s while a server runs: the demo server,
// whose web interface answers, and a stand-in that never listens.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { launchBrowser, openPanel } from './support/browser.mjs';
import { launchManager, portIsFree } from './support/manager.mjs';

let browser;
before(async () => {
  if (!(await portIsFree(8080))) throw new Error('port 8080 is in use: these tests need it free');
  browser = await launchBrowser();
});
after(async () => { await browser?.close(); });

const webUi = (page) => page.textContent('#info-web-ui');

for (const { server, config, shows, logged } of [
  { server: 'demo', config: 'server:\n  port: 8080\n', shows: /^answering$/, logged: false },
  { server: 'chatty', config: undefined, shows: /^not answering since \d\d:\d\d:\d\d$/, logged: true },
]) {
  describe(`the ${server} server`, () => {
    let manager;
    let panel;

    before(async () => {
      manager = await launchManager({ server, config });
      panel = await openPanel(browser);
    });

    after(async () => {
      await panel?.context.close();
      await manager?.remove();
    });

    test('the line says nothing until a probe has finished, then what it found, and nothing after the stop',
      async () => {
        const { page } = panel;
        assert.equal(await webUi(page), '-');
        await page.click('#btn-start');
        await page.waitForFunction(() => document.getElementById('info-web-ui').textContent !== '-', null,
          { timeout: 15000 });
        assert.match(await webUi(page), shows);
        const state = (await (await manager.api('/api/supervision')).json()).web_ui;
        if (state.state === 'not_answering') {
          assert.equal(await webUi(page), `not answering since ${state.since.slice(11, 19)}`);
        }
        const line = "Server's web interface is not answering (port 8080)";
        assert.equal((await manager.logs()).some((l) => l.endsWith(line)), logged);

        await page.click('#btn-stop');
        await page.waitForFunction(() => document.getElementById('info-web-ui').textContent === '-', null,
          { timeout: 15000 });
        assert.deepEqual(panel.problems, []);
      });
  });
}
