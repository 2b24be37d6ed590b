#!/usr/bin/env bash
# Builds the libFuzzer targets with clang in build-fuzz and runs each for
# FUZZ_SECONDS (default 60), starting from the seed corpus in fuzz/corpus.
# Fails on any crash, timeout, leak or sanitizer report. New inputs found
# go to build-fuzz/corpus, never into the seeds; a failing input is kept in
# build-fuzz/artifacts.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${FUZZ_BUILD_DIR:-$root/build-fuzz}
seconds=${FUZZ_SECONDS:-60}
targets=(save_body json_writer path http_request)

for tool in clang++ cmake ninja; do
  if ! command -v "$tool" >/dev/null; then
    echo "fuzz.sh: $tool is missing (Debian packages clang, cmake, ninja-build)" >&2
    exit 1
  fi
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DGARROWIN_FUZZ=ON -DGARROWIN_TESTS=OFF -DGARROWIN_BENCH=OFF -DGARROWIN_WERROR=ON
ninja -C "$build" "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# One target per core at a time: each fuzzer is a single process, so the
# targets share the machine without slowing one another.
run_target() {  # run_target NAME: its run and its verdict, into its log
  local t=$1 corpus=$build/corpus/$1 artifacts=$build/artifacts/$1 log=$build/fuzz-$1.log status=0
  mkdir -p "$corpus" "$artifacts"
  "$build/fuzz/${t}_fuzz" "$corpus" "$root/fuzz/corpus/$t" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 >"$log" 2>&1 || status=$?
  echo "$status" >"$log.status"
}

parallel=$(nproc)
failed=()
for ((i = 0; i < ${#targets[@]}; i += parallel)); do
  batch=("${targets[@]:i:parallel}")
  for t in "${batch[@]}"; do
    echo "== ${t}_fuzz for ${seconds}s"
    run_target "$t" &
  done
  wait
  for t in "${batch[@]}"; do
    log=$build/fuzz-$t.log
    status=$(cat "$log.status")
    # A sanitizer report counts even if the run somehow ended with status 0.
    if [ "$status" -ne 0 ] || grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:|fuzz check failed' "$log"; then
      echo "!! ${t}_fuzz failed (status $status); log: $log" >&2
      tail -n 40 "$log" >&2
      failed+=("$t")
    else
      echo "${t}_fuzz:"
      grep -E '^stat::number_of_executed_units|^Done ' "$log" || true
    fi
  done
done

if [ "${#failed[@]}" -ne 0 ]; then
  echo "fuzzing failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing passed: ${targets[*]}"
