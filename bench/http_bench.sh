#!/usr/bin/env bash
# Whole-process HTTP figures: wrk against the manager's /api/status and
# /api/logs (a full ring of 100-byte lines), side by side with nginx serving
# static files of the same sizes, at 10 and 100 connections; and the
# manager's idle resident memory. Prints a Markdown table.
# Usage: bench/http_bench.sh [BUILD_DIR]   (needs wrk and nginx: scripts/setup.sh --bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
DURATION=${DURATION:-5s}
work=$(mktemp -d /tmp/garrowin-bench-XXXXXX)
manager_pid=""; nginx_pid=""
cleanup() {
  [[ -n "$manager_pid" ]] && kill "$manager_pid" 2>/dev/null && wait "$manager_pid" 2>/dev/null || true
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Port 9090 is shared with the end-to-end tests: take turns through their lock.
exec 9>/tmp/garrowin-port-9090.lock
flock 9

cp "$BUILD/src/garrowin-gui" "$work/"
# A protection server that fills the log with 1000 lines of 100 bytes.
cat > "$work/garrowin" <<'SH'
#!/bin/sh
i=0
while [ $i -lt 1000 ]; do
  printf '%0100d\n' $i
  i=$((i+1))
done
exec sleep 3600
SH
chmod +x "$work/garrowin"
mkdir -p "$work/bin"; printf '#!/bin/sh\n' > "$work/bin/xdg-open"; chmod +x "$work/bin/xdg-open"

(cd "$work" && PATH="$work/bin:/usr/bin:/bin" exec ./garrowin-gui >/dev/null 2>&1) &
manager_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:9090/api/status && break; sleep 0.05; done
sleep 1
idle_rss=$(awk '/VmRSS/ {print $2}' /proc/$manager_pid/status)

curl -s -X POST http://127.0.0.1:9090/api/start >/dev/null
for _ in $(seq 200); do
  n=$(curl -s http://127.0.0.1:9090/api/logs | grep -o '"\[' | wc -l)
  [[ "$n" -ge 1000 ]] && break; sleep 0.05
done
curl -s http://127.0.0.1:9090/api/status > "$work/status.json"
curl -s http://127.0.0.1:9090/api/logs > "$work/logs.json"
full_rss=$(awk '/VmRSS/ {print $2}' /proc/$manager_pid/status)

mkdir -p "$work/www"
cp "$work/status.json" "$work/www/status.json"; cp "$work/logs.json" "$work/www/logs.json"
cat > "$work/nginx.conf" <<NGINX
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:9191; root $work/www; }
}
NGINX
nginx -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:9191/status.json && break; sleep 0.05; done

rate() { wrk -t2 -c"$1" -d"$DURATION" "$2" | awk '/Requests\/sec/ {print $2}'; }
echo "| reply | size (bytes) | connections | manager (req/s) | nginx (req/s) | ratio |"
echo "|---|---|---|---|---|---|"
for pair in "status:/api/status:/status.json" "logs:/api/logs:/logs.json"; do
  IFS=: read -r name mpath npath <<<"$pair"
  size=$(stat -c %s "$work/www${npath}")
  for c in 10 100; do
    m=$(rate "$c" "http://127.0.0.1:9090$mpath")
    n=$(rate "$c" "http://127.0.0.1:9191$npath")
    ratio=$(awk -v m="$m" -v n="$n" 'BEGIN {printf "%.2f", m / n}')
    echo "| $name | $size | $c | $m | $n | $ratio |"
  done
done
echo
echo "Manager resident memory: idle ${idle_rss} KiB; with a full log of 100-byte lines ${full_rss} KiB."
curl -s -X POST http://127.0.0.1:9090/api/stop >/dev/null
sleep 0.5
