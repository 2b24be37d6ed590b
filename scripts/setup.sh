#!/usr/bin/env bash
# Installs what building, running and testing need; installs only what is
# missing, so it is cheap to run again. Uses sudo when not root.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(g++ cmake ninja-build libboost-dev nlohmann-json3-dev libyaml-cpp-dev googletest libgtest-dev
          libbenchmark-dev clang libclang-rt-14-dev chromium util-linux
          g++-mingw-w64-x86-64-posix wine64 curl zip unzip dpkg-dev iproute2)
# Node.js may come from another distribution that bundles npm (and conflicts
# with Debian's npm package): only what is missing as a command is installed.
command -v node >/dev/null || PACKAGES+=(nodejs)
command -v npm >/dev/null || PACKAGES+=(npm)
if [[ "${1:-}" == "--bench" ]]; then PACKAGES+=(wrk nginx-light procps curl); fi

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
fi

# Browser tests: playwright-core only, pinned by the lockfile; it drives the
# system's chromium and never downloads a browser of its own.
if [[ -f package-lock.json ]]; then
  if [[ ! -d node_modules/playwright-core ]] || [[ package-lock.json -nt node_modules/.package-lock.json ]]; then
    PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error
  fi
fi
