# End-to-end tests of garrowin-gui.exe under Wine, driven over HTTP from the
# Linux side. Sourced by scripts/test-windows.sh, which sets up WINE and a
# fresh WINEPREFIX; each case runs its own manager on port 9090, one at a time.
#
# The manager serves only programs of its own account, and Wine names the
# owner of a connection only when a Wine process holds it: requests go
# through a Windows forwarder (win_forward.exe, 127.0.0.1:9091 to 9090), with
# curl keeping the Host 127.0.0.1:9090. A request straight from Linux is the
# case of an owner that cannot be found.
via=(--connect-to 127.0.0.1:9090:127.0.0.1:9091)

e2e_fail() {
  echo "FAIL: $*"
  if [[ -n "${e2e_dir:-}" ]]; then
    echo "--- manager stdout"; cat "$e2e_dir/out.txt" 2>/dev/null || true
    echo "--- manager stderr"; cat "$e2e_dir/err.txt" 2>/dev/null || true
    echo "--- log"; curl "${via[@]}" -s -m 5 http://127.0.0.1:9090/api/logs || true; echo
  fi
  exit 1
}

# wait_until SECONDS COMMAND...: polls COMMAND until it succeeds.
wait_until() {
  local end=$((SECONDS + $1)); shift
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 0.1
  done
}

