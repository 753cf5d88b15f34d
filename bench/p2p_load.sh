#!/usr/bin/env bash
# The miner's libp2p side under hostile peers on loopback (about five minutes): the real
# program with -p2p-listen and -p2p-quic against the fake network, a js-libp2p DHT node as its
# bootstrap peer, one 4 MiB shard on disk, and from 127.0.0.2 in turn: 5,000 TCP connections
# (silent, garbage, stalled in multistream-select or Noise); 511 idle upgraded sessions; 8
# identities holding DHT and fetch streams unread; QUIC Initials with random connection ids;
# QUIC and yamux streams never read; a provider-record flood. Throughout each phase a fresh
# js-libp2p peer from 127.0.0.1 fetches the shard over TCP and QUIC and looks the miner up in
# the DHT. Goals: each fetch within 2 s and each lookup found, the miner alive, fewer than 64
# threads, less than 512 MiB resident, and back to its idle figures after each phase. Exits
# non-zero when a goal is missed.
#
#   bench/p2p_load.sh [driver args...]   (e.g. -only 1,4 -phase-seconds 20)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="${KORVEL_BENCH_BUILD:-build/bench}"

if [ ! -f testing/interop/libp2p/node_modules/libp2p/package.json ]; then
  echo "p2p_load: the js-libp2p packages are missing: run ./dev setup" >&2
  exit 1
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKORVEL_TESTS=OFF \
  -DKORVEL_BENCH=ON >/dev/null
cmake --build "$build" -j"$(nproc 2>/dev/null || echo 2)" \
  --target korvel-miner korvel-fake-network p2p_load_driver

mkdir -p "$build/bench"
work="$(mktemp -d "$(cd "$build/bench" && pwd)/p2p-load.XXXXXX")"
chmod 700 "$work"
pids=()
cleanup() {
  exec 3>&- 2>/dev/null || true  # the DHT node's stdin: it stops at its end
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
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

wait_for() { # <file> <pattern> <pid> <what>
  for _ in $(seq 900); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    if ! kill -0 "$3" 2>/dev/null; then
      echo "p2p_load: $4 stopped:" >&2
      cat "$1" >&2
      exit 1
    fi
    sleep 0.1
  done
  echo "p2p_load: $4 did not come up:" >&2
  cat "$1" >&2
  exit 1
}

# The DHT node the miner bootstraps from and announces itself to.
mkfifo "$work/kad.in"
KORVEL_PEER_LIMIT_MS=3600000 node testing/interop/libp2p/kad_peer.mjs \
  '{"listen":["/ip4/127.0.0.1/tcp/0"]}' <"$work/kad.in" >"$work/kad.out" 2>"$work/kad.log" &
pids+=($!)
kad=$!
exec 3>"$work/kad.in"
wait_for "$work/kad.out" '"event":"ready"' "$kad" "the DHT node"
bootstrap="$(node -e '
  const r = JSON.parse(require("fs").readFileSync(0, "utf8").split("\n")[0])
  const a = r.addrs.find(x => x.startsWith("/ip4/127.0.0.1/tcp/")) ?? r.addrs[0]
  console.log(a.includes("/p2p/") ? a : a + "/p2p/" + r.id)' <"$work/kad.out")"

# The fake network and a miner on it with its shard network on TCP and QUIC.
(umask 077 && od -An -tx1 -N32 /dev/urandom | tr -d ' \n' >"$work/key")
"$build/testing/fake_network_main/korvel-fake-network" -fund-key-file "$work/key" \
  >"$work/fake-network.out" 2>"$work/fake-network.log" &
pids+=($!)
wait_for "$work/fake-network.out" '^chain-rpc=' "$!" "the fake network"
gateway="$(sed -n 's/^gateway=//p' "$work/fake-network.out")"
port="$(free_port 19190)"
p2p="$(free_port 19400)"
"$build/cmd/korvel-miner/korvel-miner" -gateway "$gateway" -key-stdin -data "$work/data" \
  -addr "127.0.0.1:$port" -endpoint "http://miner.example.net:$port" -capacity 1000000000 \
  -upload-auth off -repair=false -p2p-listen "/ip4/127.0.0.1/tcp/$p2p" -p2p-quic \
  -p2p-peers "$bootstrap" <"$work/key" 2>"$work/miner.log" &
miner=$!
pids+=("$miner")
wait_for "$work/miner.log" 'p2p: announced .* in the DHT' "$miner" "the miner"
peer_id="$(sed -n 's/.*p2p: serving shards as peer \([^,]*\),.*/\1/p' "$work/miner.log" | head -1)"
account="$(sed -n 's/.*p2p: announced \(.*\) in the DHT$/\1/p' "$work/miner.log" | head -1)"

# One 4 MiB shard, filed under its sha2-256 digest so a request by CID finds it.
head -c $((4 << 20)) /dev/urandom >"$work/shard"
digest="$(sha256sum "$work/shard" | cut -d' ' -f1)"
mkdir -p "$work/data/shards"
mv "$work/shard" "$work/data/shards/$digest.bin"

echo "== korvel-miner (pid $miner, libp2p tcp and quic on 127.0.0.1:$p2p, peer $peer_id)"
# In the background, so a signal to this script ends the run at once.
"$build/bench/p2p_load_driver" -pid "$miner" -tcp "127.0.0.1:$p2p" -quic "127.0.0.1:$p2p" \
  -miner-id "$peer_id" -account "$account" -shard-sha256 "$digest" -shard-size $((4 << 20)) \
  -log "$work/miner.log" "$@" &
driver=$!
pids+=("$driver")
status=0
wait "$driver" || status=$?
((status == 0)) || echo "korvel-miner: a goal was missed"
exit "$status"
