// A shard network peer for the hole punching test, run inside a network namespace: a circuit
// relay, or a host built by NewHost with relay and hole punching on that serves one shard and
// fetches one from a peer known only by its relayed address. The stdin/stdout protocol is the js
// peers': a ready line, then one JSON request a line, each answered with one JSON line.
//
// Usage: netns_node '<json config>'
//   {"role":"relay","listen":ma}
//   {"role":"peer","listen":ma,"relay":"<relay ma>/p2p/<id>","shardSize":n}
// Requests: {"op":"fetch","peer":id,"addr":relayed ma,"hash":h}
//   -> {"status","size","sha256","via": the remote address of the connection it ran on}

#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "crypto/sha256.h"
#include "libp2p/crypto/peer_info.h"
#include "libp2p/io/framed.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/net_error.h"
#include "libp2p/io/run_sync.h"
#include "libp2p/relay/test_relay.h"
#include "libp2p/sync/blocking_host.h"
#include "p2pnet/connect_peer.h"
#include "p2pnet/host.h"
#include "p2pnet/reserve_circuit.h"
#include "p2pnet/shard_server.h"
#include "util/hex.h"
#include "x/storage/types/shard_merkle.h"

namespace {

using namespace korvel;
using namespace std::chrono_literals;
using nlohmann::json;

// endl flushes each line. The test reads through a pipe and would otherwise wait for output still
// held in the buffer.
void say(const json& j) { std::cout << j.dump() << std::endl; }

Bytes pattern(size_t n) {
  Bytes out(n);
  // The content follows from the size alone: byte 8191 is 232, and byte 8192, where the shifted
  // term becomes 1, is 8.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + 7 + (i >> 13));
  return out;
}

// Sends one framed JSON request and returns the raw reply, with the status byte still in front for
// the caller to split off. Stream and hash are taken by value because the coroutine needs them
// across its suspensions.
libp2p::Task<Result<Bytes>> fetchShard(std::shared_ptr<libp2p::Stream> s, std::string hash) {
  const std::string request = json{{"hash", hash}}.dump();
  if (auto w = co_await libp2p::writeFramed(*s, asBytes(request)); !w) co_return fail(w.error());
  // Closes only the sending side, which marks the end of the request while the reply can still be
  // read.
  if (auto c = co_await s->closeWrite(); !c) co_return fail(c.error());
  Bytes out;
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n) {
      // End of stream is the one successful way out. After any other error the bytes read so far
      // are dropped, so a broken transfer cannot pass for a short shard.
      if (libp2p::isNetError(n.error(), libp2p::NetErrc::kEof)) co_return out;
      co_return fail(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
}

// Waits for stdin to close (the test's end of the pipe going away).
void untilStdinCloses() {
  std::string line;
  // Lines that arrive are discarded; only the end of input matters to the relay.
  while (std::getline(std::cin, line)) {
  }
}

int runRelay(const json& config) {
  libp2p::IoThreads io(2);
  libp2p::HostConfig cfg(*libp2p::PrivateKey::generateEd25519());
  cfg.listenAddrs = {*libp2p::Multiaddr::parse(config.at("listen").get<std::string>())};
  cfg.enableQuic = config.value("quic", false);
  auto host = *libp2p::Host::create(io.executor(), cfg);
  if (auto ok = libp2p::runSync(io.executor(), host->listen()); !ok) {
    std::fprintf(stderr, "relay: %s\n", ok.error().text().c_str());
    return 1;
  }
  auto relay = libp2p::relay::testing::TestRelay::attach(host);
  // Printed only once the host listens and the relay is attached, because the test starts the
  // peers after this line.
  say({{"event", "ready"}, {"id", host->id().toString()}});
  untilStdinCloses();
  libp2p::runSync(io.executor(), host->close());
  return 0;
}

// Starts the host and its shard server, reserves a slot on the relay, announces itself and then
// answers requests until stdin closes. Failures before the ready line end the process with 1;
// later ones go into the answer to the request.
int runPeer(const json& config) {
  libp2p::IoThreads io(2);
  std::vector<std::string> listen = {config.at("listen").get<std::string>()};
  const std::string quicListen = config.value("quicListen", std::string());
  if (!quicListen.empty()) listen.push_back(quicListen);
  auto host =
      p2pnet::NewHost(io.executor(), "", listen, std::nullopt, true, true, !quicListen.empty());
  if (!host) {
    std::fprintf(stderr, "peer: %s\n", host.error().text().c_str());
    return 1;
  }
  const Bytes shard = pattern(config.at("shardSize").get<size_t>());
  const std::string hash = storage::ShardHash(shard);
  // The handler holds references to shard and hash, so both must stay alive for as long as the
  // server can call it.
  auto server = p2pnet::NewShardServer(
      *host, [&](const Context&, const p2pnet::ShardRequest& req) -> Result<Bytes> {
        if (req.Hash != hash) return fail("no such shard");
        return shard;
      });
  if (!server) return 1;

  auto relay = libp2p::peerInfoFromP2pAddr(config.at("relay").get<std::string>());
  if (!relay) return 1;
  // Starting as a failure makes the loop run at least once.
  Result<libp2p::Multiaddr> relayed = fail("not tried");
  // Up to 50 attempts with 200 ms after each failure, so about 10 seconds of waiting plus the time
  // the calls take.
  for (int i = 0; i < 50 && !relayed; ++i) {
    relayed = p2pnet::ReserveCircuit(Context(), host->get(), relay->id, relay->addrs);
    if (!relayed) std::this_thread::sleep_for(200ms);
  }
  if (!relayed) {
    std::fprintf(stderr, "peer: %s\n", relayed.error().text().c_str());
    return 1;
  }
  // The ready line carries the relayed address that the other peer will dial, so it cannot be sent
  // before the reservation succeeds.
  say({{"event", "ready"},
       {"id", (*host)->id().toString()},
       {"relayed", relayed->toString()},
       {"hash", hash}});

  std::string line;
  while (std::getline(std::cin, line)) {
    // Parsing without exceptions turns a malformed line into a discarded value, and such a line
    // gets no answer.
    auto req = json::parse(line, nullptr, false);
    if (req.is_discarded()) continue;
    json answer = {{"id", req.value("id", 0)}, {"ok", false}};
    auto peer = libp2p::PeerId::parse(req.value("peer", ""));
    auto addr = libp2p::Multiaddr::parse(req.value("addr", ""));
    if (peer && addr) {
      auto connected =
          p2pnet::ConnectPeer(**host, *peer, std::span(&*addr, 1), libp2p::Clock::now() + 30s);
      // Give the hole punch its time: the peer upgrades the relayed connection on its own.
      const auto until = libp2p::Clock::now() + 30s;
      // Ends early once a direct connection exists. If none appears in 30 seconds the fetch is
      // still tried, and "via" then shows which connection it used.
      while (connected && libp2p::Clock::now() < until) {
        bool direct = false;
        // An open connection that does not pass through the relay counts as direct; a closed one
        // may still be listed.
        for (const auto& c : (*host)->connections(*peer))
          direct = direct || (!c->isClosed() && !c->relayed());
        if (direct) break;
        std::this_thread::sleep_for(50ms);
      }
      std::vector<std::string> protos = {std::string(p2pnet::kShardProtocol)};
      // A failed connect is carried over as the stream's error, so both failures are reported in
      // one place.
      auto st = connected ? libp2p::newStreamBlocking(**host, *peer, protos)
                          : Result<libp2p::BlockingStream>(fail(connected.error()));
      if (!st) {
        answer["error"] = st.error().text();
      } else {
        // Taken from the stream itself, since the host may hold a relayed and a direct connection
        // to this peer at once.
        answer["via"] = st->shared()->remoteAddr().toString();
        // The strand keeps the coroutine's steps from running at the same time on the two I/O
        // threads.
        auto got = libp2p::runSync(libp2p::asio::make_strand(io.executor()),
                                   fetchShard(st->shared(), req.value("hash", "")));
        if (!got) {
          answer["error"] = got.error().text();
        } else {
          answer["ok"] = true;
          // The first byte is the status and the rest the shard: a shard of 8388611 bytes arrives
          // as 8388612. An empty reply has no status and becomes -1 with size 0.
          answer["status"] = got->empty() ? -1 : (*got)[0];
          const BytesView body = got->empty() ? BytesView() : BytesView(*got).subspan(1);
          answer["size"] = body.size();
          answer["sha256"] = hexEncode(sha256(body));
        }
      }
    } else {
      answer["error"] = "bad request";
    }
    say(answer);
  }
  (*server)->Close();
  libp2p::runSync(libp2p::asio::make_strand(io.executor()), (*host)->close());
  return 0;
}

}  // namespace

// Exit codes tell the cases apart: 2 for unusable arguments or an unknown role, 1 for a failed
// start, 3 for the time limit.
int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto config = json::parse(argv[1], nullptr, false);
  if (config.is_discarded()) return 2;
  // Nothing outlives a test that died.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(300));
    // _Exit ends the process without running destructors, so it works even when another thread is
    // stuck.
    std::_Exit(3);
  }).detach();
  const std::string role = config.value("role", "");
  if (role == "relay") return runRelay(config);
  if (role == "peer") return runPeer(config);
  return 2;
}
