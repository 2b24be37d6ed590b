#!/usr/bin/env bash
# The Windows manager under Wine, as a console program and as a service,
# side by side: the time from the launch (the .exe's, or `sc start`) until
# the panel answers, and the rate of sequential GET /api/status over one
# kept-alive connection. Wine's sockets are the host's, but the manager
# serves only a Windows process of its own account, so requests go through
# the test forwarder (win_forward.exe, 9091 to 9090). Then the protection's gap
# at a service restart, the only way there to run a new manager: from
# `sc stop` of a service that runs the demo server until the demo answers on
# its port (8080) again after `sc start`. Prints Markdown tables.
# Usage: bench/windows_service.sh [BUILD_WIN_DIR]   (REPEAT=N rounds, REQUESTS=N per rate)
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z "${GARROWIN_IN_NETNS:-}" ]] && unshare -n true 2>/dev/null; then
  exec env GARROWIN_IN_NETNS=1 unshare -n "$0" "$@"
fi
[[ -n "${GARROWIN_IN_NETNS:-}" ]] && ip link set lo up
BUILD=$(realpath "${1:-build-win}")
REPEAT=${REPEAT:-5}
REQUESTS=${REQUESTS:-2000}
WINE=${WINE:-/usr/lib/wine/wine64}
WINESERVER=${WINESERVER:-/usr/lib/wine/wineserver}
source scripts/wine-prefix.sh
wine_prefix_start /tmp/garrowin-winbench-XXXXXX
"$WINE" "$BUILD/tests/windows/fixtures/win_forward.exe" 9091 9090 >"$work/forward.txt" 2>&1 &
pids+=("$!")
disown "$!"  # ended by the cleanup, without a job notice
until grep -q forwarding "$work/forward.txt"; do sleep 0.1; done
mkdir -p "$work/app"
cp "$BUILD/src/garrowin-gui.exe" "$BUILD/demo/garrowin.exe" demo/config.yaml "$work/app/"

via=(--connect-to 127.0.0.1:9090:127.0.0.1:9091)
answers() { curl "${via[@]}" -s -m 2 -o /dev/null http://127.0.0.1:9090/api/status; }
now() { date +%s.%N; }
# Seconds from $1 until the panel answers.
until_answering() {
  local t0=$1
  until answers; do sleep 0.02; done
  echo "$(now) - $t0" | bc
}
# Requests a second over one connection.
rate() {
  local urls=() i
  for ((i = 0; i < REQUESTS; i++)); do urls+=(-o /dev/null http://127.0.0.1:9090/api/status); done
  local t0; t0=$(now)
  curl "${via[@]}" -s "${urls[@]}"
  echo "$REQUESTS / ($(now) - $t0)" | bc
}
gone() { ! answers; }

(cd "$work/app" && "$WINE" ./garrowin-gui.exe --install-service >/dev/null)
console_start=() console_rate=() service_start=() service_rate=()
for ((round = 0; round < REPEAT; round++)); do
  t0=$(now)
  (cd "$work/app" && exec "$WINE" ./garrowin-gui.exe --no-browser >/dev/null 2>&1) &
  console=$!
  pids+=("$console")
  console_start+=("$(until_answering "$t0")")
  console_rate+=("$(rate)")
  kill -INT "$console"; wait "$console" || true
  while ! gone; do sleep 0.05; done

  t0=$(now)
  "$WINE" sc start GarrowinManager >/dev/null 2>&1 || true
  service_start+=("$(until_answering "$t0")")
  service_rate+=("$(rate)")
  "$WINE" sc stop GarrowinManager >/dev/null 2>&1 || true
  until "$WINE" sc query GarrowinManager 2>/dev/null | grep -q STOPPED; do sleep 0.1; done
done
(cd "$work/app" && "$WINE" ./garrowin-gui.exe --uninstall-service >/dev/null)

# The restart's gap. The demo serves anyone on 8080, without the forwarder.
demo_answers() { curl -s -m 2 -o /dev/null http://127.0.0.1:8080/; }
(cd "$work/app" && "$WINE" ./garrowin-gui.exe --install-service --start-server >/dev/null)
"$WINE" sc start GarrowinManager >/dev/null 2>&1 || true
until demo_answers; do sleep 0.02; done
restart_gap=() restart_down=() restart_outage=()
for ((round = 0; round < REPEAT; round++)); do
  t0=$(now)
  "$WINE" sc stop GarrowinManager >/dev/null 2>&1 || true
  # sc returns at STOP_PENDING; the demo answers until the stop ends it.
  while demo_answers; do sleep 0.02; done
  t_off=$(now)
  until "$WINE" sc query GarrowinManager 2>/dev/null | grep -q STOPPED; do sleep 0.02; done
  restart_down+=("$(echo "$(now) - $t0" | bc)")
  "$WINE" sc start GarrowinManager >/dev/null 2>&1 || true
  until demo_answers; do sleep 0.02; done
  t_on=$(now)
  restart_gap+=("$(echo "$t_on - $t0" | bc)")
  restart_outage+=("$(echo "$t_on - $t_off" | bc)")
done
"$WINE" sc stop GarrowinManager >/dev/null 2>&1 || true
(cd "$work/app" && "$WINE" ./garrowin-gui.exe --uninstall-service >/dev/null)

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print (NR % 2) ? a[(NR+1)/2] : (a[NR/2] + a[NR/2+1]) / 2}'; }
echo "| under Wine ($REPEAT rounds, medians) | console | service |"
echo "|---|---|---|"
printf '| launch to the first answer (s) | %.2f | %.2f |\n' "$(median "${console_start[@]}")" "$(median "${service_start[@]}")"
printf '| GET /api/status, one connection (req/s) | %.0f | %.0f |\n' "$(median "${console_rate[@]}")" "$(median "${service_rate[@]}")"
echo "rounds: console start ${console_start[*]}; service start ${service_start[*]}"
echo "rounds: console rate ${console_rate[*]}; service rate ${service_rate[*]}"
echo
echo "| service restart under Wine ($REPEAT rounds) | median | min | max |"
echo "|---|---|---|---|"
range() { printf '%s\n' "$@" | sort -g | sed -n '1p;$p' | paste -sd' '; }
read -r lo hi <<<"$(range "${restart_down[@]}")"
printf '| sc stop to STOPPED (s) | %.2f | %.2f | %.2f |\n' "$(median "${restart_down[@]}")" "$lo" "$hi"
read -r lo hi <<<"$(range "${restart_gap[@]}")"
printf '| sc stop to the demo answering again (s) | %.2f | %.2f | %.2f |\n' "$(median "${restart_gap[@]}")" "$lo" "$hi"
read -r lo hi <<<"$(range "${restart_outage[@]}")"
printf '| the demo not answering (s) | %.2f | %.2f | %.2f |\n' "$(median "${restart_outage[@]}")" "$lo" "$hi"
echo "rounds: stopped ${restart_down[*]}; answering again ${restart_gap[*]}; not answering ${restart_outage[*]}"
