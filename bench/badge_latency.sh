#!/usr/bin/env bash
# The badge's delay behind a status change, with the event stream and with
# the 2 s poll only (bench/badge_latency.mjs), the real binary and chromium.
# Usage: bench/badge_latency.sh [BUILD_DIR] [TOGGLES] [POLL_TOGGLES]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
ninja -C "$BUILD" garrowin-gui >/dev/null
MANAGER_BINARY="$PWD/$BUILD/src/garrowin-gui" flock "/tmp/garrowin-port-9090.$(stat -L -c %i /proc/self/ns/net).lock" \
  node bench/badge_latency.mjs "${2:-200}" "${3:-30}"
