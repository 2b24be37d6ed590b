#!/usr/bin/env bash
# The .deb under a real systemd: a minimal Debian tree (mmdebstrap) booted
# with systemd-nspawn on a private network, the package installed, the demo
# put in the real server's place and the unit enabled. Then:
#   - the boot starts the manager (Type=notify: active once READY=1 came),
#     the panel answers and the demo runs;
#   - systemctl status shows the manager's status line;
#   - kill -9 of the manager: Restart= brings it back, the demo running again;
#   - systemctl stop interrupts the demo first (its graceful stop).
# Needs root, systemd-container and mmdebstrap (not in scripts/setup.sh: it is
# not part of CI). Usage: scripts/systemd-test.sh PACKAGE.deb [TREE_CACHE_DIR]
set -euo pipefail
deb=$(realpath "$1")
cache=${2:-/var/tmp/garrowin-systemd-tree}
nspawn=${NSPAWN:-systemd-nspawn}
mmdebstrap=${MMDEBSTRAP:-mmdebstrap}

if [[ ! -x "$cache/lib/systemd/systemd" ]]; then
  rm -rf "$cache"
  "$mmdebstrap" --mode=root --variant=apt --include=systemd,systemd-sysv,dbus,adduser,curl,procps,man-db \
    bookworm "$cache" http://deb.debian.org/debian
fi
root=$(mktemp -d /var/tmp/garrowin-systemd.XXXXXX)
leader=""
nspawn_pid=""
cleanup() {
  [[ -n "$nspawn_pid" ]] && kill "$nspawn_pid" 2>/dev/null && wait "$nspawn_pid" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
cp -a "$cache/." "$root/"
cp "$deb" "$root/tmp/garrowin.deb"
chroot "$root" dpkg -i /tmp/garrowin.deb
chroot "$root" sh -c 'ln -s garrowin-demo-server /opt/garrowin/garrowin &&
  cp /usr/share/doc/garrowin-manager/config.yaml.example /opt/garrowin/config.yaml &&
  systemctl enable garrowin-manager.service && getent group garrowin'

"$nspawn" --quiet --register=no --private-network -D "$root" -b >"$root.console" 2>&1 &
nspawn_pid=$!
in() { nsenter -t "$leader" -a "$@"; }
fail() { echo "systemd-test: $*"; [[ -n "$leader" ]] && in journalctl -u garrowin-manager --no-pager | tail -40; exit 1; }
wait_for() {  # wait_for SECONDS COMMAND...
  local until=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do ((SECONDS < until)) || return 1; sleep 0.2; done
}
# The container's init: the child of systemd-nspawn.
wait_for 30 pgrep -P "$nspawn_pid" || fail "no container"
leader=$(pgrep -P "$nspawn_pid" | head -1)
wait_for 60 in systemctl is-active --quiet garrowin-manager || fail "the manager did not become active"
status() { in curl -s 127.0.0.1:9090/api/status; }
wait_for 20 sh -c "$(declare -f in status); leader=$leader; status | grep -q '\"status\":\"running\"'" ||
  fail "the demo is not running: $(status)"
echo "== started: $(status)"
in systemctl status garrowin-manager --no-pager | grep -q 'Status: "Protection server running (PID' ||
  fail "no status line: $(in systemctl status garrowin-manager --no-pager)"

main=$(in systemctl show -P MainPID garrowin-manager)
demo=$(status | sed -n 's/.*"pid":\([0-9]*\).*/\1/p')
in kill -9 "$main"
wait_for 30 sh -c "[ \"\$(nsenter -t $leader -a systemctl show -P MainPID garrowin-manager)\" != $main ] &&
  [ \"\$(nsenter -t $leader -a systemctl show -P MainPID garrowin-manager)\" != 0 ]" || fail "no restart after kill -9"
wait_for 30 sh -c "$(declare -f in status); leader=$leader; status | grep -q '\"status\":\"running\"'" ||
  fail "the demo is not running after the restart: $(status)"
newdemo=$(status | sed -n 's/.*"pid":\([0-9]*\).*/\1/p')
[[ "$newdemo" != "$demo" ]] || fail "the same demo after the restart"
echo "== restarted after kill -9: $(in systemctl show -P NRestarts garrowin-manager) restart(s); $(status)"

in systemctl stop garrowin-manager
log=$(in journalctl -u garrowin-manager --no-pager -o cat)
grep -q 'Server stopped gracefully' <<<"$log" || fail "no graceful stop"
in journalctl -u garrowin-manager --no-pager -p warning -o cat | sed 's/^/  warning: /'
echo "== stopped: $(grep -E 'Stopping server|gracefully|Server stopped' <<<"$log" | tail -3 | tr '\n' ';')"
echo "systemd-test: passed"
