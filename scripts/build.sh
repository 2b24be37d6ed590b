#!/usr/bin/env bash
# build.sh DIR [cmake options...] [-- targets...]: configures DIR with exactly
# these options and builds it (all of it, or the targets named after --).
# The options are kept in DIR/.garrowin-options: a directory configured with
# other options is configured afresh, so that no option of an earlier call
# (tests off, another compiler) lingers in its cache.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="$1"; shift
options=() targets=()
while [[ $# -gt 0 ]]; do
  if [[ "$1" == "--" ]]; then shift; targets=("$@"); break; fi
  options+=("$1"); shift
done
wanted=$(printf '%s\n' "${options[@]}")
if [[ ! -f "$dir/build.ninja" || "$(cat "$dir/.garrowin-options" 2>/dev/null)" != "$wanted" ]]; then
  rm -f "$dir/.garrowin-options"  # a configure that fails is not taken for one that ran
  cmake --fresh -S . -B "$dir" -G Ninja "${options[@]}" >/dev/null
  printf '%s\n' "$wanted" >"$dir/.garrowin-options"
fi
if [[ ${#targets[@]} -gt 0 ]]; then
  cmake --build "$dir" --target "${targets[@]}"
else
  cmake --build "$dir"
fi
