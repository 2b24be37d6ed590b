#!/usr/bin/env bash
# Cross-builds the Windows programs into build-win and runs them under Wine in
# a fresh private prefix: the GoogleTest programs, then end-to-end tests of
# the real garrowin-gui.exe driven over HTTP from this side (Wine's sockets
# are the host's). Port 9090 is fixed, so the run takes a network namespace
# of its own where it may (root or user namespaces), else it runs as it is.
#   scripts/test-windows.sh            build and run everything
#   scripts/test-windows.sh --zip ZIP  the end-to-end demo case with the
#                                      programs of a package (packages/*.zip)
#   WINDOWS_TIME_LIMIT=600             seconds for the whole run under Wine
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [[ -z "${GARROWIN_IN_NETNS:-}" ]]; then
  if unshare -n true 2>/dev/null; then exec env GARROWIN_IN_NETNS=1 unshare -n "$0" "$@"; fi
  if unshare -rn true 2>/dev/null; then exec env GARROWIN_IN_NETNS=1 unshare -rn "$0" "$@"; fi
fi
if [[ -n "${GARROWIN_IN_NETNS:-}" ]]; then ip link set lo up; fi

WINE=${WINE:-/usr/lib/wine/wine64}
WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver}
limit=${WINDOWS_TIME_LIMIT:-600}
zip=""
if [[ "${1:-}" == "--zip" ]]; then zip=$(realpath "$2"); fi

echo "== cross-build (build-win)"
win_options=(-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake -DGARROWIN_BENCH=OFF -DGARROWIN_WERROR=ON)
if [[ -n "$zip" ]]; then
  scripts/build.sh build-win "${win_options[@]}" -- win_child win_forward  # the test's helpers only
else
  scripts/build.sh build-win "${win_options[@]}"
fi

echo "== imports: system DLLs only"
allowed='^(KERNEL32|msvcrt|WS2_32|MSWSOCK|SHELL32|ADVAPI32|USER32|IPHLPAPI|ntdll|api-ms-win-.*)\.(dll|DLL)$'
for exe in build-win/src/garrowin-gui.exe build-win/demo/garrowin.exe build-win/tests/windows/*.exe \
           build-win/tests/windows/fixtures/*.exe; do
  [[ -f "$exe" ]] || continue
  while read -r dll; do
    if [[ ! "$dll" =~ $allowed ]]; then
      echo "FAIL: $exe imports $dll"
      exit 1
    fi
  done < <(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^\s*DLL Name: //p')
done
echo "ok"

echo "== fresh Wine prefix"
source "$root/scripts/wine-prefix.sh"
wine_prefix_start /tmp/garrowin-wine.XXXXXX
# The whole run under Wine has a time limit: a hang fails instead of waiting.
( sleep "$limit"; echo "FAIL: time limit of $limit s reached"; kill -TERM $$ ) &
watchdog=$!
pids+=("$watchdog")

if [[ -n "$zip" ]]; then
  echo "== the zip's garrowin-gui.exe beside its demo garrowin.exe under Wine"
  unzip -q "$zip" -d "$work/unzipped"
  source "$root/scripts/windows-e2e.sh"
  run_windows_e2e "$root" "$work" "$(echo "$work"/unzipped/*/)"
  kill "$watchdog" 2>/dev/null || true
  echo "package under Wine: passed"
  exit 0
fi

echo "== unit and platform tests under Wine"
compgen -G 'build-win/tests/windows/*_test.exe' >/dev/null || { echo "FAIL: no test programs in build-win"; exit 1; }
for exe in build-win/tests/windows/*_test.exe; do
  name=$(basename "$exe")
  if ! out=$(cd "$(dirname "$exe")" && timeout 300 "$WINE" "./$name" 2>&1); then
    echo "$out"
    echo "FAIL: $name"
    exit 1
  fi
  echo "$name: $(grep -E '^\[  PASSED  \]' <<<"$out")"
  # What cannot be shown under Wine is skipped with its reason.
  grep -B1 -E '^\[  SKIPPED \] [A-Za-z]+\.' <<<"$out" | grep -v -E '^\[|^--' | sed 's/^/  skipped: /' || true
  grep -E '^\[  SKIPPED \] [A-Za-z]+\.[A-Za-z]+ \(' <<<"$out" | sed 's/^/  /' || true
done

echo "== end-to-end tests of garrowin-gui.exe under Wine"
source "$root/scripts/windows-e2e.sh"
run_windows_e2e "$root" "$work"

kill "$watchdog" 2>/dev/null || true
echo "Windows suites passed"
