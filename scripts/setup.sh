#!/usr/bin/env bash
# Installs what is missing of the Debian packages a task needs; cheap to run
# again. Uses sudo when not root.
#   scripts/setup.sh           building and running the manager (scripts/run.sh)
#   scripts/setup.sh --test    and everything the test suites use (scripts/test.sh)
#   scripts/setup.sh --bench   and the benchmarks' load generator and reference server
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-}
case "$mode" in
  "" | --test | --bench) ;;
  *) echo "usage: scripts/setup.sh [--test | --bench]" >&2; exit 2 ;;
esac

# A release build of the manager and the demo server, nothing more.
PACKAGES=(g++ cmake ninja-build libboost-dev nlohmann-json3-dev libyaml-cpp-dev)
if [[ -n "$mode" ]]; then
  # Test programs and benchmarks; clang for the lock annotations and the
  # fuzzers; chromium and Node.js for the browser tests; MinGW and Wine for
  # the Windows build; zip, dpkg-dev and lintian for the packages; iproute2
  # and util-linux for the network namespace of the Wine run; the Prometheus
  # client's parser reads the tests' scrapes; systemd-analyze (and man, which
  # it runs for the unit's Documentation=) verifies the unit; the --allow-group
  # tests make a throwaway group and account with passwd's tools; promtool
  # and a Prometheus server check the alerting rules; devscripts brings
  # hardening-check for the packaged binaries.
  PACKAGES+=(googletest libgtest-dev libbenchmark-dev clang libclang-rt-14-dev chromium util-linux
             g++-mingw-w64-x86-64-posix wine64 curl zip unzip dpkg-dev lintian iproute2 python3-prometheus-client
             systemd man-db passwd prometheus devscripts)
  # Node.js may come from another distribution that bundles npm (and conflicts
  # with Debian's npm package): only what is missing as a command is installed.
  command -v node >/dev/null || PACKAGES+=(nodejs)
  command -v npm >/dev/null || PACKAGES+=(npm)
fi
# The slow disk of bench/log_file.sh is a FUSE file system in Python; perf for
# the profiles behind docs/benchmarks.md (bench/capture_start.sh's readers);
# supervisord is bench/start_stop_bench's peer (run by the bench itself).
if [[ "$mode" == "--bench" ]]; then PACKAGES+=(wrk nginx-light procps fuse3 python3-fusepy linux-perf supervisor); fi

SUDO=""
if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The tests run their own Prometheus; the package's service would take
  # port 9090, the manager's, where the installation started it (systemd,
  # or an init script where no policy-rc.d forbids it).
  if [[ " ${missing[*]} " == *" prometheus "* ]]; then
    if [[ -d /run/systemd/system ]]; then
      $SUDO systemctl disable --now prometheus.service >/dev/null 2>&1 || true
    elif [[ -x /etc/init.d/prometheus ]]; then
      $SUDO /etc/init.d/prometheus stop >/dev/null 2>&1 || true
    fi
  fi
fi

# Browser tests: playwright-core only, pinned by the lockfile; it drives the
# system's chromium and never downloads a browser of its own.
if [[ -n "$mode" && -f package-lock.json ]]; then
  if [[ ! -d node_modules/playwright-core ]] || [[ package-lock.json -nt node_modules/.package-lock.json ]]; then
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
  fi
fi
