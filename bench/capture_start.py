#!/usr/bin/env python3
"""The capture and the start, measured from outside the manager, beside
`cat > /dev/null` and a raw spawn from this client (see capture_start.sh).

The child (stamp_child.c) stamps its start and the moment the pipe had
drained, so each figure is the child's own CLOCK_REALTIME against this
client's:
  capture: child start to the last byte consumed by the reader; the reader's
           CPU (cat's from its rusage; the manager's from its threads'
           schedstat, the whole process and its busiest thread);
  start:   the client's time of sending POST /api/start to the child's
           first instruction in main; for the raw spawn, the time before
           posix_spawn to the same. On a new connection also from the time
           before the client connects (its own connect, the handshake and
           the manager's accept then count too).
Usage: capture_start.py CHILD REPS START_ROUNDS NAME=GUI...
START_ONLY=1 in the environment leaves the capture out.
"""
import fcntl
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

RT = time.CLOCK_REALTIME
CASES = [] if os.environ.get("START_ONLY") == "1" else [(100, 2_000_000), (4000, 200_000)]
WIDE_PIPE = 1 << 20  # the size the manager gives its output pipes
WIDE = "cat, 1 MiB pipe"


def now_ns():
    return time.clock_gettime_ns(RT)


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def http(port, method, target):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"{method} {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Length: 0\r\n"
              "Connection: close\r\n\r\n".encode())
    data = b""
    while chunk := s.recv(65536):
        data += chunk
    s.close()
    return data.decode(errors="replace")


def read_stamps(path, count):
    """Waits until `path` holds `count` lines; returns the last one's times."""
    limit = time.monotonic() + 60
    while time.monotonic() < limit:
        try:
            with open(path) as f:
                lines = f.read().splitlines()
            if len(lines) >= count:
                return [int(x) for x in lines[count - 1].split()]
        except FileNotFoundError:
            pass
        time.sleep(0.001)
    raise RuntimeError(f"no stamp in {path}")


def cpu_ns(pid):
    """Per thread: the CPU time so far (schedstat's first field, in ns)."""
    out = {}
    base = f"/proc/{pid}/task"
    for tid in os.listdir(base):
        try:
            with open(f"{base}/{tid}/schedstat") as f:
                out[tid] = int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return out


def child_env(out, lines=0, size=100):
    env = dict(os.environ)
    env.update(STAMP_OUT=out, STAMP_LINES=str(lines), STAMP_SIZE=str(size))
    return env


