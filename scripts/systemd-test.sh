#!/usr/bin/env bash
# The .deb under a real systemd: a minimal Debian tree (mmdebstrap) booted
# with systemd-nspawn on a private network, the package installed, the demo
# put in the real server's place and the unit enabled. Then:
#   - the boot starts the manager (Type=notify: active once READY=1 came),
#     the panel answers and the demo runs;
#   - systemctl status shows the manager's status line;
#   - an upgrade under a flood of requests: the same package with its version
#     raised, installed with dpkg -i (its postinst reloads the running
#     service), then systemctl reload: the manager switches in place each
#     time, its PID (MainPID), the demo's PID and NRestarts unchanged, no
#     connection refused and every request to the demo answered;
#   - kill -9 of the manager: Restart= brings it back, the demo running again;
#   - systemctl stop interrupts the demo first (its graceful stop).
# Needs root, systemd-container and mmdebstrap (not in scripts/setup.sh: it is
# not part of CI). systemd-container must be the version of the host's
# systemd: a plain install takes the newest one and upgrades the host's
# systemd with it. So:
#   apt-get install --no-install-recommends mmdebstrap \
#     systemd-container="$(dpkg-query -W -f='${Version}' systemd)"
# Usage: scripts/systemd-test.sh PACKAGE.deb [TREE_CACHE_DIR]
set -euo pipefail
deb=$(realpath "$1")
cache=${2:-/var/tmp/garrowin-systemd-tree}
nspawn=${NSPAWN:-systemd-nspawn}  # may hold a command with its arguments
mmdebstrap=${MMDEBSTRAP:-mmdebstrap}

if [[ ! -x "$cache/lib/systemd/systemd" ]]; then
  rm -rf "$cache"
  "$mmdebstrap" --mode=root --variant=apt --include=systemd,systemd-sysv,dbus,adduser,curl,procps,man-db \
    bookworm "$cache" http://deb.debian.org/debian
