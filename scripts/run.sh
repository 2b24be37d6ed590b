#!/usr/bin/env bash
# Builds the manager and the demo protection server, lays them out in dist/
# side by side, and starts the manager with the options given, e.g. --port 9191
# (Ctrl+C stops it and its server).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
# A directory of its own: the test command's builds (build, build-*san, ...)
# are configured with the tests on and never share one with this.
scripts/build.sh build-release -DCMAKE_BUILD_TYPE=Release -DGARROWIN_TESTS=OFF -DGARROWIN_BENCH=OFF
mkdir -p dist
install -m 0755 build-release/src/garrowin-gui dist/garrowin-gui
install -m 0755 build-release/demo/garrowin dist/garrowin
# The demo server needs a configuration to start; an operator's own is kept.
[[ -e dist/config.yaml ]] || install -m 0600 demo/config.yaml dist/config.yaml
cd dist
exec ./garrowin-gui "$@"
