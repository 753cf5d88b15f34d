#!/usr/bin/env bash
# The miner's HTTP service on loopback, in one run of about a minute and a half:
#  (a) whole-shard uploads of 4 MiB shards, 8 concurrent clients, next to hashing (root and
#      CID digest) and durably writing (partial file, fsync, rename, directory fsync) the same
#      bytes with the same concurrency (goal: >= 0.9x; libp2p uploads likewise);
#  (b) GET /shards/{name} of a 4 MiB shard, 16 concurrent clients, next to nginx serving the
#      same file (goal: >= 1.1x);
# and the miner process's peak memory. Extra arguments go to the driver (-uploads N,
# -get-seconds S).
#
#   bench/http_service.sh [driver args...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${KORVEL_BENCH_BUILD:-build/bench}"

# shellcheck source=bench/nginx.sh
. bench/nginx.sh
find_nginx

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF \
  -DKORVEL_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" --target korvel-miner http_service_driver

# The work directory sits in the build tree, so the baseline and the miner write to the same
# file system (not a tmpfs /tmp).
mkdir -p "$build/bench"
work="$(mktemp -d "$(cd "$build/bench" && pwd)/http-service.XXXXXX")"
# nginx's workers run as an unprivileged user: they may pass through here and read www/.
chmod 711 "$work"
nginx_pid=""
driver_pid=""
cleanup() {
  # The driver ends the miner it started when it is told to stop.
  if [ -n "$driver_pid" ] && kill -0 "$driver_pid" 2>/dev/null; then
    kill -TERM "$driver_pid" 2>/dev/null || true
    wait "$driver_pid" 2>/dev/null || true
  fi
  if [ -n "$nginx_pid" ] && kill -0 "$nginx_pid" 2>/dev/null; then
    kill -QUIT "$nginx_pid" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$nginx_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nginx_pid" 2>/dev/null || true
  fi
  # KORVEL_BENCH_KEEP=1 keeps the miner's log (and the rest) for a look afterwards.
  if [ "${KORVEL_BENCH_KEEP:-0}" = 1 ]; then
    rm -rf "$work/miner-data" "$work/baseline"
    echo "http_service.sh: kept $work" >&2
  else
    rm -rf "$work"
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

port=18080
while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
start_nginx "$work" "$port" 1024

# In the background, so that a signal to this script is handled at once.
"$build/bench/http_service_driver" -miner "$build/cmd/korvel-miner/korvel-miner" -work "$work" \
  -nginx-url "http://127.0.0.1:$port/shard.bin" -nginx-root "$work/www" "$@" &
driver_pid=$!
status=0
wait "$driver_pid" || status=$?
driver_pid=""
exit "$status"
