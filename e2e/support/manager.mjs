// Runs the real manager binary on 127.0.0.1:9090 from a private directory,
// next to a stand-in protection server named "garrowin" and with a fake
// desktop URL opener, so no real browser window ever opens.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { waitUntil } from './wait.mjs';

const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

export const MANAGER_URL = 'http://127.0.0.1:9090';
export const MANAGER_BINARY =
  process.env.MANAGER_BINARY || path.join(repoRoot, 'build', 'src', 'garrowin-gui');
// The demo protection server of the same build.
export const DEMO_BINARY =
  process.env.DEMO_BINARY || path.join(path.dirname(MANAGER_BINARY), '..', 'demo', 'garrowin');
// The manager of the same build with another version: what an upgrade installs.
export const NEXT_MANAGER_BINARY =
  process.env.NEXT_MANAGER_BINARY || path.join(path.dirname(MANAGER_BINARY), '..', 'tests', 'garrowin-gui-next');

// Lines every talking stand-in prints: a banner, the dev-mode announcement,
// one line on standard error, and two lines of markup that must stay text.
export const SERVER_LINES = [
  'Garrowin protection server (test stand-in) starting',
  'DEV MODE: mitigations are simulated, router untouched',
  'stderr: netflow collector listening on 0.0.0.0:2055',
  '<img src=x onerror="window.__pwned=1">',
  '<b>bold</b> & "quoted" <script>window.__pwned=2</script>',
];

const PRINT_LINES = `
echo "$$" >> "$dir/server.pids"
echo "${SERVER_LINES[0]}"
echo "${SERVER_LINES[1]}"
echo "${SERVER_LINES[2]}" >&2
cat <<'LINES'
${SERVER_LINES[3]}
${SERVER_LINES[4]}
LINES
`;

// Each kind of stand-in the tests need. The shell replaces itself with sleep,
// so the recorded pid is the process the manager stops or kills.
const SERVERS = {
  // Ends on the manager's interrupt.
  chatty: { mode: 0o755, text: `#!/bin/sh\ndir=$(dirname "$0")\n${PRINT_LINES}\nexec sleep 300\n` },
  // Ignores the interrupt (the ignored disposition survives exec), so a stop
  // waits out its grace period and then kills it.
  stubborn: {
    mode: 0o755,
    text: `#!/bin/sh\ntrap '' INT\ndir=$(dirname "$0")\n${PRINT_LINES}\nexec sleep 300\n`,
  },
  // Talks, runs a moment and fails with exit status 3.
  crashing: { mode: 0o755, text: `#!/bin/sh\ndir=$(dirname "$0")\n${PRINT_LINES}\nsleep 0.3\nexit 3\n` },
  // Runs until stopped, except with a configuration holding "fails: true":
  // with that one it fails at once with exit status 1.
  picky: {
    mode: 0o755,
    text: `#!/bin/sh\ndir=$(dirname "$0")\nif grep -q 'fails: true' "$2"; then exit 1; fi\n` +
      `echo "$$" >> "$dir/server.pids"\nexec sleep 300\n`,
  },
  // Keeps one core busy, with a sleeping helper in its group.
  busy: {
    mode: 0o755,
    text: `#!/bin/sh\ndir=$(dirname "$0")\nsleep 300 &\necho "$!" >> "$dir/server.pids"\n` +
      `exec sh -c 'while :; do :; done'\n`,
  },
  // Present but not executable: the launch fails.
  broken: { mode: 0o644, text: '#!/bin/sh\necho never runs\n' },
  // The demo server, whose web interface answers on the configured port.
  demo: { mode: 0o755, copy: DEMO_BINARY },
};

export function portIsFree(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port });
    socket.once('connect', () => { socket.destroy(); resolve(false); });
    socket.once('error', () => resolve(true));
  });
}

function isOurSleep(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8') === 'sleep\x00300\x00';
  } catch {
    return false;
  }
}

export class Manager {
  constructor(dir, options) {
    this.dir = dir;
    this.options = options;
    this.proc = null;
    this.output = '';
  }

  get configPath() { return path.join(this.dir, 'config.yaml'); }
  get openerLog() { return path.join(this.dir, 'xdg-open.log'); }

  // Pids of every stand-in launched so far, oldest first.
  serverPids() {
    try {
      return fs.readFileSync(path.join(this.dir, 'server.pids'), 'utf8').split('\n')
        .filter(Boolean).map(Number);
    } catch {
      return [];
    }
  }