class Manager:
    """The real manager in a directory of its own, the child as its server."""

    def __init__(self, gui, child, lines=0, size=100, args=(), fifo=False):
        self.dir = tempfile.mkdtemp(prefix="garrowin-capture-")
        shutil.copy(gui, self.dir + "/garrowin-gui")
        shutil.copy(child, self.dir + "/garrowin")
        with open(self.dir + "/config.yaml", "w") as f:
            f.write("".join(f"option_{i}: value\n" for i in range(40)))
        self.out = self.dir + "/stamps"
        # With fifo, the stamps come through a FIFO the client sleeps on, as
        # the raw spawn's client sleeps in waitpid; held open read-write, so
        # that neither end ever waits for the other to open it.
        self.fifo = None
        self.pending = b""
        if fifo:
            os.mkfifo(self.out, 0o600)
            self.fifo = os.open(self.out, os.O_RDWR)
        self.count = 0
        self.conn = None
        self.port = free_port()
        self.proc = subprocess.Popen([self.dir + "/garrowin-gui", "--port", str(self.port), "--no-browser", *args],
                                     cwd=self.dir, env=child_env(self.out, lines, size),
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        limit = time.monotonic() + 10
        while True:
            try:
                if " 200 " in http(self.port, "GET", "/api/status").split("\r\n")[0]:
                    break
            except OSError:
                pass
            if time.monotonic() > limit:
                raise RuntimeError("manager did not answer")
            time.sleep(0.01)

    def status(self):
        body = http(self.port, "GET", "/api/status")
        return body[body.find('"status":"') + 10:].split('"')[0]

    def post_start_kept(self, stamp_first=False):
        """POST /api/start on a connection kept open from one start to the
        next, as a page's requests go; returns when the whole reply is in
        (with stamp_first, the child's stamps read before it, in
        self.stamps_first)."""
        if self.conn is None:
            self.conn = socket.create_connection(("127.0.0.1", self.port))
            self.conn.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sent = now_ns()
        self.conn.sendall(f"POST /api/start HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\n"
                          "Content-Length: 0\r\n\r\n".encode())
        self.stamps_first = self.next_stamp() if stamp_first else None
        data = b""
        while b"\r\n\r\n" not in data:
            data += self.conn.recv(65536)
        self.replied = now_ns()
        head, body = data.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n"):
            if line.lower().startswith(b"content-length:"):
                length = int(line.split(b":")[1])
        while len(body) < length:
            body += self.conn.recv(65536)

    def next_stamp(self):
        """The next line of stamps from the FIFO, waiting for it."""
        while b"\n" not in self.pending:
            self.pending += os.read(self.fifo, 4096)
        line, self.pending = self.pending.split(b"\n", 1)
        return [int(x) for x in line.split()]

    def run_child(self, kept=False, stamp_first=False):
        """POST /api/start; returns (time before connecting, or before sending
        on the kept connection, the child's stamps, CPU per thread before and
        after); self.sent is the time of sending. With stamp_first (a FIFO
        manager) the client sleeps until the child has stamped and reads
        the reply after that."""
        before = cpu_ns(self.proc.pid)
        t0 = now_ns()
        stamps = None
        if kept:
            self.post_start_kept(stamp_first)
            stamps = self.stamps_first
        else:
            s = socket.create_connection(("127.0.0.1", self.port))
            self.sent = now_ns()
            s.sendall(f"POST /api/start HTTP/1.1\r\nHost: 127.0.0.1:{self.port}\r\nContent-Length: 0\r\n"
                      "Connection: close\r\n\r\n".encode())
            if stamp_first:
                stamps = self.next_stamp()
            replied = 0
            while s.recv(65536):
                replied = replied or now_ns()
            s.close()
            self.replied = replied
        self.count += 1
        if stamps is None:
            stamps = self.next_stamp() if self.fifo is not None else read_stamps(self.out, self.count)
        after = cpu_ns(self.proc.pid)
        # The child exits once it has stamped; the next start waits for "stopped".
        limit = time.monotonic() + 10
        while self.status() != "stopped" and time.monotonic() < limit:
            time.sleep(0.002)
        return t0, stamps, before, after

    def close(self):
        if self.conn is not None:
            self.conn.close()
        if self.fifo is not None:
            os.close(self.fifo)
        self.proc.terminate()
        self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def capture_cat(child, size, lines, tmp, pipe_bytes=0):
    out = f"{tmp}/cat-stamps"
    if os.path.exists(out):
        os.remove(out)
    r, w = os.pipe()
    if pipe_bytes:
        fcntl.fcntl(r, fcntl.F_SETPIPE_SZ, pipe_bytes)
    null = os.open("/dev/null", os.O_WRONLY)
    cat = subprocess.Popen(["cat"], stdin=r, stdout=null)
    kid = subprocess.Popen([child], stdout=w, env=child_env(out, lines, size))
    os.close(r)
    os.close(w)
    os.close(null)
    kid.wait()
    _, _, usage = os.wait4(cat.pid, 0)
    cat.returncode = 0
    start, _, drained = read_stamps(out, 1)
    return (drained - start) / 1e9, usage.ru_utime + usage.ru_stime


def capture_manager(mgr):
    _, (start, _, drained), before, after = mgr.run_child()
    deltas = [after[t] - before.get(t, 0) for t in after]
    return (drained - start) / 1e9, sum(deltas) / 1e9, max(deltas) / 1e9


def start_raw(child, tmp, rounds):
    out = f"{tmp}/raw-stamps"
    if os.path.exists(out):
        os.remove(out)
    env = child_env(out)
    times = []
    for i in range(rounds):
        t0 = now_ns()
        pid = os.posix_spawn(child, [child], env)
        os.waitpid(pid, 0)
        times.append((read_stamps(out, i + 1)[0] - t0) / 1e6)
    return statistics.median(times)


def start_manager(mgr, rounds, kept):
    """Medians, in rounds where the client sleeps until the child has
    stamped (as the raw spawn's does in waitpid), of the request's sending
    and of the time before the connect to the child's start; and, in as
    many rounds between them where it reads the reply as it comes, of the
    sending to the child's start and to the reply."""
    times, connected, busy, replies = [], [], [], []
    for _ in range(rounds):
        t0, stamps, _, _ = mgr.run_child(kept, stamp_first=True)
        times.append((stamps[0] - mgr.sent) / 1e6)
        connected.append((stamps[0] - t0) / 1e6)
        _, stamps, _, _ = mgr.run_child(kept)
        busy.append((stamps[0] - mgr.sent) / 1e6)
        replies.append((mgr.replied - mgr.sent) / 1e6)
    return (statistics.median(times), statistics.median(connected), statistics.median(busy),
            statistics.median(replies))


def main():
    child, reps, start_rounds = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
    guis = [a.split("=", 1) for a in sys.argv[4:]]
    tmp = tempfile.mkdtemp(prefix="garrowin-capture-")
    results = {}  # (row, column) -> [figures]

    def add(row, col, value):
        results.setdefault((row, col), []).append(value)

    for rep in range(reps):
        load = os.getloadavg()[0]
        add("load", "-", load)
        for size, lines in CASES:
            secs, cpu = capture_cat(child, size, lines, tmp)
            add(f"{lines} lines of {size} B", "cat", secs)
            add(f"reader CPU, {size} B", "cat", cpu)
            secs, cpu = capture_cat(child, size, lines, tmp, WIDE_PIPE)
            add(f"{lines} lines of {size} B", WIDE, secs)
            add(f"reader CPU, {size} B", WIDE, cpu)
        raw = start_raw(child, tmp, start_rounds)
        add("start, new connection", "raw", raw)
        add("start, kept connection", "raw", raw)
        add("start, new connection, from before the connect", "raw", raw)
        add("start, new connection, the client reading its reply meanwhile", "raw", raw)
        add("start, kept connection, the client reading its reply meanwhile", "raw", raw)
        for name, gui in guis:
            for size, lines in CASES:
                mgr = Manager(gui, child, lines, size)
                try:
                    secs, cpu, busiest = capture_manager(mgr)
                finally:
                    mgr.close()
                add(f"{lines} lines of {size} B", name, secs)
                add(f"reader CPU, {size} B", name, cpu)
                add(f"busiest thread CPU, {size} B", name, busiest)
            mgr = Manager(gui, child, fifo=True)
            try:
                for kept, label in ((False, "start, new connection"), (True, "start, kept connection")):
                    started, connected, busy, replied = start_manager(mgr, start_rounds, kept)
                    add(label, name, started)
                    if not kept:
                        add(f"{label}, from before the connect", name, connected)
                    add(f"{label}, the client reading its reply meanwhile", name, busy)
                    add(f"{label}: the reply", name, replied)
            finally:
                mgr.close()
        print(f"repetition {rep + 1} done (load {load:.1f})", file=sys.stderr)

    cols = ["cat", WIDE] + [n for n, _ in guis]
    rows = []
    for (row, _col) in results:
        if row not in rows and row != "load":
            rows.append(row)
    loads = results[("load", "-")]
    print(f"load (1-minute average) at each repetition: {', '.join(f'{x:.1f}' for x in loads)}")
    print("| measure | cat / raw spawn | " + " | ".join(cols[1:]) + " |")
    print("|---|" + "---|" * len(cols))
    for row in rows:
        base = results.get((row, "cat")) or results.get((row, "raw"))
        cells = []
        ref = statistics.median(base) if base else None
        for c in cols:
            v = results.get((row, c)) or (results.get((row, "raw")) if c == "cat" else None)
            if not v:
                cells.append("")
                continue
            m = statistics.median(v)
            unit = "ms" if row.startswith("start") else "s"
            text = f"{m:.2f} ms" if unit == "ms" else f"{m:.3f} s"
            if c != "cat" and ref:
                if "lines of" in row:
                    text += f" ({ref / m:.2f}x)"
                else:
                    text += f" ({m / ref:.2f}x)"
            runs = ", ".join(f"{x:.2f}" if unit == "ms" else f"{x:.3f}" for x in v)
            cells.append(f"{text} [{runs}]")
        print(f"| {row} | " + " | ".join(cells) + " |")
    shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
