#!/usr/bin/env bash
# The log file under a flood: the capture benchmark without a file, with a
# file on a real disk, and with one on a slow disk (bench/slow_fs.py, a FUSE
# file system that sleeps in each write), in one run, the cases interleaved.
# Usage: bench/log_file.sh [BUILD_DIR] [REPETITIONS] [SLOW_MB_S]
#   GARROWIN_BENCH_DISK  folder on the real disk (default /var/tmp)
# Needs /dev/fuse and python3-fusepy; without them the slow case is skipped.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build}
REPS=${2:-5}
RATE=${3:-20}
ninja -C "$BUILD" supervision_bench >/dev/null
work=$(mktemp -d /tmp/garrowin-slowfs.XXXXXX)
mkdir -p "$work/backing" "$work/mnt"
fs=""
cleanup() {
  if [[ -n "$fs" ]]; then
    fusermount3 -u "$work/mnt" 2>/dev/null || umount "$work/mnt" 2>/dev/null || true
    kill "$fs" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
if [[ -e /dev/fuse ]] && /usr/bin/python3 -c 'import fusepy' 2>/dev/null; then
  /usr/bin/python3 bench/slow_fs.py "$work/backing" "$work/mnt" "$RATE" &
  fs=$!
  for _ in $(seq 50); do mountpoint -q "$work/mnt" && break; sleep 0.1; done
  export GARROWIN_BENCH_SLOW_DISK="$work/mnt"
fi
"$BUILD/bench/supervision_bench" --benchmark_filter='BM_CaptureManager(/65536|LogFile)' \
  --benchmark_repetitions="$REPS" --benchmark_enable_random_interleaving=true \
  --benchmark_report_aggregates_only=true
