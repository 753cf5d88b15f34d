#!/usr/bin/env bash
# The miner's HTTP service under hostile load on loopback (about two minutes per server): in
# each of three phases 20,000 connections from 127.0.0.2 (half a request line; a GET of a
# 16 MiB shard that is never read; 4 KiB of random bytes), while /health is asked from
# 127.0.0.1 every 100 ms. Goals: /health within 100 ms in every phase, the miner alive, fewer
# than 64 threads, less than 512 MiB resident, and back to its idle figures afterwards. The same
# phases then run against nginx serving the same file, for comparison.
#
#   bench/http_load.sh [driver args...]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${KORVEL_BENCH_BUILD:-build/bench}"

# shellcheck source=bench/nginx.sh
. bench/nginx.sh
find_nginx

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF \
  -DKORVEL_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" \
  --target korvel-miner korvel-fake-network http_load_driver

mkdir -p "$build/bench"
work="$(mktemp -d "$(cd "$build/bench" && pwd)/http-load.XXXXXX")"
chmod 711 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -f "$work/nginx/nginx.pid" ] && kill -QUIT "$(cat "$work/nginx/nginx.pid")" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

free_port() {
  local port=$1
  while (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; do port=$((port + 1)); done
  echo "$port"
}

# The fake network and a miner on it, uploads unauthenticated, one 16 MiB shard on disk.
(umask 077 && od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$work/key")
"$build/testing/fake_network_main/korvel-fake-network" -fund-key-file "$work/key" \
  >"$work/fake-network.out" 2>"$work/fake-network.log" &
pids+=($!)
for _ in $(seq 100); do grep -q '^chain-rpc=' "$work/fake-network.out" && break; sleep 0.1; done
gateway="$(sed -n 's/^gateway=//p' "$work/fake-network.out")"
port="$(free_port 19090)"
"$build/cmd/korvel-miner/korvel-miner" -gateway "$gateway" -key-stdin -data "$work/data" \
  -addr "127.0.0.1:$port" -endpoint "http://miner.example.net:$port" -capacity 1000000000 \
  -upload-auth off -repair=false <"$work/key" 2>"$work/miner.log" &
miner=$!
pids+=("$miner")
for _ in $(seq 200); do
  curl -fsS "http://127.0.0.1:$port/health" >/dev/null 2>&1 && break
  kill -0 "$miner" 2>/dev/null || { cat "$work/miner.log" >&2; exit 1; }
  sleep 0.1
done
hash="$(printf 'load' | sha256sum | cut -d' ' -f1)"
head -c $((16 << 20)) /dev/urandom >"$work/data/shards/$hash.bin"

echo "== korvel-miner (pid $miner, port $port)"
"$build/bench/http_load_driver" -port "$port" -pids "$miner" -get "/shards/$hash.bin" \
  -health /health "$@" || echo "korvel-miner: a goal was missed"
grep -c "connection limit reached" "$work/miner.log" | sed 's/^/miner log lines about the caps: /'

# nginx serving the same file and a health file.
nport="$(free_port 18090)"
start_nginx "$work" "$nport" 16384
cp "$work/data/shards/$hash.bin" "$work/www/shard.bin"
echo ok >"$work/www/health"
chmod 644 "$work/www/"*
master="$nginx_pid"
sleep 0.5
npids="$(echo "$master" $(pgrep -P "$master") | tr ' ' ',')"
echo "== nginx (pids $npids, port $nport)"
"$build/bench/http_load_driver" -port "$nport" -pids "$npids" -get /shard.bin -health /health \
  "$@" || echo "nginx: a goal was missed"
