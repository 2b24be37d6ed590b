# shellcheck shell=bash
# Sourced by the HTTP benchmarks.

# A stand-in protection server at $1 that fills the log with 1000 lines of
# 100 bytes, then waits.
write_full_log_server() {
  cat > "$1" <<'SH'
#!/bin/sh
i=0
while [ $i -lt 1000 ]; do
  printf '%0100d\n' $i
  i=$((i+1))
done
exec sleep 3600
SH
  chmod +x "$1"
}

# prepare_managers WORK_DIR: the stand-in server and a browser opener that
# opens nothing, for start_manager.
prepare_managers() {
  write_full_log_server "$1/garrowin"
  mkdir -p "$1/bin"; printf '#!/bin/sh\n' > "$1/bin/xdg-open"; chmod +x "$1/bin/xdg-open"
}

# start_manager WORK_DIR BUILD_DIR PORT: runs that build's manager in a
# folder of its own (beside its stand-in server), waits until it answers
# and sets `started` to its pid.
start_manager() {
  local dir="$1/m$3"
  mkdir -p "$dir"
  cp "$2/src/garrowin-gui" "$1/garrowin" "$dir/"
  (cd "$dir" && PATH="$1/bin:/usr/bin:/bin" exec ./garrowin-gui --port "$3" >/dev/null 2>&1) &
  # shellcheck disable=SC2034  # the caller's
  started=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$3/api/status" && break; sleep 0.05; done
}

# fill_log PORT: starts the stand-in server and waits for its 1000 lines.
fill_log() {
  local n
  curl -s -X POST "http://127.0.0.1:$1/api/start" >/dev/null
  for _ in $(seq 200); do
    n=$(curl -s "http://127.0.0.1:$1/api/logs" | grep -o '"\[' | wc -l)
    [[ "$n" -ge 1000 ]] && break; sleep 0.05
  done
}

# nginx serving the files of $1/www on
# 127.0.0.1:$2, with what a static file server is fastest with (sendfile,
# no access log, keep-alive without end). Sets nginx_pid; fails unless
# nginx answers 200 for every file named after the port.
# Usage: start_nginx WORK_DIR PORT FILE...
start_nginx() {
  local work=$1 port=$2 code f
  shift 2
  # nginx's workers run as another user: the files must be theirs to read.
  chmod 755 "$work"
  cat > "$work/nginx.conf" <<NGINX
worker_processes auto;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  server { listen 127.0.0.1:$port; root $work/www; }
}
NGINX
  nginx -c "$work/nginx.conf" -p "$work" &
  # shellcheck disable=SC2034  # the caller's, to end it
  nginx_pid=$!
  for _ in $(seq 100); do curl -s -o /dev/null "http://127.0.0.1:$port/$1" && break; sleep 0.05; done
  for f in "$@"; do
    code=$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/$f")
    [[ "$code" == 200 ]] || { echo "nginx answers $code for /$f" >&2; return 1; }
  done
}