  async start() {
    if (!(await portIsFree(9090))) throw new Error('port 9090 is already in use');
    const fakeBin = path.join(this.dir, 'fake-bin');
    const proc = spawn(path.join(this.dir, 'garrowin-gui'), [], {
      cwd: this.dir,
      env: { ...process.env, ...this.options.env, PATH: `${fakeBin}:${process.env.PATH}` },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    this.proc = proc;
    this.exited = new Promise((resolve) => proc.once('exit', (code, signal) => resolve({ code, signal })));
    let gone = false;
    this.exited.then(() => { gone = true; });
    proc.stdout.on('data', (d) => { this.output += d; });
    proc.stderr.on('data', (d) => { this.output += d; });
    await waitUntil(async () => {
      if (gone) throw new Error(`manager exited during start-up:\n${this.output}`);
      try {
        return (await fetch(`${MANAGER_URL}/api/status`)).ok;
      } catch {
        return false;
      }
    }, { timeout: 15000, what: 'the manager to answer on 127.0.0.1:9090' });
  }

  // Ends the manager process this harness started, and any stand-in that
  // outlived it.
  async stop() {
    const proc = this.proc;
    if (proc && proc.exitCode === null && proc.signalCode === null) {
      proc.kill('SIGTERM');
      const timer = setTimeout(() => proc.kill('SIGKILL'), 10000);
      await this.exited;
      clearTimeout(timer);
    }
    this.proc = null;
    for (const pid of this.serverPids()) {
      if (isOurSleep(pid)) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
      }
    }
  }

  // Kills the manager at once, as a crash or an operator's kill would.
  async kill() {
    if (!this.proc) return;
    this.proc.kill('SIGKILL');
    await this.exited;
    this.proc = null;
  }

  api(route, init) {
    return fetch(`${MANAGER_URL}${route}`, init);
  }

  async status() {
    return (await this.api('/api/status')).json();
  }

  async logs() {
    return (await (await this.api('/api/logs')).json()).logs;
  }

  // Puts `binary` in the manager's place as a package upgrade does: a new
  // file renamed over the old one, which the running manager keeps open.
  installBinary(binary) {
    const target = path.join(this.dir, 'garrowin-gui');
    fs.copyFileSync(binary, `${target}.new`);
    fs.chmodSync(`${target}.new`, 0o755);
    fs.renameSync(`${target}.new`, target);
  }

  async remove() {
    await this.stop();
    // A read-only directory made by a test must not stop the clean-up.
    fs.chmodSync(this.dir, 0o755);
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

// Lays out a private directory with a copy of the manager, the stand-in of
// the chosen kind (or none), the fake opener and an optional config.yaml,
// then starts the manager there, with `env` added to its environment.
export async function launchManager({ server = 'chatty', config, env = {} } = {}) {
  if (!fs.existsSync(MANAGER_BINARY)) {
    throw new Error(`manager binary not found at ${MANAGER_BINARY} (build it or set MANAGER_BINARY)`);
  }
  const dir = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'garrowin-e2e-')));
  fs.copyFileSync(MANAGER_BINARY, path.join(dir, 'garrowin-gui'));
  fs.chmodSync(path.join(dir, 'garrowin-gui'), 0o755);
  if (server !== 'none') {
    const standIn = SERVERS[server];
    if (!standIn) throw new Error(`unknown stand-in ${server}`);
    if (standIn.copy) fs.copyFileSync(standIn.copy, path.join(dir, 'garrowin'));
    else fs.writeFileSync(path.join(dir, 'garrowin'), standIn.text);
    fs.chmodSync(path.join(dir, 'garrowin'), standIn.mode);
  }
  const fakeBin = path.join(dir, 'fake-bin');
  fs.mkdirSync(fakeBin);
  fs.writeFileSync(path.join(fakeBin, 'xdg-open'),
    `#!/bin/sh\nprintf '%s\\n' "$@" >> '${path.join(dir, 'xdg-open.log')}'\n`);
  fs.chmodSync(path.join(fakeBin, 'xdg-open'), 0o755);
  if (config !== undefined) fs.writeFileSync(path.join(dir, 'config.yaml'), config);

  const manager = new Manager(dir, { server, env });
  try {
    await manager.start();
  } catch (err) {
    await manager.remove();
    throw err;
  }
  return manager;
}
