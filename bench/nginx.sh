# Sourced by the HTTP benchmarks: nginx from Debian, run with its own prefix, configuration and
# pid file and Debian's settings for static files, as the line to measure the miner against.

# Sets nginx_bin, installing nginx-light when there is none.
find_nginx() {
  nginx_bin="$(command -v nginx || true)"
  [ -n "$nginx_bin" ] || [ ! -x /usr/sbin/nginx ] || nginx_bin=/usr/sbin/nginx
  if [ -z "$nginx_bin" ]; then
    echo "$(basename "$0"): installing nginx-light" >&2
    local sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends nginx-light
    nginx_bin=/usr/sbin/nginx
  fi
}

# start_nginx <dir> <port> <worker connections>: serves <dir>/www on 127.0.0.1:<port>; sets
# nginx_pid.
start_nginx() {
  local dir="$1" port="$2" connections="$3"
  mkdir -p "$dir/nginx/logs" "$dir/nginx/tmp" "$dir/www"
  chmod 755 "$dir/www"
  # One worker per core this script may run on: nginx's "auto" counts the machine's cores, not
  # those of a taskset, and the miner sizes its I/O threads by the latter.
  local workers
  workers="$(nproc 2>/dev/null || echo 2)"
  cat >"$dir/nginx/nginx.conf" <<CONF
daemon on;
worker_processes $workers;
worker_rlimit_nofile $((connections * 2 + 64));
pid $dir/nginx/nginx.pid;
error_log $dir/nginx/logs/error.log;
events { worker_connections $connections; }
http {
  sendfile on;
  tcp_nopush on;
  types_hash_max_size 2048;
  default_type application/octet-stream;
  access_log off;
  client_body_temp_path $dir/nginx/tmp/body;
  proxy_temp_path $dir/nginx/tmp/proxy;
  fastcgi_temp_path $dir/nginx/tmp/fastcgi;
  uwsgi_temp_path $dir/nginx/tmp/uwsgi;
  scgi_temp_path $dir/nginx/tmp/scgi;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$port;
    root $dir/www;
  }
}
CONF
  "$nginx_bin" -p "$dir/nginx" -c "$dir/nginx/nginx.conf" -e "$dir/nginx/logs/error.log"
  for _ in $(seq 50); do [ -s "$dir/nginx/nginx.pid" ] && break; sleep 0.1; done
  nginx_pid="$(cat "$dir/nginx/nginx.pid")"
}