fi
root=$(mktemp -d /var/tmp/garrowin-systemd.XXXXXX)
leader=""
nspawn_pid=""
floods=()
cleanup() {
  # A flood still running (a failure during the upgrade) is stopped first:
  # its processes are the container's but not its units', and would hold up
  # the container's shutdown.
  if [[ ${#floods[@]} -gt 0 ]]; then
    inside touch /run/flood-stop 2>/dev/null || true
    wait "${floods[@]}" 2>/dev/null || true
  fi
  [[ -n "$nspawn_pid" ]] && kill "$nspawn_pid" 2>/dev/null && wait "$nspawn_pid" 2>/dev/null || true
  rm -rf "$root" "$root.console" "$root".flood*
}
trap cleanup EXIT
cp -a "$cache/." "$root/"
cp "$deb" "$root/tmp/garrowin.deb"
chroot "$root" dpkg -i /tmp/garrowin.deb
chroot "$root" sh -c 'ln -s garrowin-demo-server /opt/garrowin/garrowin &&
  cp /usr/share/doc/garrowin-manager/config.yaml.example /opt/garrowin/config.yaml &&
  systemctl enable garrowin-manager.service && getent group garrowin'

# No registration and no scope of its own: it needs no system bus (and runs
# where the host has none).
$nspawn --quiet --keep-unit --register=no --private-network -D "$root" -b >"$root.console" 2>&1 &
nspawn_pid=$!
inside() { nsenter -t "$leader" -a "$@"; }
fail() {
  echo "systemd-test: $*"
  tail -20 "$root.console"
  [[ -n "$leader" ]] && inside journalctl -u garrowin-manager --no-pager | tail -40
  exit 1
}
wait_for() {  # wait_for SECONDS COMMAND...
  local until=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do ((SECONDS < until)) || return 1; sleep 0.2; done
}
# The container's init: the child of systemd-nspawn.
wait_for 30 pgrep -P "$nspawn_pid" || fail "no container"
leader=$(pgrep -P "$nspawn_pid" | head -1)
wait_for 60 inside systemctl is-active --quiet garrowin-manager || fail "the manager did not become active"
status() { inside curl -s 127.0.0.1:9090/api/status; }
demo_running() { status | grep -q '"status":"running"'; }
main_pid() { inside systemctl show -P MainPID garrowin-manager; }
wait_for 20 demo_running || fail "the demo is not running: $(status)"
echo "== started: $(status)"
line=$(inside systemctl status garrowin-manager --no-pager | grep 'Status: ' || true)
[[ "$line" == *'Status: "Protection server running (PID '* ]] ||
  fail "no status line: $(inside systemctl status garrowin-manager --no-pager)"
echo "== systemctl status:$line"

main=$(main_pid)
demo=$(status | sed -n 's/.*"pid":\([0-9]*\).*/\1/p')
restarts=$(inside systemctl show -P NRestarts garrowin-manager)
manager() { inside curl -s 127.0.0.1:9090/api/manager; }
# The newer package: this one, its version raised, so that dpkg takes it for an
# upgrade and replaces the manager's file under the running manager.
mkdir "$root.newer"
dpkg-deb -R "$deb" "$root.newer/tree"
sed -i 's/^Version: .*/&+upgrade1/' "$root.newer/tree/DEBIAN/control"
dpkg-deb --build --root-owner-group "$root.newer/tree" "$root/var/tmp/garrowin-newer.deb" >/dev/null
rm -rf "$root.newer"
# The flood: four loops side by side, each one request to the panel and one
# to the demo after the other, each status code and curl's exit code a line,
# until told to stop (bounded in any case).
inside rm -f /run/flood-stop
for loop in 1 2 3 4; do
  inside sh -c 'i=0
    while [ $i -lt 100000 ] && [ ! -e /run/flood-stop ]; do
      curl -s -o /dev/null -m 5 -w "panel %{http_code} %{exitcode}\n" 127.0.0.1:9090/api/status
      curl -s -o /dev/null -m 5 -w "demo %{http_code} %{exitcode}\n" 127.0.0.1:8080/
      i=$((i + 1))
    done' >"$root.flood.$loop" &
  floods+=("$!")
done
wait_for 10 grep -q 'demo' "$root.flood.4" || fail "the flood did not start"
upgrade_out=$(inside dpkg -i /var/tmp/garrowin-newer.deb 2>&1) || fail "dpkg -i of the newer package: $upgrade_out"
grep -q 'did not switch' <<<"$upgrade_out" && fail "the postinst did not switch the manager: $upgrade_out"
after_upgrade=$(manager)
inside systemctl reload garrowin-manager || fail "systemctl reload failed: $(manager)"
inside touch /run/flood-stop
wait "${floods[@]}" || true
cat "$root".flood.* >"$root.flood"
after_reload=$(manager)
[[ "$(main_pid)" == "$main" ]] || fail "MainPID changed from $main to $(main_pid)"
[[ "$(status | sed -n 's/.*"pid":\([0-9]*\).*/\1/p')" == "$demo" ]] || fail "the demo's PID changed: $(status)"
[[ "$(inside systemctl show -P NRestarts garrowin-manager)" == "$restarts" ]] || fail "a restart was counted"
inside systemctl is-active --quiet garrowin-manager || fail "not active after the reload"
# Before the switch the kernel names the replaced file "... (deleted)".
exe=$(inside readlink "/proc/$main/exe")
[[ "$exe" == "$(inside readlink -f /usr/bin/garrowin-gui)" ]] || fail "the manager runs $exe, not the installed file"
image() { sed -n 's/.*"image":\([0-9]*\).*/\1/p' <<<"$1"; }
[[ "$(image "$after_upgrade")" == 2 && "$(image "$after_reload")" == 3 ]] ||
  fail "not one image more at each switch: after dpkg -i $after_upgrade, after the reload $after_reload"
grep -q '"lastReload":{"result":"switched"' <<<"$after_reload" || fail "the last reload: $after_reload"
# No connection is refused (the listening socket outlives the exec) and the
# demo answers every request. A request to the panel that the old image had
# taken when it executed the new one ends unanswered (curl: 52, empty reply;
# 56, reset); those are counted.
failed=$(grep -cvE '^(panel|demo) 200 0$|^panel 000 (52|56)$' "$root.flood" || true)
[[ "$failed" == 0 ]] ||
  fail "$failed of $(wc -l <"$root.flood") requests failed: $(grep -vE ' 200 0$' "$root.flood" | sort | uniq -c)"
ended=$(grep -cE '^panel 000 (52|56)$' "$root.flood" || true)
echo "== upgraded with dpkg -i, then reloaded: MainPID $main and the demo's PID $demo unchanged," \
  "$restarts restart(s); of $(wc -l <"$root.flood") requests under way none refused, $ended to the panel ended" \
  "unanswered by the exec"

inside kill -9 "$main"
restarted() { local now; now=$(main_pid); [[ "$now" != "$main" && "$now" != 0 ]]; }
wait_for 30 restarted || fail "no restart after kill -9"
wait_for 30 demo_running || fail "the demo is not running after the restart: $(status)"
newdemo=$(status | sed -n 's/.*"pid":\([0-9]*\).*/\1/p')
[[ "$newdemo" != "$demo" ]] || fail "the same demo after the restart"
echo "== restarted after kill -9: $(inside systemctl show -P NRestarts garrowin-manager) restart(s); $(status)"

inside systemctl stop garrowin-manager
log=$(inside journalctl -u garrowin-manager --no-pager -o cat)
grep -q 'Server stopped gracefully' <<<"$log" || fail "no graceful stop"
inside journalctl -u garrowin-manager --no-pager -p warning -o cat | sed 's/^/  warning: /'
echo "== stopped: $(tail -4 <<<"$log" | tr '\n' ';')"
echo "systemd-test: passed"
