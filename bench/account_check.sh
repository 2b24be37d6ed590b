#!/usr/bin/env bash
# What the account check costs: wrk against /api/status with a new
# connection for every request (Connection: close, where the check runs
# each time) and with keep-alive (where it runs once), for the manager built
# from the commit before the check and for the one in BUILD_DIR, in turn,
# three runs each. Prints a Markdown table.
# Usage: bench/account_check.sh [BUILD_DIR] [BASE_COMMIT]   (needs wrk: scripts/setup.sh --bench)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
# The commit before the one that brought the check in.
BASE=${2:-$(git rev-parse "$(git log --diff-filter=A --format=%H -- src/platform/peer.h | tail -1)^")}
DURATION=${DURATION:-5s}
RUNS=${RUNS:-3}
work=$(mktemp -d /tmp/garrowin-bench-XXXXXX)
manager_pid=""
cleanup() {
  [[ -n "$manager_pid" ]] && kill "$manager_pid" 2>/dev/null && wait "$manager_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

echo "building the manager of $(git rev-parse --short "$BASE") (before the check)..." >&2
mkdir -p "$work/base-src"
git archive "$BASE" | tar -x -C "$work/base-src"
cmake -S "$work/base-src" -B "$work/base-build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGARROWIN_TESTS=OFF -DGARROWIN_BENCH=OFF >/dev/null
cmake --build "$work/base-build" --target garrowin-gui >/dev/null

for v in before after; do
  mkdir -p "$work/$v/bin"
  printf '#!/bin/sh\n' > "$work/$v/bin/xdg-open"; chmod +x "$work/$v/bin/xdg-open"
done
cp "$work/base-build/src/garrowin-gui" "$work/before/"
cp "$BUILD/src/garrowin-gui" "$work/after/"

start() {
  (cd "$work/$1" && PATH="$work/$1/bin:/usr/bin:/bin" exec ./garrowin-gui >/dev/null 2>&1) &
  manager_pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:9090/api/status && return; sleep 0.05; done
  echo "the manager ($1) did not answer" >&2; exit 1
}
stop() { kill "$manager_pid"; wait "$manager_pid" 2>/dev/null || true; manager_pid=""; }
rate() { wrk -t2 -c10 -d"$DURATION" "$@" http://127.0.0.1:9090/api/status | awk '/Requests\/sec/ {print $2}'; }

declare -A close keep
for run in $(seq "$RUNS"); do
  for v in before after; do
    start "$v"
    close[$v]+="$(rate -H 'Connection: close') "
    keep[$v]+="$(rate) "
    stop
  done
done

mean() { awk '{s = 0; for (i = 1; i <= NF; i++) s += $i; printf "%.0f", s / NF}' <<<"$1"; }
echo "| connections | before the check (req/s, $RUNS runs) | with the check (req/s, $RUNS runs) | mean change |"
echo "|---|---|---|---|"
for kind in close keep; do
  declare -n runs=$kind
  b=$(mean "${runs[before]}"); a=$(mean "${runs[after]}")
  change=$(awk -v a="$a" -v b="$b" 'BEGIN {printf "%+.1f %%", (a - b) * 100 / b}')
  label=$([[ $kind == close ]] && echo "new for each request (Connection: close)" || echo "keep-alive, 10 connections")
  echo "| $label | ${runs[before]% } (mean $b) | ${runs[after]% } (mean $a) | $change |"
done
