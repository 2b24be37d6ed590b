#!/usr/bin/env bash
# Resident size of the manager while a protection server floods its log at
# full speed and 5 stream clients follow /api/logs/stream, one of them
# reading slowly (4 KiB receive buffer, 4 KiB every 100 ms). Sampled once a
# second; one run per line size. Runs the real binary on port 9090 (taking
# turns with the tests through their lock file); the child and the clients
# are bench/stream_bench in its other parts.
# Usage: bench/stream_memory.sh [BUILD_DIR] [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
SECONDS_PER_RUN=${2:-30}
bench_bin=$(realpath "$BUILD/bench/stream_bench")
work=$(mktemp -d /tmp/garrowin-stream-XXXXXX)
manager_pid=""
client_pids=()
stop_all() {
  for pid in "${client_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${client_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  client_pids=()
  [[ -n "$manager_pid" ]] && kill "$manager_pid" 2>/dev/null && wait "$manager_pid" 2>/dev/null || true
  manager_pid=""
}
cleanup() { stop_all; rm -rf "$work"; }
trap cleanup EXIT

exec 9>"/tmp/garrowin-port-9090.$(stat -L -c %i /proc/self/ns/net).lock"
flock 9

cp "$BUILD/src/garrowin-gui" "$work/"
ln -s "$bench_bin" "$work/garrowin"
mkdir -p "$work/bin"; printf '#!/bin/sh\n' > "$work/bin/xdg-open"; chmod +x "$work/bin/xdg-open"

rss() { awk '/VmRSS/ {print $2}' "/proc/$manager_pid/status"; }
mb() { echo "$(($1 / 1024)).$(((($1 % 1024) * 10) / 1024))"; }
api() { curl -s -X POST "http://127.0.0.1:9090/api/$1" >/dev/null; }

run() {
  local size=$1
  echo "flood $size" > "$work/config.yaml"
  (cd "$work" && PATH="$work/bin:/usr/bin:/bin" exec ./garrowin-gui >/dev/null 2>&1) &
  manager_pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null http://127.0.0.1:9090/api/status && break; sleep 0.05; done
  sleep 1
  local idle; idle=$(rss)
  api start
  sleep 2
  local flooding; flooding=$(rss)
  # The clients outlast the sampling, so that every sample has all five.
  for kind in fast fast fast fast slow; do
    "$bench_bin" --read-stream 9090 "$kind" $((SECONDS_PER_RUN + 2)) > "$work/client-$kind-${#client_pids[@]}" &
    client_pids+=($!)
  done
  local samples=() s
  for _ in $(seq "$SECONDS_PER_RUN"); do
    sleep 1
    samples+=("$(rss)")
  done
  for pid in "${client_pids[@]}"; do wait "$pid" || true; done
  client_pids=()
  api stop
  stop_all

  # The first 5 s are warm-up: the streams' buffers and threads come into use.
  local settled=("${samples[@]:5}") min max
  min=$(printf '%s\n' "${settled[@]}" | sort -n | head -1)
  max=$(printf '%s\n' "${settled[@]}" | sort -n | tail -1)
  echo
  echo "### Lines of $size bytes"
  echo
  echo "idle $(mb "$idle") MB, flooding without streams $(mb "$flooding") MB;" \
       "with 5 streams, seconds 6-$SECONDS_PER_RUN: min $(mb "$min") MB, max $(mb "$max") MB"
  echo
  printf 'samples (MB, one a second):'
  for s in "${samples[@]}"; do printf ' %s' "$(mb "$s")"; done
  echo
  echo
  echo "| Client | MB read | Lines | Truncated events | Lines skipped | Last id |"
  echo "|---|---|---|---|---|---|"
  cat "$work"/client-*
}

for size in 100 4096; do run "$size"; done
