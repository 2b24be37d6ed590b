# Sourced by scripts/test-windows.sh and bench/windows_service.sh: a fresh
# Wine prefix for one run, and its end with the run.
#   wine_prefix_start TEMPLATE   makes $work (mktemp -d TEMPLATE) with the
#                                prefix in it, and boots it
# Needs WINE and WINESERVER. The pids added to `pids` are killed at the exit,
# then the prefix's wineserver, then $work is removed.
wine_prefix_start() {
  work=$(mktemp -d "$1")
  export WINEPREFIX=$work/prefix WINEDEBUG=-all
  # No Mono or Gecko installer in a fresh prefix; no browser from "start".
  export WINEDLLOVERRIDES="mscoree,mshtml=" BROWSER=true
  pids=()
  trap wine_prefix_cleanup EXIT
  timeout 180 "$WINE" wineboot -i >/dev/null 2>&1
  # A prefix's first boot can leave two services.exe, which then answer the
  # service calls in turn: the run starts with a server of its own.
  "$WINESERVER" -k 2>/dev/null || true
  timeout 60 "$WINESERVER" -w
}

wine_prefix_cleanup() {
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null || true; done
  "$WINESERVER" -k 2>/dev/null || true
  rm -rf "$work"
}
