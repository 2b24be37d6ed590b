#!/usr/bin/env bash
# The idle cost of systemd's watchdog and notify paths: idle managers side
# by side for the same SECONDS (default 60), one with a notify socket and a
# 1 s watchdog (a ping every 0.5 s, the accept loop waking every 0.25 s), one
# without, and for scale one without that supervises the demo server; the
# CPU time each used (utime + stime, and the threads' time on a CPU) and the
# wake-ups of its threads (context switches), and the notices received.
# Run it in a network namespace of its own (ports 9391-9393, 8080, and the
# notify socket's abstract name).
# Usage: bench/watchdog_idle.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
SECONDS_RUN=${2:-60}
ninja -C "$BUILD" garrowin-gui garrowin >/dev/null
work=$(mktemp -d /tmp/garrowin-watchdog.XXXXXX)
pids=()
cleanup() {
  # The managers stop their servers on SIGTERM.
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

socket="@garrowin-bench-notify-$$"
# The notify socket's reader: counts what arrives until it is ended.
python3 - "$socket" "$work/notices" <<'PY' &
import signal, socket, sys
name, out = sys.argv[1], sys.argv[2]
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind("\0" + name[1:])
counts = {}
def done(*_):
    with open(out, "w") as f:
        for k, v in sorted(counts.items()):
            f.write(f"{k} {v}\n")
    sys.exit(0)
signal.signal(signal.SIGTERM, done)
while True:
    m = s.recv(4096).decode().split("=")[0]
    counts[m] = counts.get(m, 0) + 1
PY
reader=$!
pids+=("$reader")
sleep 0.5

# cpu PID: utime + stime in clock ticks; oncpu PID: the live threads' time on a CPU
# in ns (schedstat, finer than the ticks); switches PID: their context switches.
cpu() { awk '{print $14 + $15}' "/proc/$1/stat"; }
oncpu() { cat /proc/"$1"/task/*/schedstat | awk '{n += $1} END {printf "%d", n}'; }
switches() { cat /proc/"$1"/task/*/status | awk '/ctxt_switches/ {n += $2} END {print n}'; }

start_manager() {  # start_manager NAME PORT [env...]
  local dir="$work/$1" port=$2; shift 2
  mkdir -p "$dir"
  cp "$BUILD/src/garrowin-gui" "$dir/"
  env -u NOTIFY_SOCKET -u WATCHDOG_USEC -u WATCHDOG_PID "$@" \
    "$dir/garrowin-gui" --no-browser --port "$port" >"$dir/out" 2>&1 &
  started=$!
  pids+=("$started")
}
start_manager plain 9391
plain=$started
start_manager watched 9392 NOTIFY_SOCKET="$socket" WATCHDOG_USEC=1000000
watched=$started
mkdir -p "$work/serving"
cp "$BUILD/demo/garrowin" demo/config.yaml "$work/serving/"
start_manager serving 9393
serving=$started
for port in 9391 9392 9393; do
  for _ in $(seq 100); do
    (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break
    sleep 0.05
  done
done
curl -s -X POST http://127.0.0.1:9393/api/start >/dev/null
sleep 2  # past the starts

ticks=$(getconf CLK_TCK)
c0p=$(cpu "$plain"); c0w=$(cpu "$watched"); s0p=$(switches "$plain"); s0w=$(switches "$watched")
o0p=$(oncpu "$plain"); o0w=$(oncpu "$watched")
c0s=$(cpu "$serving"); s0s=$(switches "$serving"); o0s=$(oncpu "$serving")
sleep "$SECONDS_RUN"
c1p=$(cpu "$plain"); c1w=$(cpu "$watched"); s1p=$(switches "$plain"); s1w=$(switches "$watched")
o1p=$(oncpu "$plain"); o1w=$(oncpu "$watched")
c1s=$(cpu "$serving"); s1s=$(switches "$serving"); o1s=$(oncpu "$serving")
kill "$reader"; wait "$reader" 2>/dev/null || true

ms() { echo $(( ($1 - $2) * 1000 / ticks )); }
us() { echo $(( ($1 - $2) / 1000 )); }
echo "idle managers over ${SECONDS_RUN} s, side by side (utime+stime at ${ticks} ticks/s; on-CPU time of the threads):"
printf '  %-30s utime+stime %5s ms   on CPU %7s us   wake-ups %6s\n' "without a service manager" \
  "$(ms "$c1p" "$c0p")" "$(us "$o1p" "$o0p")" $((s1p - s0p))
printf '  %-30s utime+stime %5s ms   on CPU %7s us   wake-ups %6s\n' "notify socket, 1 s watchdog" \
  "$(ms "$c1w" "$c0w")" "$(us "$o1w" "$o0w")" $((s1w - s0w))
printf '  %-30s utime+stime %5s ms   on CPU %7s us   wake-ups %6s\n' "supervising the demo (scale)" \
  "$(ms "$c1s" "$c0s")" "$(us "$o1s" "$o0s")" $((s1s - s0s))
echo "  notices received: $(tr '\n' ' ' <"$work/notices")"
