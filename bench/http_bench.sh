#!/usr/bin/env bash
# Whole-process HTTP figures: wrk against the manager's /api/status and
# /api/logs (a full ring of 100-byte lines), side by side with nginx serving
# static files of the same sizes, at 10 and 100 connections; and the
# manager's idle resident memory. Prints a Markdown table.
# With a second build (BEFORE_DIR), its manager runs beside the first (on
# port 9192, with the same log) and each row measures both and nginx back to
# back. REPEAT=N measures every row N times, interleaved, with the load
# average at its start, and ends with each row's medians. REPLIES="logs"
# measures only the log reply (the default is "status logs"). CLOSE=1 asks
# for "Connection: close", so that every request is a new connection.
# Usage: bench/http_bench.sh [BUILD_DIR [BEFORE_DIR]]   (needs wrk and nginx: scripts/setup.sh --bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
BEFORE=${2:-}
DURATION=${DURATION:-5s}
REPEAT=${REPEAT:-1}
work=$(mktemp -d /tmp/garrowin-bench-XXXXXX)
manager_pid=""; before_pid=""; nginx_pid=""
cleanup() {
  [[ -n "$manager_pid" ]] && kill "$manager_pid" 2>/dev/null && wait "$manager_pid" 2>/dev/null || true
  [[ -n "$before_pid" ]] && kill "$before_pid" 2>/dev/null && wait "$before_pid" 2>/dev/null || true
  [[ -n "$nginx_pid" ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Port 9090 is shared with the end-to-end tests: take turns through their lock.
exec 9>"/tmp/garrowin-port-9090.$(stat -L -c %i /proc/self/ns/net).lock"
flock 9

. bench/http_common.sh
prepare_managers "$work"

start_manager "$work" "$BUILD" 9090
manager_pid=$started
sleep 1
idle_rss=$(awk '/VmRSS/ {print $2}' /proc/$manager_pid/status)
fill_log 9090
curl -s http://127.0.0.1:9090/api/status > "$work/status.json"
curl -s http://127.0.0.1:9090/api/logs > "$work/logs.json"
full_rss=$(awk '/VmRSS/ {print $2}' /proc/$manager_pid/status)
if [[ -n "$BEFORE" ]]; then
  start_manager "$work" "$BEFORE" 9192
  before_pid=$started
  fill_log 9192
fi

mkdir -p "$work/www"
cp "$work/status.json" "$work/www/status.json"; cp "$work/logs.json" "$work/www/logs.json"
start_nginx "$work" 9191 status.json logs.json

# A rate counts only replies of 200: any other reply fails the run.
wrk_options=()
if [[ "${CLOSE:-}" == 1 ]]; then wrk_options=(-H "Connection: close"); fi
rate() {
  local out
  out=$(wrk -t2 -c"$1" -d"$DURATION" "${wrk_options[@]}" "$2")
  if grep -q "Non-2xx" <<<"$out"; then echo "http_bench: $2 answered other than 200" >&2; exit 1; fi
  awk '/Requests\/sec/ {print $2}' <<<"$out"
}
ratio() { awk -v m="$1" -v n="$2" 'BEGIN {printf "%.2f", m / n}'; }
if [[ -n "$BEFORE" ]]; then
  echo "| reply | size (bytes) | connections | load | before (req/s) | after (req/s) | nginx (req/s) | before/nginx | after/nginx |"
  echo "|---|---|---|---|---|---|---|---|---|"
else
  echo "| reply | size (bytes) | connections | manager (req/s) | nginx (req/s) | ratio |"
  echo "|---|---|---|---|---|---|"
fi
# Each round measures the servers of a row in turn, in the opposite order
# every other round, so that none always runs right after another; every
# row's rates also go to $work/rows for the medians below.
touch "$work/rows"
for round in $(seq "$REPEAT"); do
  for pair in "status:/api/status:/status.json" "logs:/api/logs:/logs.json"; do
    IFS=: read -r name mpath npath <<<"$pair"
    [[ " ${REPLIES:-status logs} " == *" $name "* ]] || continue
    size=$(stat -c %s "$work/www${npath}")
    for c in 10 100; do
      load=$(cut -d' ' -f1 /proc/loadavg)
      b="" m="" n=""
      if ((round % 2)); then
        [[ -n "$BEFORE" ]] && b=$(rate "$c" "http://127.0.0.1:9192$mpath")
        m=$(rate "$c" "http://127.0.0.1:9090$mpath")
        n=$(rate "$c" "http://127.0.0.1:9191$npath")
      else
        n=$(rate "$c" "http://127.0.0.1:9191$npath")
        m=$(rate "$c" "http://127.0.0.1:9090$mpath")
        [[ -n "$BEFORE" ]] && b=$(rate "$c" "http://127.0.0.1:9192$mpath")
      fi
      echo "$name $size $c ${b:-0} $m $n" >> "$work/rows"
      if [[ -n "$BEFORE" ]]; then
        echo "| $name | $size | $c | $load | $b | $m | $n | $(ratio "$b" "$n") | $(ratio "$m" "$n") |"
      else
        echo "| $name | $size | $c | $m | $n | $(ratio "$m" "$n") |"
      fi
    done
  done
done
if ((REPEAT > 1)); then
  # The median of each server's rates, and the median of the rounds' ratios.
  echo
  echo "Medians of $REPEAT rounds:"
  echo
  echo "| reply | size (bytes) | connections | before (req/s) | after (req/s) | nginx (req/s) | before/nginx | after/nginx |"
  echo "|---|---|---|---|---|---|---|---|"
  sort -k1,1 -k3,3n -s "$work/rows" | awk '
    function median(list, k,   n, i, j, t, a) {
      n = split(list, a, " ")
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j-1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j-1]; a[j-1] = t }
      return n % 2 ? a[(n+1)/2] : (a[n/2] + a[n/2+1]) / 2
    }
    function flush() {
      if (key == "") return
      printf "| %s | %s | %s | %s | %.2f | %.2f | %s | %s |\n", nm, sz, cc, bl == "" ? "" : sprintf("%.2f", median(bl)),
        median(ml), median(nl), bl == "" ? "" : sprintf("%.2f", median(br)), sprintf("%.2f", median(mr))
    }
    {
      k = $1 " " $3
      if (k != key) { flush(); key = k; nm = $1; sz = $2; cc = $3; bl = ""; ml = ""; nl = ""; br = ""; mr = "" }
      if ($4 > 0) { bl = bl " " $4; br = br " " $4 / $6 }
      ml = ml " " $5; nl = nl " " $6; mr = mr " " $5 / $6
    }
    END { flush() }'
fi
echo
echo "Manager resident memory: idle ${idle_rss} KiB; with a full log of 100-byte lines ${full_rss} KiB."
curl -s -X POST http://127.0.0.1:9090/api/stop >/dev/null
[[ -n "$BEFORE" ]] && curl -s -X POST http://127.0.0.1:9192/api/stop >/dev/null
sleep 0.5
