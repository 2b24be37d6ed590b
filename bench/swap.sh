#!/usr/bin/env bash
# The switch in place: the time from POST /api/manager/reload to READY=1 on
# a notify socket of the bench's own, and the longest wait of a connection
# to 9090 during it, beside the longest without a swap (see swap.py). The
# swaps go back and forth between the Release build's manager and its newer
# build (garrowin-gui-next, another version), with the demo server running.
#   CORES (default 0-11): the cores the run is pinned to
#   ROUNDS (default 20): swaps
# As root it runs in a network namespace of its own (loopback only: 9090,
# 8080). Usage: bench/swap.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
ninja -C "$BUILD" garrowin-gui garrowin-gui-next garrowin >/dev/null
run=(taskset -c "${CORES:-0-11}" python3 bench/swap.py "$BUILD/src/garrowin-gui" "$BUILD/tests/garrowin-gui-next"
     "$BUILD/demo/garrowin" "${ROUNDS:-20}")
if [[ $(id -u) -eq 0 ]]; then
  unshare -n sh -c 'ip link set lo up && exec "$@"' sh "${run[@]}"
else
  "${run[@]}"
fi
