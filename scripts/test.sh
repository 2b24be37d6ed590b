#!/usr/bin/env bash
# Builds and runs every test suite: the unit, HTTP and process tests, the
# end-to-end tests of the real binary, the lock-annotation check, the browser
# tests, the same tests under AddressSanitizer+UBSan and under ThreadSanitizer,
# the fuzzers, and the Windows build with its tests under Wine, and the packages.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh --test

jobs=$(nproc)
# Each step's start, with the minutes since the first, so a slow step shows.
step() { echo "== [$(( SECONDS / 60 ))m$(( SECONDS % 60 ))s] $*"; }
run_ctest() {  # run_ctest BUILD_DIR [env...]
  local dir="$1"; shift
  # A directory without tests (configured with them off) fails, never passes.
  env "$@" ctest --test-dir "$dir" --output-on-failure --no-tests=error -j "$jobs" --timeout 300
}

# CI's builds fail on any warning (GARROWIN_WERROR); a user's build does not.
# The main build is the Release build a user types, tests on: -O3 is what the
# release programs are built with, and where GCC's flow analysis warns the
# most (inlined std::string code, -Wrestrict); the sanitizer builds below
# cover the lower optimisation levels.
step "build and test (Release)"
scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DGARROWIN_WERROR=ON
run_ctest build

step "lock annotations (clang -Wthread-safety -Werror=thread-safety), Linux and Windows sources"
scripts/build.sh build-tsa -DCMAKE_CXX_COMPILER=clang++ -DGARROWIN_THREAD_SAFETY=ON -DGARROWIN_WERROR=ON \
  -DGARROWIN_TESTS=OFF -DGARROWIN_BENCH=OFF
# The Windows tree compiled by clang against the MinGW-w64 headers; it links nothing.
scripts/build.sh build-tsa-win -DCMAKE_TOOLCHAIN_FILE=cmake/clang-mingw-w64.cmake -DGARROWIN_THREAD_SAFETY=ON \
  -DGARROWIN_WERROR=ON -DGARROWIN_TESTS=OFF -DGARROWIN_BENCH=OFF

step "browser tests"
# The programs of the build made above, never those of another directory.
MANAGER_BINARY="$PWD/build/src/garrowin-gui" DEMO_BINARY="$PWD/build/demo/garrowin" npm test

step "AddressSanitizer + UndefinedBehaviorSanitizer"
scripts/build.sh build-asan -DSANITIZE=address,undefined -DGARROWIN_BENCH=OFF -DGARROWIN_WERROR=ON
run_ctest build-asan ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

step "ThreadSanitizer"
scripts/build.sh build-tsan -DSANITIZE=thread -DGARROWIN_BENCH=OFF -DGARROWIN_WERROR=ON
# TSan needs the classic address layout; setarch -R turns off randomisation.
run_ctest build-tsan TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" setarch "$(uname -m)" -R

step "fuzzing (${FUZZ_SECONDS:-60} s per target)"
scripts/fuzz.sh

step "Windows: cross-build, tests under Wine"
scripts/test-windows.sh

step "packages: built from the committed tree, contents checked, the zip run under Wine"
scripts/package.sh
scripts/test-windows.sh --zip packages/garrowin-manager-*-windows-x64.zip

echo "all test suites passed ($(( SECONDS / 60 ))m$(( SECONDS % 60 ))s)"
