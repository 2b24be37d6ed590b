#!/usr/bin/env python3
"""The switch in place, measured from outside (see swap.sh).

A manager runs from a directory of its own with the demo server and a
notify socket of this script's (NOTIFY_SOCKET, an abstract name). Each round
puts the other of two builds (MANAGER and NEXT, two versions) in the
manager's place as an upgrade does (a new file renamed over the old one),
then times, from the moment before POST /api/manager/reload is sent:
  ready:   until READY=1 comes on the notify socket (after RELOADING=1);
  waits:   every connection to 9090 made meanwhile by a prober that
           connects, asks GET /api/status and reads the whole reply, one
           after the other without pause: the longest of these, beside the
           longest of the same prober while no swap runs.
The manager's and the demo's PIDs are checked to stay the same throughout.
Usage: swap.py MANAGER NEXT DEMO ROUNDS
"""
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PORT = 9090


def http(method, path, timeout=10.0):
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
        s.sendall(f"{method} {path} HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\nContent-Length: 0\r\n"
                  "Connection: close\r\n\r\n".encode())
        data = b""
        while chunk := s.recv(65536):
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    fields = head.split()
    if len(fields) < 2 or not fields[1].isdigit():
        raise ConnectionError(f"no HTTP reply: {data[:80]!r}")
    return int(fields[1]), body.decode()


class Prober(threading.Thread):
    """Connections to 9090 one after the other; each one's time, stamped."""

    def __init__(self):
        super().__init__(daemon=True)
        self.samples = []  # (start, seconds, error or None)
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            t0 = time.monotonic()
            try:
                code = http("GET", "/api/status")[0]
                error = None if code == 200 else f"HTTP {code}"
            except OSError as e:  # ConnectionError for a reply that never came
                error = str(e)
            self.samples.append((t0, time.monotonic() - t0, error))

    def longest(self, start, end):
        inside = [s for s in self.samples if start <= s[0] <= end]
        return max((s[1] for s in inside), default=0.0), [s[2] for s in inside if s[2]], len(inside)


def main():
    manager, nxt, demo, rounds = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    work = tempfile.mkdtemp(prefix="garrowin-swap-bench-")
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    name = f"garrowin-swap-bench-{os.getpid()}"
    notify.bind("\0" + name)
    proc = None
    try:
        target = os.path.join(work, "garrowin-gui")
        shutil.copy(manager, target)
        shutil.copy(demo, os.path.join(work, "garrowin"))
        with open(os.path.join(work, "config.yaml"), "w") as f:
            f.write("server:\n  port: 8080\n")
        env = dict(os.environ, NOTIFY_SOCKET="@" + name)
        proc = subprocess.Popen([target, "--no-browser", "--start-server"], cwd=work, env=env,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

        def notice(deadline):
            notify.settimeout(max(0.001, deadline - time.monotonic()))
            return notify.recv(4096).decode()

        def until(word, limit=30.0):
            deadline = time.monotonic() + limit
            while True:
                text = notice(deadline)
                if word in text.split("\n"):
                    return text, time.monotonic()

        until("READY=1")
        deadline = time.monotonic() + 30
        while '"status":"running"' not in http("GET", "/api/status")[1]:
            if time.monotonic() > deadline:
                sys.exit("swap.py: the demo did not start")
            time.sleep(0.05)
        demo_pid = http("GET", "/api/status")[1].split('"pid":')[1].split(",")[0].strip().rstrip("}")

        prober = Prober()
        prober.start()
        time.sleep(2)  # a baseline of the prober alone
        idle_end = time.monotonic()
        ready, waits, failed, probes = [], [], [], 0
        for i in range(rounds):
            binary = nxt if i % 2 == 0 else manager
            shutil.copy(binary, target + ".new")
            os.chmod(target + ".new", 0o755)
            os.rename(target + ".new", target)
            t0 = time.monotonic()
            code, body = http("POST", "/api/manager/reload")
            if code != 202:
                sys.exit(f"swap.py: the reload was answered {code}: {body}")
            until("RELOADING=1")
            _, t1 = until("READY=1")
            ready.append(t1 - t0)
            # The prober's connection under way at READY=1 counts too.
            time.sleep(0.05)
            longest, bad, n = prober.longest(t0, t1)
            waits.append(longest)
            failed += bad
            probes += n
            if proc.poll() is not None:
                sys.exit("swap.py: the manager ended")
            status = http("GET", "/api/status")[1]
            if f'"pid":{demo_pid}' not in status:
                sys.exit(f"swap.py: the demo's PID changed: {status}")
            time.sleep(0.2)
        prober.stop.set()
        prober.join()
        idle_longest, _, idle_n = prober.longest(0, idle_end)

        ms = lambda v: f"{v * 1000:.1f}"
        print(f"| the swap, {rounds} rounds | median | max |")
        print("|---|---|---|")
        print(f"| request to READY=1 (ms) | {ms(statistics.median(ready))} | {ms(max(ready))} |")
        print(f"| longest connection to 9090 during it (ms) | {ms(statistics.median(waits))} | {ms(max(waits))} |")
        print(f"prober: {probes} connections during the swaps, {len(failed)} failed {sorted(set(failed))}; without a swap "
              f"{idle_n} connections, the longest {ms(idle_longest)} ms")
        print("rounds (ms): ready " + " ".join(ms(v) for v in ready) +
              "; longest wait " + " ".join(ms(v) for v in waits))
        print(f"manager PID {proc.pid} and demo PID {demo_pid} unchanged")
    finally:
        if proc is not None and proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=20)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
