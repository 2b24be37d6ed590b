#!/usr/bin/env bash
# What a full log reply (GET /api/logs, 1000 lines of 100 bytes) costs the
# client and how often it wakes the server, for one or more builds side by
# side with nginx serving the same bytes as a static file: per row the rate,
# the server's sleeps per request (voluntary context switches of all its
# threads) and its CPU time per request, both counted over the middle 2 s of
# a 4 s run, and wrk's CPU time per request (user and system, from the
# shell's `times`). wrk is the bottleneck of these runs, so its CPU per
# request is what sets a rate.
# Runs in a network namespace of its own (root: `unshare -n`), so it needs
# no free port and leaves none taken.
# Usage: bench/http_cost.sh BUILD_DIR [BUILD_DIR ...]
#   REPEAT=N rounds (default 3), CONNS="10 40 100" (the default)
#   (needs wrk and nginx: scripts/setup.sh --bench)
set -euo pipefail
cd "$(dirname "$0")/.."
(($# >= 1)) || { echo "usage: $0 BUILD_DIR [BUILD_DIR ...]" >&2; exit 2; }
if [[ -z "${GARROWIN_COST_NETNS:-}" ]]; then
  builds=()
  for b in "$@"; do builds+=("$(cd "$b" && pwd)"); done
  exec env GARROWIN_COST_NETNS=1 unshare -n "$0" "${builds[@]}"
fi
ip link set lo up
REPEAT=${REPEAT:-3}
CONNS=${CONNS:-10 40 100}
work=$(mktemp -d /tmp/garrowin-cost-XXXXXX)
pids=() nginx_pid=""
cleanup() {
  for p in "${pids[@]}" $nginx_pid; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

. bench/http_common.sh
prepare_managers "$work"

# One manager per build, on ports 9300, 9301, ...; each with a full log.
servers=() names=() urls=()
port=9300
for b in "$@"; do
  start_manager "$work" "$b" "$port"
  pids+=("$started"); servers+=("$started"); names+=("$b"); urls+=("http://127.0.0.1:$port/api/logs")
  fill_log "$port"
  port=$((port + 1))
done

mkdir -p "$work/www"
curl -s http://127.0.0.1:9300/api/logs > "$work/www/logs.json"
start_nginx "$work" 9391 logs.json
servers+=("nginx"); names+=("nginx"); urls+=("http://127.0.0.1:9391/logs.json")

# Voluntary context switches of every thread of the given processes.
sleeps() {
  local total=0 v
  for pid in "$@"; do
    for s in /proc/"$pid"/task/*/status; do
      v=$(awk '/^voluntary_ctxt_switches/ {print $2}' "$s" 2>/dev/null || true)
      total=$((total + ${v:-0}))
    done
  done
  echo "$total"
}

# CPU time of the given processes, every thread's, in clock ticks.
ticks() {
  local total=0 t
  for pid in "$@"; do
    t=$(awk '{print $14 + $15}' /proc/"$pid"/stat 2>/dev/null || true)
    total=$((total + ${t:-0}))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)

echo "| round | connections | server | req/s | server sleeps per request | server CPU per request (µs) | wrk CPU per request (µs) |"
echo "|---|---|---|---|---|---|---|"
for round in $(seq "$REPEAT"); do
  for c in $CONNS; do
    # Every other round in the opposite order, so that none always runs
    # right after another.
    order=("${!urls[@]}")
    if ((round % 2 == 0)); then order=(); for ((k = ${#urls[@]} - 1; k >= 0; k--)); do order+=("$k"); done; fi
    for i in "${order[@]}"; do
      if [[ "${servers[$i]}" == nginx ]]; then watched=$(pgrep -P "$nginx_pid" | tr '\n' ' '); else watched=${servers[$i]}; fi
      # The subshell's `times` gives its children's CPU time: wrk's.
      ( wrk -t2 -c"$c" -d4s "${urls[$i]}" > "$work/wrk.out"; times > "$work/times" ) &
      w=$!
      sleep 1; a=$(sleeps $watched); ta=$(ticks $watched); sleep 2; b=$(sleeps $watched); tb=$(ticks $watched)
      wait "$w"
      if grep -q "Non-2xx" "$work/wrk.out"; then echo "http_cost: ${urls[$i]} answered other than 200" >&2; exit 1; fi
      rate=$(awk '/Requests\/sec/ {print $2}' "$work/wrk.out")
      reqs=$(awk '/requests in/ {print $1}' "$work/wrk.out")
      cpu=$(awk 'NR == 2 {
          split($1, u, /[ms]/); split($2, s, /[ms]/)
          print (u[1] * 60 + u[2]) + (s[1] * 60 + s[2])
        }' "$work/times")
      awk -v r="$round" -v c="$c" -v n="${names[$i]}" -v rate="$rate" -v d="$((b - a))" -v cpu="$cpu" -v reqs="$reqs" \
        -v st="$((tb - ta))" -v hz="$hz" \
        'BEGIN { printf "| %s | %s | %s | %.0f | %.2f | %.1f | %.1f |\n", r, c, n, rate, d / 2 / rate, st / hz * 1e6 / 2 / rate, cpu * 1e6 / reqs }'
    done
  done
done
for p in $(seq 9300 $((port - 1))); do curl -s -X POST "http://127.0.0.1:$p/api/stop" >/dev/null; done
sleep 0.5
