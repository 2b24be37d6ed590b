// How soon the page's status badge follows a status change: the real manager
// on 127.0.0.1:9090 with a stand-in server, its page in Debian's chromium.
// Starts and stops the stand-in through the API, alternately, and for each
// toggle records the time from the API's answer to the badge's first change
// (the status the answer confirms, or a later one) and to the badge showing
// the toggle's end ("running" or "stopped"). Run once with the event stream
// and once with the stream refused (the page then follows the 2 s poll only).
// Each toggle waits a random pause first (up to one poll interval without the
// stream), so that toggles do not fall in step with the page's poll.
// Usage: node bench/badge_latency.mjs [TOGGLES] [POLL_TOGGLES]
//        (MANAGER_BINARY as for the browser tests; hold /tmp/garrowin-port-9090.N.lock, N the network namespace's inode)
import { launchBrowser, openPanel } from '../e2e/support/browser.mjs';
import { MANAGER_URL, launchManager } from '../e2e/support/manager.mjs';

const toggles = Number(process.argv[2] || 200);
const pollToggles = Number(process.argv[3] || 30);
const now = () => performance.timeOrigin + performance.now();
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.ceil((p / 100) * sorted.length) - 1)];
}

function summary(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const f = (v) => v.toFixed(1);
  return `p50 ${f(percentile(sorted, 50))} ms, p99 ${f(percentile(sorted, 99))} ms, max ${f(sorted.at(-1))} ms`;
}

// A client of the event stream beside the page, in this process: when each
// status event reaches it, to tell the manager's delay from the browser's.
async function followEvents() {
  const arrivals = [];
  const controller = new AbortController();
  const res = await fetch(`${MANAGER_URL}/api/events`, { signal: controller.signal });
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let text = '';
  (async () => {
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      const at = now();
      text += decoder.decode(value, { stream: true });
      let end;
      while ((end = text.indexOf('\n\n')) !== -1) {
        const event = text.slice(0, end);
        text = text.slice(end + 2);
        const status = /^event: status\ndata: (.*)$/m.exec(event);
        if (status) arrivals.push({ at, status: JSON.parse(status[1]).status });
      }
    }
  })().catch(() => {});
  return { arrivals, stop: () => controller.abort() };
}

async function run(browser, count, { stream }) {
  const manager = await launchManager({ server: 'chatty' });
  const panel = await openPanel(browser);
  const { page } = panel;
  let connections = 0;
  page.on('request', (req) => { if (req.url().endsWith('/api/events')) connections++; });
  try {
    if (!stream) {
      await page.route('**/api/events', (route) => route.fulfill({ status: 503, body: 'refused\n' }));
      await page.reload();
      await page.waitForFunction(() => document.getElementById('info-config').textContent !== 'config.yaml');
    }
    // Each change of the badge with the time it was made, on the same epoch clock as this script's.
    await page.evaluate(() => {
      const badge = document.getElementById('status-badge');
      window.__changes = [];
      let last = badge.className;
      new MutationObserver(() => {
        if (badge.className === last) return;
        last = badge.className;
        window.__changes.push({ at: performance.timeOrigin + performance.now(), cls: last });
      }).observe(badge, { attributes: true });
    });
    const first = [];
    const end = [];
    const client = await followEvents();
    const atClient = [];
    for (let i = 0; i < count; i++) {
      const action = i % 2 === 0 ? 'start' : 'stop';
      const final = action === 'start' ? 'status-running' : 'status-stopped';
      await pause(Math.random() * (stream ? 100 : 2000));
      const seen = await page.evaluate(() => window.__changes.length);
      const arrived = client.arrivals.length;
      const res = await fetch(`${MANAGER_URL}/api/${action}`, { method: 'POST' });
      const answered = now();
      if (!res.ok) throw new Error(`${action}: HTTP ${res.status}`);
      await res.arrayBuffer();
      const handle = await page.waitForFunction(([from, cls]) => {
        const changes = window.__changes.slice(from);
        return changes.some((c) => c.cls === `status-badge ${cls}`) && changes;
      }, [seen, final], { timeout: 10000, polling: 'raf' });
      const changes = await handle.jsonValue();
      first.push(changes[0].at - answered);
      const status = action === 'start' ? 'running' : 'stopped';
      const event = client.arrivals.slice(arrived).find((a) => a.status === status);
      if (event) atClient.push(event.at - answered);
      end.push(changes.find((c) => c.cls === `status-badge ${final}`).at - answered);
    }
    client.stop();
    return { first, end, connections, atClient };
  } finally {
    await panel.context.close();
    await manager.remove();
  }
}

const browser = await launchBrowser();
try {
  for (const [label, count, stream] of [['event stream', toggles, true], ['poll only', pollToggles, false]]) {
    if (count === 0) continue;
    const { first, end, connections, atClient } = await run(browser, count, { stream });
    console.log(`${label}, ${count} toggles (event stream requests during the toggles: ${connections}):`);
    console.log(`  answer -> first badge change: ${summary(first)}`);
    console.log(`  answer -> "running"/"stopped": ${summary(end)}`);
    console.log(`  answer -> "running"/"stopped" event at a client in this script: ${summary(atClient)}`);
    const slowest = end.map((ms, i) => [ms, i]).sort((a, b) => b[0] - a[0]).slice(0, 5);
    console.log(`  slowest toggles (ms, toggle): ${slowest.map(([ms, i]) => `${ms.toFixed(0)} #${i}`).join(', ')}`);
  }
} finally {
  await browser.close();
}
