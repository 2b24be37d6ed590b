// Waiting for a condition outside the browser (a file, a port, a reply).
import { setTimeout as sleep } from 'node:timers/promises';

// Polls `check` until it returns a truthy value, which is returned; fails with
// a message naming `what` after `timeout` milliseconds.
export async function waitUntil(check, { timeout = 10000, interval = 50, what = 'a condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out after ${timeout} ms waiting for ${what}`);
    await sleep(interval);
  }
}
