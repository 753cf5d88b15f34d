/*
 * Keeps a host's place in the DHT and publishes a miner under a key derived from its address. The
 * library's calls are asynchronous tasks, which runOn() turns into blocking ones. NewDiscovery()
 * connects the bootstrap peers before bootstrapping the DHT, and closes the DHT if either step
 * fails. Announce() then needs a peer in the routing table, which WaitForRoutingPeers() waits for.
 */
#include "p2pnet/discovery.h"

#include "libp2p/io/run_sync.h"

namespace korvel::p2pnet {

namespace {

using namespace std::chrono_literals;

constexpr auto kRoutingPollInterval = 500ms;

std::string trimmedLower(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const size_t start = s.find_first_not_of(kBlanks);
  if (start == std::string_view::npos) return {};
  // Only ASCII letters are lowered, so the key does not depend on the locale. For " KVL1Miner "
  // start is 1 and the last non-blank is 9, which gives the 9 characters "kvl1miner".
  std::string out(s.substr(start, s.find_last_not_of(kBlanks) - start + 1));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

libp2p::TimePoint deadlineOf(const Context& ctx) {
  return ctx.deadline() ? *ctx.deadline() : libp2p::TimePoint{};
}

template <class T>
T runOn(libp2p::Host& host, libp2p::Task<T> task) {
  return libp2p::runSync(libp2p::asio::make_strand(host.executor()), std::move(task));
}

}  // namespace

libp2p::Cid MinerKey(std::string_view address) {
  return libp2p::Cid::rawSha256(asBytes("korvel/miner/" + trimmedLower(address)));
}

Result<void> Discovery::WaitForRoutingPeers(const Context& ctx) const {
  for (;;) {
    // Tested before the sleep, so a context that has already ended still succeeds when a peer is
    // present.
    if (dht && dht->routingTableSize() > 0) return {};
    if (auto slept = ctx.sleep(systemClock(), kRoutingPollInterval); !slept) {
      return fail(wrap(slept.error(), "dht routing table still empty"));
    }
  }
}

Result<void> Discovery::Announce(const Context& ctx, std::string_view address,
                                 std::span<const libp2p::Multiaddr> ownAddrs) {
  if (!ownAddrs.empty()) {
    // Done before provide() so that the record can carry these addresses. They stay in the store
    // even if the announcement then fails.
    host->peerStore().addAddrs(host->id(), {ownAddrs.begin(), ownAddrs.end()});
  }
  if (auto e = ctx.err()) return fail(wrapf(*e, "announce {}", address));
  if (!dht) return failf("announce {}: kad-dht is closed", address);
  libp2p::kad::QueryOptions opts{deadlineOf(ctx), ctx.stopToken()};
  auto r = runOn(*host, dht->provide(MinerKey(address), opts));
  if (!r) return fail(wrapf(r.error(), "announce {}", address));
  return {};
}

void Discovery::Close() {
  if (!dht) return;
  runOn(*host, dht->close());
}

Result<std::shared_ptr<Discovery>> NewDiscovery(const Context& ctx,
                                                std::shared_ptr<libp2p::Host> host,
                                                std::span<const libp2p::PeerInfo> bootstrapPeers,
                                                bool serverMode) {
  if (!host) return fail("p2pnet: host is required");
  libp2p::kad::DhtConfig config;
  config.serverMode = serverMode;
  auto dht = libp2p::kad::Dht::create(host, config);
  if (!dht) return fail(wrap(dht.error(), "kad-dht"));
  // Built before the connects so that a failure can go through Close() and not leave the DHT
  // serving on the host.
  auto discovery = std::make_shared<Discovery>(*dht, host);
  for (const auto& peer : bootstrapPeers) {
    if (peer.id.empty()) continue;
    host->peerStore().addAddrs(peer.id, peer.addrs, true);
    Result<> connected;
    // connect() gets the deadline but not the stop token, so a stop request is looked for before
    // each peer.
    if (auto e = ctx.err()) {
      connected = fail(*e);
    } else {
      connected = runOn(*host, host->connect(peer, deadlineOf(ctx)));
    }
    if (!connected) {
      discovery->Close();
      return fail(wrapf(connected.error(), "bootstrap {}", peer.id.toString()));
    }
  }
  if (!bootstrapPeers.empty()) {
    if (auto b = runOn(*host, (*dht)->bootstrap()); !b) {
      discovery->Close();
      return fail(wrap(b.error(), "kad-dht bootstrap"));
    }
  }
  return discovery;
}

}  // namespace korvel::p2pnet
