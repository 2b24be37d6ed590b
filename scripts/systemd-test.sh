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
cleanup() {
  [[ -n "$nspawn_pid" ]] && kill "$nspawn_pid" 2>/dev/null && wait "$nspawn_pid" 2>/dev/null || true
  rm -rf "$root" "$root.console"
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
