#!/usr/bin/env bash
# Supervision figures: capture throughput beside cat and dd on the same
# flooding child, stop latency through the API, start latency beside a raw
# spawn with its steps, and the manager's memory.
# Usage: bench/supervision.sh [BUILD_DIR]   (a build with -DGARROWIN_BENCH=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
ninja -C "$BUILD" supervision_bench garrowin-gui >/dev/null
"$BUILD/bench/supervision_bench"
bench/supervision_memory.sh "$BUILD"
