#!/usr/bin/env bash
# Resident size of the manager: idle, with a full log of 4 KiB lines, and
# after that log has been fetched once through /api/logs. Runs the real
# binary on port 9090 (taking turns with the tests through their lock file).
# Usage: bench/supervision_memory.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
work=$(mktemp -d /tmp/garrowin-memory-XXXXXX)
manager_pid=""
cleanup() {
  [[ -n "$manager_pid" ]] && kill "$manager_pid" 2>/dev/null && wait "$manager_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec 9>"/tmp/garrowin-port-9090.$(stat -L -c %i /proc/self/ns/net).lock"
flock 9

cp "$BUILD/src/garrowin-gui" "$work/"
# A protection server that writes 1100 lines of 4096 bytes, then waits.
cat > "$work/garrowin" <<'SH'
#!/bin/sh
trap 'exit 0' INT TERM
line=$(head -c 4090 /dev/zero | tr '\0' x)
i=1000
while [ $i -lt 2100 ]; do
  echo "$i $line"
  i=$((i+1))
done
: > "$0.done"
while :; do sleep 1; done
SH
chmod +x "$work/garrowin"
mkdir -p "$work/bin"; printf '#!/bin/sh\n' > "$work/bin/xdg-open"; chmod +x "$work/bin/xdg-open"

(cd "$work" && PATH="$work/bin:/usr/bin:/bin" exec ./garrowin-gui >/dev/null 2>&1) &
manager_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:9090/api/status && break; sleep 0.05; done
sleep 1
rss() { awk '/VmRSS/ {print $2}' "/proc/$manager_pid/status"; }
idle=$(rss)

curl -s -X POST http://127.0.0.1:9090/api/start >/dev/null
# The child marks its last write with a file, so no log reply has been
# rendered yet when the size is read; the second lets the readers finish.
for _ in $(seq 200); do [[ -e "$work/garrowin.done" ]] && break; sleep 0.05; done
sleep 1
full=$(rss)
lines=$(curl -s http://127.0.0.1:9090/api/logs | grep -o '"\[[0-9:]*\] [0-9]* x' | wc -l)
fetched=$(rss)
curl -s -X POST http://127.0.0.1:9090/api/stop >/dev/null
for _ in $(seq 100); do curl -s http://127.0.0.1:9090/api/status | grep -q '"stopped"' && break; sleep 0.05; done

echo "| Manager state | Resident size |"
echo "|---|---|"
echo "| idle | $((idle / 1024)).$(((idle % 1024) * 10 / 1024)) MB |"
echo "| full log ($lines lines of 4 KiB) | $((full / 1024)).$(((full % 1024) * 10 / 1024)) MB |"
echo "| full log, after one /api/logs | $((fetched / 1024)).$(((fetched % 1024) * 10 / 1024)) MB |"