api() {  # api METHOD PATH [JSON]: the body; the status code goes to $work/code
  local args=(-s -m 20 -X "$1" -o "$work/body" -w '%{http_code}' "http://127.0.0.1:9090$2")
  if [[ $# -ge 3 ]]; then args+=(-H 'Content-Type: application/json' --data-binary "$3"); fi
  curl "${via[@]}" "${args[@]}" >"$work/code" || true
  cat "$work/body" 2>/dev/null || true
}

started_pids() { api GET /api/logs | grep -oE 'Server started \(PID: [0-9]+\)' | grep -oE '[0-9]+'; }
two_starts() { [[ $(started_pids | wc -l) -ge 2 ]]; }
logs_have() { api GET /api/logs | grep -qF -- "$1"; }
status_is() { api GET /api/status | grep -qF "\"status\":\"$1\""; }
current_pid() { api GET /api/status | sed -n 's/.*"pid":\([0-9]*\).*/\1/p'; }
web_ui_answering() { api GET /api/supervision | grep -qF '"web_ui":{"state":"answering"'; }
# A Windows process id of this prefix is alive (asked through the fixture).
win_alive() { "$WINE" "$e2e_fixture" "alive:$1" >/dev/null 2>&1; }
# The job's figures are sampled: the demo's working set, at least one process.
sampled() { api GET /api/resources | grep -qE '"sampling":true,.*"current":\{[^}]*"memory_bytes":[1-9][0-9]*,"processes":[1-9]'; }
sampling_ended() { api GET /api/resources | grep -qE '^\{"sampling":false,.*"processes":0\},"history":\[\{'; }
answering() { curl "${via[@]}" -s -m 2 -o /dev/null http://127.0.0.1:9090/api/status; }

# start_manager DIR [OPTION...]: runs DIR/garrowin-gui.exe with DIR as working directory.
start_manager() {
  e2e_dir=$1
  (cd "$e2e_dir" && exec "$WINE" ./garrowin-gui.exe "${@:2}" >out.txt 2>err.txt) &
  manager_pid=$!
  pids+=("$manager_pid")
  wait_until 60 grep -q "Press Ctrl+C to exit" "$e2e_dir/out.txt" || e2e_fail "no banner"
  wait_until 30 answering || e2e_fail "the panel does not answer"
}

# stop_manager: Ctrl+C (Wine turns SIGINT into the console's Ctrl+C event).
stop_manager() {
  kill -INT "$manager_pid"
  wait_until 30 bash -c "! kill -0 $manager_pid 2>/dev/null" || e2e_fail "the manager did not end on Ctrl+C"
  wait "$manager_pid" || e2e_fail "the manager ended with status $? on Ctrl+C"
}

# The programs under test: the build's, or those of an unpacked zip.
e2e_gui="" e2e_demo_exe="" e2e_demo_config=""

# app_dir NAME: a directory with the manager in it.
app_dir() {
  local dir="$work/$1"
  mkdir -p "$dir"
  cp "$e2e_gui" "$dir/"
  echo "$dir"
}

e2e_demo() {
  # A non-ASCII folder: the path goes through the manager, the command line
  # and the demo's own file open as UTF-8 / UTF-16.
  local dir; dir=$(app_dir "demo-$(printf '\xc3\xa4')")
  cp "$e2e_demo_exe" "$e2e_demo_config" "$dir/"
  start_manager "$dir"
  # Text mode: the C runtime ends console lines with CR LF on Windows.
  [[ "$(tr -d '\r' <"$dir/out.txt")" == $'Garrowin Manager running at http://127.0.0.1:9090\nPress Ctrl+C to exit' ]] ||
    e2e_fail "banner text"
  echo "ok: banner"

  # No switch in place on Windows: the manager says so and refuses one with the reason, and --reload is
  # refused as a bad invocation there.
  api GET /api/manager | grep -qF '"reloadSupported":false' || e2e_fail "GET /api/manager: $(cat "$work/body")"
  api POST /api/manager/reload >/dev/null
  [[ "$(cat "$work/code")" == 409 ]] && grep -qF 'not available on Windows' "$work/body" ||
    e2e_fail "POST /api/manager/reload: $(cat "$work/code") $(cat "$work/body")"
  local rc=0 out
  out=$(cd "$dir" && "$WINE" ./garrowin-gui.exe --reload 2>&1 | tr -d '\r') || rc=$?
  [[ $rc -eq 2 && "$out" == "garrowin-gui: --reload is for Linux;"* ]] || e2e_fail "--reload: status $rc, '$out'"
  echo "ok: no switch in place: reloadSupported false, 409, --reload status 2 ($out)"

  # A second manager finds the port taken and ends with the fatal line.
  local busy; busy=$(app_dir busy)
  (cd "$busy" && exec "$WINE" ./garrowin-gui.exe >out.txt 2>err.txt) &
  local second=$!
  pids+=("$second")
  wait_until 60 bash -c "! kill -0 $second 2>/dev/null" || e2e_fail "the second manager kept running"
  rc=0
  wait "$second" || rc=$?
  [[ $rc -eq 1 ]] || e2e_fail "busy port: exit status $rc"
  grep -q "^Server error: listen tcp 127.0.0.1:9090: bind: " "$busy/err.txt" || e2e_fail "busy port line: $(cat "$busy/err.txt")"
  echo "ok: busy port ($(head -1 "$busy/err.txt"))"

  status_is stopped || e2e_fail "status before start"
  # Straight from Linux: Wine knows no owner of the connection, so it is refused.
  local direct; direct=$(curl -s -m 10 -w '%{http_code}' http://127.0.0.1:9090/api/config || true)
  [[ "$direct" == "000" || "$direct" == *"this manager serves only the account that runs it"*403 ]] ||
    e2e_fail "a connection without a known owner was answered: $direct"
  logs_have "Refused a connection from another account (owner not found)" || e2e_fail "no refusal line"
  echo "ok: a connection whose owner is unknown is refused (${direct: -3})"
  api GET /api/status | grep -qF "demo-$(printf '\xc3\xa4')\\\\config.yaml\"" || e2e_fail "config path in status"
  api GET /api/config | grep -qF 'dev_mode: true' || e2e_fail "config reply"
  echo "ok: status, config"

  api POST /api/start >/dev/null
  wait_until 20 status_is running || e2e_fail "not running after start"
  local pid; pid=$(current_pid)
  [[ -n "$pid" ]] || e2e_fail "no pid in status"
  wait_until 20 logs_have "Running in DEV MODE" || e2e_fail "no DEV MODE line"
  logs_have "Server started (PID: $pid)" || e2e_fail "no start line"
  logs_have "Garrowin protection server (demo build) starting" || e2e_fail "no stdout line"
  logs_have "warning: demo build" || e2e_fail "no stderr line"
  logs_have "Configuration: Z:" || e2e_fail "no configuration line"
  api GET /api/logs | grep -qF "demo-$(printf '\xc3\xa4')\\\\config.yaml" || e2e_fail "non-ASCII path in the demo's line"
  api GET /api/status | grep -qF '"dev_mode":true' || e2e_fail "dev mode in status"
  echo "ok: start (PID $pid), both streams, DEV MODE"
  # The first probe of the demo's web interface comes 5 s after the launch.
  wait_until 20 web_ui_answering || e2e_fail "the demo's web interface not seen answering"
  echo "ok: web interface answering"
  wait_until 20 sampled || e2e_fail "no resource samples of the job: $(api GET /api/resources | head -c 300)"
  echo "ok: the job's resources are sampled"

  # A save while the demo runs: the demo has read its file and closed it.
  local running_body='{"content":"# saved while the demo runs\r\ndev_mode: true\r\n"}'
  api POST /api/config/save "$running_body" | grep -qF "Configuration saved" || e2e_fail "save while running: $(cat "$work/body")"
  [[ "$(cat "$work/code")" == 200 ]] || e2e_fail "save while running: status $(cat "$work/code")"
  [[ "$(cat "$dir/config.yaml")" == $'# saved while the demo runs\r\ndev_mode: true\r' ]] ||
    e2e_fail "content saved while running"
  echo "ok: a save while the demo runs"

  api POST /api/restart >/dev/null
  wait_until 30 two_starts || e2e_fail "no second start after restart"
  wait_until 20 status_is running || e2e_fail "not running after restart"
  [[ "$(current_pid)" != "$pid" ]] || e2e_fail "restart kept the pid"
  win_alive "$pid" && e2e_fail "the first child outlived the restart"
  echo "ok: restart (PID $(current_pid))"

  pid=$(current_pid)
  api POST /api/stop >/dev/null
  wait_until 20 status_is stopped || e2e_fail "not stopped after stop"
  # Wine cannot deliver the interrupt: the stop ends in the forced kill.
  logs_have "Server force killed" || logs_have "Server stopped gracefully" || e2e_fail "no stop line"
  win_alive "$pid" && e2e_fail "the child outlived the stop"
  wait_until 20 sampling_ended || e2e_fail "the samples did not end with the job: $(api GET /api/resources | head -c 300)"
  echo "ok: stop"

  local body='{"content":"# saved from the panel\r\ndev_mode: false\r\n"}'
  api POST /api/config/save "$body" | grep -qF "Configuration saved" || e2e_fail "save reply"
  [[ "$(cat "$work/code")" == 200 ]] || e2e_fail "save status"
  [[ "$(cat "$dir/config.yaml")" == $'# saved from the panel\r\ndev_mode: false\r' ]] || e2e_fail "saved content"
  [[ -z "$(find "$dir" -name '*.tmp-*')" ]] || e2e_fail "a temporary file was left"
  # The version is kept in the history's folder with the account that asked.
  local author
  author=$(api GET /api/config/history | sed -n 's/^{"versions":\[{[^}]*"source":"saved","author":"\([^"]*\)".*/\1/p')
  [[ -n "$author" && "$author" != unknown ]] || e2e_fail "the saved version's author: $(api GET /api/config/history | head -c 300)"
  compgen -G "$dir/config.yaml.history/*.version" >/dev/null || e2e_fail "no version file beside the configuration"
  chmod a-w "$dir/config.yaml"
  api POST /api/config/save '{"content":"x"}' >/dev/null
  [[ "$(cat "$work/code")" == 500 ]] || e2e_fail "read-only save answered $(cat "$work/code")"
  grep -qF "dev_mode: false" "$dir/config.yaml" || e2e_fail "read-only file changed"
  chmod u+w "$dir/config.yaml"
  echo "ok: atomic save (author $author), read-only refusal"

  api POST /api/start >/dev/null
  wait_until 20 status_is running || e2e_fail "not running before Ctrl+C"
  pid=$(current_pid)
  stop_manager
  win_alive "$pid" && e2e_fail "the child outlived the manager's Ctrl+C"
  echo "ok: Ctrl+C stops the child and ends the manager"
}

e2e_cmd_child() {
  local dir; dir=$(app_dir pathext)
  cp "$e2e_fixture" "$dir/"
  echo "not a program" >"$dir/garrowin"
  printf '%s\r\n' '@echo off' 'echo cmd child got %~1' \
    '"%~dp0win_child.exe" out:child-out err:child-err ignore-break grandchild:%~dp0grandchild.pid wait' \
    >"$dir/garrowin.cmd"
  echo "dev_mode: false" >"$dir/config.yaml"
  start_manager "$dir"
  api POST /api/start >/dev/null
  wait_until 20 logs_have "child-out" || e2e_fail "the .cmd child (PATHEXT) did not run"
  logs_have "cmd child got --config" || e2e_fail "no line of the script"
  logs_have "child-err" || e2e_fail "no stderr line of the script's child"
  wait_until 20 test -s "$dir/grandchild.pid" || e2e_fail "no grandchild"
  local grandchild; grandchild=$(cat "$dir/grandchild.pid")
  win_alive "$grandchild" || e2e_fail "grandchild not running"
  echo "ok: PATHEXT picked garrowin.cmd, never the bare file"

  api POST /api/stop >/dev/null
  wait_until 20 status_is stopped || e2e_fail "not stopped"
  logs_have "Server force killed" || e2e_fail "no forced kill of the child that ignores the interrupt"
  wait_until 10 bash -c "! '$WINE' '$e2e_fixture' alive:$grandchild >/dev/null 2>&1" ||
    e2e_fail "the grandchild outlived the forced kill"
  echo "ok: forced kill took the grandchild too"
  stop_manager

  # cmd.exe would read % and & in the configuration path as its own syntax.
  dir=$(app_dir 'hostile&100%')
  cp "$dir/../pathext/garrowin" "$dir/../pathext/garrowin.cmd" "$dir/../pathext/win_child.exe" "$dir/"
  echo "dev_mode: false" >"$dir/config.yaml"
  start_manager "$dir"
  api POST /api/start >/dev/null
  wait_until 20 logs_have "ERROR: Failed to start server: " || e2e_fail "hostile path not refused"
  logs_have "cmd.exe would interpret" || e2e_fail "refusal without its reason"
  logs_have "cmd child got" && e2e_fail "the script ran with a hostile path"
  echo "ok: hostile configuration path refused for a .cmd child"
  stop_manager
}

# A server that holds its configuration open while it runs, as a C runtime's
# fopen holds it (deletes not shared): the file cannot be replaced, so the
# save writes it in place; the restarted server reads the new text.
e2e_held_config() {
  local dir; dir=$(app_dir held-config)
  cp "$e2e_fixture" "$dir/garrowin.exe"
  printf 'name: first\r\n' >"$dir/config.yaml"
  start_manager "$dir"
  api POST /api/start >/dev/null
  wait_until 20 logs_have "config: name: first" || e2e_fail "the stand-in did not read its configuration"
  local pid; pid=$(current_pid)
  api POST /api/config/save '{"content":"name: second\r\nport: 8080\r\n"}' | grep -qF "Configuration saved" ||
    e2e_fail "save while the file is held open: $(cat "$work/code") $(cat "$work/body")"
  [[ "$(cat "$work/code")" == 200 ]] || e2e_fail "save while held: status $(cat "$work/code")"
  [[ "$(cat "$dir/config.yaml")" == $'name: second\r\nport: 8080\r' ]] || e2e_fail "content saved while held"
  [[ -z "$(find "$dir" -name '*.tmp-*')" ]] || e2e_fail "a temporary file was left beside the held file"
  echo "ok: a save while the server holds its configuration open"
  api POST /api/restart >/dev/null
  wait_until 30 two_starts || e2e_fail "no second start after restart"
  wait_until 20 logs_have "config: name: second" || e2e_fail "the restarted server did not read the new text"
  logs_have "config: port: 8080" || e2e_fail "the restarted server read part of the new text"
  [[ "$(current_pid)" != "$pid" ]] || e2e_fail "restart kept the pid"
  echo "ok: the restarted server reads the saved text"
  stop_manager
}

e2e_keep_running() {
  local dir; dir=$(app_dir keep-running)
  # A server that says a line and fails at once with exit status 3.
  # (The bare name is what the manager looks for; PATHEXT then picks the .cmd.)
  echo "not a program" >"$dir/garrowin"
  printf '%s\r\n' '@echo off' 'echo crashing stand-in' 'exit /b 3' >"$dir/garrowin.cmd"
  echo "dev_mode: false" >"$dir/config.yaml"
  start_manager "$dir"
  [[ "$(api GET /api/supervision)" == '{"keep_running":false,"restarts":0,"web_ui":{"state":"unknown"}}' ]] ||
    e2e_fail "supervision before the switch: $(api GET /api/supervision)"
  api POST /api/supervision '{"keep_running":true}' | grep -qF '"keep_running":true' || e2e_fail "switch on"
  api POST /api/start >/dev/null
  wait_until 30 logs_have "Restarting automatically in 1 s (attempt 1)" || e2e_fail "no automatic restart planned"
  logs_have "Server exited with error: exit status 3" || e2e_fail "no exit line before the restart"
  wait_until 30 two_starts || e2e_fail "no automatic restart"
  wait_until 30 bash -c "curl ${via[*]} -s -m 5 http://127.0.0.1:9090/api/supervision | grep -qE '\"restarts\":[1-9]'" ||
    e2e_fail "restarts not counted: $(api GET /api/supervision)"
  api GET /api/supervision | grep -qE '"last_exit":\{"description":"exit status 3","at":"[0-9-]{10}T[0-9:]{8}[+-][0-9]{2}:[0-9]{2}"\}' ||
    e2e_fail "last exit: $(api GET /api/supervision)"
  api POST /api/supervision '{"keep_running":false}' | grep -qF '"keep_running":false' || e2e_fail "switch off"
  echo "ok: keep running restarts a failing server ($(started_pids | wc -l) starts)"
  stop_manager
}

# --on-event through cmd.exe: a start and the crash after it (exit status 3)
# reach the command in order with their facts, and its output the log.
e2e_on_event() {
  local dir; dir=$(app_dir on-event)
  echo "not a program" >"$dir/garrowin"
  printf '%s\r\n' '@echo off' 'exit /b 3' >"$dir/garrowin.cmd"
  echo "dev_mode: false" >"$dir/config.yaml"
  start_manager "$dir" --on-event 'echo %GARROWIN_EVENT%;%GARROWIN_STATUS%;%GARROWIN_PID%;%GARROWIN_MESSAGE%>> events.txt& echo told %GARROWIN_EVENT%'
  api POST /api/start >/dev/null
  wait_until 30 logs_have "[on-event] told crashed" || e2e_fail "the crash's command did not run"
  local pid; pid=$(started_pids | head -1)
  local want; want=$(printf '%s\r\n' "started;running;$pid;Server started (PID: $pid)" \
    "crashed;stopped;$pid;Server exited with error: exit status 3")
  [[ "$(cat "$dir/events.txt")" == "$want" ]] || e2e_fail "events: $(cat -A "$dir/events.txt")"
  logs_have "[on-event] told started" || e2e_fail "the start's output is not in the log"
  wait_until 10 bash -c "curl ${via[*]} -s -m 5 http://127.0.0.1:9090/metrics | grep -qF 'garrowin_event_commands_total{result=\"ok\"} 2'" ||
    e2e_fail "metrics: $(api GET /metrics | grep event_commands)"
  echo "ok: --on-event runs cmd.exe with each event's facts, in order"
  stop_manager
}

# The command line of the .exe: --version, a wrong invocation, and --port
# on another port, reached through a second forwarder (9093 to 9092).
e2e_options() {
  local dir; dir=$(app_dir options)
  local version; version=$(sed -n 's/^project(garrowin_manager VERSION \([0-9.]*\).*/\1/p' "$root/CMakeLists.txt")
  local out rc=0
  out=$(cd "$dir" && "$WINE" ./garrowin-gui.exe --version 2>&1 | tr -d '\r') || rc=$?
  [[ $rc -eq 0 && "$out" == "garrowin-gui $version" ]] || e2e_fail "--version: status $rc, '$out'"
  echo "ok: --version ($out)"

  rc=0
  (cd "$dir" && "$WINE" ./garrowin-gui.exe --port 0 >out.txt 2>err.txt) || rc=$?
  [[ $rc -eq 2 ]] || e2e_fail "--port 0: exit status $rc"
  [[ "$(head -1 "$dir/err.txt" | tr -d '\r')" == "garrowin-gui: --port needs a port number (1 to 65535), not '0'" ]] ||
    e2e_fail "--port 0: $(cat "$dir/err.txt")"
  grep -q "^Usage: garrowin-gui" "$dir/err.txt" || e2e_fail "--port 0: no usage"
  [[ ! -s "$dir/out.txt" ]] || e2e_fail "--port 0 wrote to standard output"
  echo "ok: a bad port exits 2 with the usage"

  "$WINE" "$root/build-win/tests/windows/fixtures/win_forward.exe" 9093 9092 >"$work/forward-9092.txt" 2>&1 &
  pids+=("$!")
  disown "$!"
  wait_until 60 grep -q forwarding "$work/forward-9092.txt" || e2e_fail "the second forwarder did not start"
  e2e_dir=$dir
  (cd "$dir" && exec "$WINE" ./garrowin-gui.exe --port 9092 --no-browser >out.txt 2>err.txt) &
  manager_pid=$!
  pids+=("$manager_pid")
  wait_until 60 grep -q "Press Ctrl+C to exit" "$dir/out.txt" || e2e_fail "no banner on --port"
  [[ "$(head -1 "$dir/out.txt" | tr -d '\r')" == "Garrowin Manager running at http://127.0.0.1:9092" ]] ||
    e2e_fail "--port banner: $(cat "$dir/out.txt")"
  local via9092=(--connect-to 127.0.0.1:9092:127.0.0.1:9093)
  status_code() { curl "${via9092[@]}" -s -m 10 -o /dev/null -w '%{http_code}' "$@" || true; }
  wait_until 30 bash -c "curl ${via9092[*]} -s -m 2 -o /dev/null http://127.0.0.1:9092/api/status" ||
    e2e_fail "nothing answers on 9092"
  [[ "$(status_code http://127.0.0.1:9092/api/status)" == 200 ]] || e2e_fail "--port: status not 200"
  [[ "$(status_code http://127.0.0.1:9092/)" == 200 ]] || e2e_fail "--port: page not 200"
  [[ "$(status_code -H 'Host: 127.0.0.1:9090' http://127.0.0.1:9092/api/status)" == 403 ]] ||
    e2e_fail "--port: the Host of 9090 was not refused"
  echo "ok: --port 9092 serves the page and the API, Host 127.0.0.1:9090 gets 403"
  stop_manager
}

# The Windows service, under Wine's service manager: what a run by hand,
# an install, sc start / stop and an uninstall do; a busy port ends it with
# an exit code. Every wait is on a state that `sc query` shows, or on a port.
service_query() { "$WINE" sc query GarrowinManager 2>/dev/null | tr -d '\r' || true; }
service_state() { service_query | sed -n 's/^ *STATE *: [0-9]* *\([A-Z_]*\).*/\1/p'; }
service_is() { [[ "$(service_state)" == "$1" ]]; }
service_absent() { [[ -z "$(service_query)" ]]; }
demo_web_answers() { curl -s -m 2 -o /dev/null http://127.0.0.1:8080/; }
panel_gone() { ! answering; }

e2e_service() {
  local dir; dir=$(app_dir service)
  cp "$e2e_demo_exe" "$e2e_demo_config" "$dir/"
  e2e_dir=$dir
  local gui=("$WINE" "$dir/garrowin-gui.exe") rc out

  rc=0; out=$(cd "$dir" && "${gui[@]}" --service 2>&1 | tr -d '\r') || rc=$?
  [[ $rc -eq 1 && "$out" == "garrowin-gui: --service is for the service manager only;"* ]] ||
    e2e_fail "--service by hand: status $rc, '$out'"
  echo "ok: --service by hand exits 1 ($out)"

  service_absent || e2e_fail "a service GarrowinManager before the install"
  rc=0; out=$(cd "$dir" && "${gui[@]}" --install-service --on-event x 2>&1 | tr -d '\r') || rc=$?
  [[ $rc -eq 2 && "$(head -1 <<<"$out")" == "garrowin-gui: --on-event cannot be given to the service"* ]] ||
    e2e_fail "--install-service --on-event: status $rc, '$out'"
  rc=0; out=$(cd "$dir" && "${gui[@]}" --install-service --allow-group no-such-group 2>&1 | tr -d '\r') || rc=$?
  [[ $rc -eq 2 && "$out" == "garrowin-gui: --allow-group: unknown group 'no-such-group'" ]] ||
    e2e_fail "--install-service with an unknown group: status $rc, '$out'"
  service_absent || e2e_fail "a refused install left a service"
  echo "ok: a disallowed option and an unknown group exit 2 and install nothing"

  rc=0; out=$(cd "$dir" && "${gui[@]}" --install-service --start-server 2>&1 | tr -d '\r') || rc=$?
  local winDir; winDir=$("$WINE" winepath -w "$dir" 2>/dev/null | tr -d '\r')
  local line="$winDir\\garrowin-gui.exe --service --start-server --no-browser --allow-group S-1-5-32-544 --log-file $winDir\\garrowin-manager.log"
  [[ $rc -eq 0 ]] || e2e_fail "install: status $rc, '$out'"
  grep -qxF "Command line: $line" <<<"$out" || e2e_fail "install did not print its command line: '$out'"
  # Wine's sc has no qc: the service's record is read from the registry.
  local config; config=$("$WINE" reg query 'HKLM\System\CurrentControlSet\Services\GarrowinManager' 2>&1 | tr -d '\r') || true
  grep -qE '^ +Start +REG_DWORD +0x2$' <<<"$config" || e2e_fail "not started at boot: $config"
  grep -qE '^ +ObjectName +REG_SZ +LocalSystem$' <<<"$config" || e2e_fail "not LocalSystem: $config"
  grep -qxF "    ImagePath    REG_SZ    $line" <<<"$config" || e2e_fail "registered command line: $config"
  grep -qE '^ +DisplayName +REG_SZ +Garrowin Manager$' <<<"$config" || e2e_fail "display name: $config"
  grep -qE '^ +Description +REG_SZ +Supervises the Garrowin protection server' <<<"$config" || e2e_fail "description: $config"
  service_is STOPPED || e2e_fail "not STOPPED after the install: $(service_query)"
  echo "ok: installed, STOPPED, auto start as LocalSystem ($line)"

  rc=0; out=$(cd "$dir" && "${gui[@]}" --install-service --port 9191 2>&1 | tr -d '\r') || rc=$?
  [[ $rc -eq 1 && "$out" == *"already installed; nothing was changed. Remove it first with: garrowin-gui --uninstall-service" ]] ||
    e2e_fail "second install: status $rc, '$out'"
  [[ "$("$WINE" reg query 'HKLM\System\CurrentControlSet\Services\GarrowinManager' 2>&1 | tr -d '\r')" == "$config" ]] ||
    e2e_fail "the second install changed the service"
  echo "ok: a second install exits 1 and changes nothing"

  "$WINE" sc start GarrowinManager >/dev/null 2>&1 || true
  wait_until 60 service_is RUNNING || e2e_fail "not RUNNING after sc start: $(service_query)"
  wait_until 30 answering || e2e_fail "the service's panel does not answer"
  wait_until 30 status_is running || e2e_fail "--start-server: the demo is not running: $(api GET /api/status)"
  local pid; pid=$(current_pid)
  wait_until 30 demo_web_answers || e2e_fail "the demo's web interface does not answer"
  echo "ok: sc start: RUNNING, the panel is served, the demo runs (PID $pid) and answers on 8080"

  # Windows sends CTRL_LOGOFF_EVENT to every console process, the service's
  # server too, when any user logs off. Wine's end of a session sends no
  # console event at all (neither to a process on the service's console nor
  # to one on a console of its own), so all this shows is that the end of a
  # session by itself takes neither the service nor its server.
  "$WINE" wineboot --end-session >/dev/null 2>&1 || e2e_fail "wineboot --end-session failed"
  service_is RUNNING || e2e_fail "the service after the end of a session: $(service_query)"
  [[ "$(current_pid)" == "$pid" ]] && win_alive "$pid" && demo_web_answers ||
    e2e_fail "the demo did not outlive the end of a session: $(api GET /api/status)"
  echo "ok: the end of a session (wineboot --end-session) leaves the service and the demo (PID $pid) running"

  out=$("$WINE" sc stop GarrowinManager 2>&1 | tr -d '\r') || true
  grep -qE 'STATE +: 3 +STOP_PENDING' <<<"$out" || e2e_fail "sc stop: $out"
  # Until STOPPED the checkpoint only rises; the demo is gone before it.
  local seen=0 now state
  while :; do
    out=$(service_query)
    state=$(sed -n 's/^ *STATE *: [0-9]* *\([A-Z_]*\).*/\1/p' <<<"$out")
    [[ "$state" == STOPPED ]] && break
    [[ "$state" == STOP_PENDING ]] || e2e_fail "while stopping: $out"
    now=$(( $(sed -n 's/^ *CHECKPOINT *: \(0x[0-9a-f]*\).*/\1/p' <<<"$out") ))
    (( now >= seen )) || e2e_fail "the checkpoint fell from $seen to $now"
    seen=$now
    sleep 0.2
  done
  win_alive "$pid" && e2e_fail "the demo outlived the service's stop"
  demo_web_answers && e2e_fail "the demo's web interface still answers after the stop"
  wait_until 10 panel_gone || e2e_fail "the panel still answers after the stop"
  grep -qE 'WIN32_EXIT_CODE +: 0 ' <<<"$out" || e2e_fail "exit code of a stop: $out"
  echo "ok: sc stop: STOP_PENDING (checkpoint up to $seen), the demo and 8080 gone, then STOPPED"

  # A busy port ends the service with an exit code of its own. The listener
  # takes the port over the stopped manager's connections in TIME_WAIT
  # (SO_REUSEADDR), which a bind refuses without it; a live listener still
  # keeps the manager out.
  python3 -c 'import socket,sys,time
s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1",9090)); s.listen(); print("listening",flush=True); time.sleep(600)' >"$work/busy.txt" &
  local busy=$!
  pids+=("$busy")
  wait_until 10 grep -q listening "$work/busy.txt" || e2e_fail "no listener to make the port busy"
  "$WINE" sc start GarrowinManager >/dev/null 2>&1 || true
  wait_until 60 bash -c "'$WINE' sc query GarrowinManager 2>/dev/null | grep -qE 'SERVICE_EXIT_CODE +: 1 '" ||
    e2e_fail "a busy port did not end the service with exit code 1: $(service_query)"
  out=$(service_query)
  grep -qE 'STATE +: 1 +STOPPED' <<<"$out" && grep -qE 'WIN32_EXIT_CODE +: 1066 ' <<<"$out" ||
    e2e_fail "busy port: $out"
  kill "$busy"; wait "$busy" 2>/dev/null || true
  echo "ok: a busy port ends the service: STOPPED, WIN32_EXIT_CODE 1066, SERVICE_EXIT_CODE 1"

  # Removing a running service stops it first.
  "$WINE" sc start GarrowinManager >/dev/null 2>&1 || true
  wait_until 60 service_is RUNNING || e2e_fail "not RUNNING after the second sc start: $(service_query)"
  wait_until 30 status_is running || e2e_fail "the demo is not running again"
  pid=$(current_pid)
  rc=0; out=$(cd "$dir" && "${gui[@]}" --uninstall-service 2>&1 | tr -d '\r') || rc=$?
  [[ $rc -eq 0 && "$out" == $'Stopping the service GarrowinManager...\nStopped the service GarrowinManager.\nRemoved the service GarrowinManager.' ]] ||
    e2e_fail "uninstall: status $rc, '$out'"
  service_absent || e2e_fail "the service is still there: $(service_query)"
  win_alive "$pid" && e2e_fail "the demo outlived the uninstall"
  demo_web_answers && e2e_fail "the demo's web interface answers after the uninstall"
  echo "ok: uninstall stops the running service, waits for it and removes it"

  rc=0; out=$(cd "$dir" && "${gui[@]}" --uninstall-service 2>&1 | tr -d '\r') || rc=$?
  [[ $rc -eq 1 && "$out" == "garrowin-gui: the service GarrowinManager is not installed" ]] ||
    e2e_fail "uninstall of a missing service: status $rc, '$out'"
  echo "ok: uninstalling a missing service exits 1"
}

# run_windows_e2e ROOT WORK [FOLDER]: every case with the build's programs,
# or only the demo case with the programs of an unpacked zip's FOLDER.
run_windows_e2e() {
  root=$1
  work=$2
  e2e_fixture="$root/build-win/tests/windows/fixtures/win_child.exe"
  "$WINE" "$root/build-win/tests/windows/fixtures/win_forward.exe" 9091 9090 >"$work/forward.txt" 2>&1 &
  pids+=("$!")
  disown "$!"  # ended by the cleanup, without a job notice
  wait_until 60 grep -q forwarding "$work/forward.txt" || e2e_fail "the forwarder did not start"
  if [[ $# -ge 3 ]]; then
    e2e_gui="$3/garrowin-gui.exe" e2e_demo_exe="$3/garrowin.exe" e2e_demo_config="$3/config.yaml"
    e2e_demo
    e2e_options
    return
  fi
  e2e_gui="$root/build-win/src/garrowin-gui.exe"
  e2e_demo_exe="$root/build-win/demo/garrowin.exe" e2e_demo_config="$root/demo/config.yaml"
  e2e_demo
  e2e_options
  e2e_cmd_child
  e2e_held_config
  e2e_keep_running
  e2e_service
  e2e_on_event
}
