#!/usr/bin/env bash
# capture_start.sh [NAME=GUI]... : the capture of short and long lines and the
# start, measured from outside, for each manager binary given (default: the
# Release build's), beside `cat > /dev/null` and a raw spawn, in one run
# (see capture_start.py). The managers are run in turn within each
# repetition, so that binaries from before and after a change meet the same
# load.
#   CORES (default 12-14): the cores the whole run is pinned to
#   REPS (default 3): repetitions, whose medians are reported
#   START_ROUNDS (default 30): rounds per repetition and connection kind, their
#     medians taken; each round is two starts (the client sleeping until the
#     child runs, and the client reading its reply meanwhile)
#   START_ONLY=1: the start only, no capture
# As root it runs in a network namespace of its own (loopback only).
set -euo pipefail
cd "$(dirname "$0")/.."
cores=${CORES:-12-14}
out=$(mktemp -d /tmp/garrowin-capture-bench-XXXXXX)
trap 'rm -rf "$out"' EXIT
cc -O2 -o "$out/stamp_child" bench/stamp_child.c
guis=("$@")
if [[ ${#guis[@]} -eq 0 ]]; then guis=("manager=build/src/garrowin-gui"); fi
run=(taskset -c "$cores" python3 bench/capture_start.py "$out/stamp_child" "${REPS:-3}" "${START_ROUNDS:-30}" "${guis[@]}")
if [[ $(id -u) -eq 0 ]]; then
  unshare -n sh -c 'ip link set lo up && exec "$@"' sh "${run[@]}"
else
  "${run[@]}"
fi
