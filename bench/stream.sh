#!/usr/bin/env bash
# Live log stream figures: write-to-event latency at 10,000 lines a second,
# the child's time to write 2,000,000 lines with 0 and with 8 streams
# following (side by side, one run), and the manager's memory under a
# flooding child with 5 stream clients.
# Usage: bench/stream.sh [BUILD_DIR]   (a build with -DGARROWIN_BENCH=ON)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
ninja -C "$BUILD" stream_bench garrowin-gui >/dev/null
"$BUILD/bench/stream_bench"
bench/stream_memory.sh "$BUILD"
