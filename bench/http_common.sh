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
