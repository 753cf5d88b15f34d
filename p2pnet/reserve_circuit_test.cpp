/*
 * Checks the relayed address text case by case, then the errors of ReserveCircuit against a real
 * host on loopback. The first test needs no host or threads; the second starts one I/O thread and
 * closes its host at the end.
 */
#include "p2pnet/reserve_circuit.h"

#include <gtest/gtest.h>

#include "libp2p/io/io_threads.h"
#include "libp2p/io/run_sync.h"
#include "p2pnet/host.h"

namespace korvel::p2pnet {
namespace {

using libp2p::Multiaddr;
using libp2p::PeerId;

// Each call makes a new random key, so ids differ between calls and runs, and the expected texts
// must be built from them.
PeerId newPeer() {
  return PeerId::fromPublicKey(libp2p::PrivateKey::generateEd25519()->publicKey());
}

TEST(CircuitAddressTest, Forms) {
  const PeerId self = newPeer();
  const PeerId relay = newPeer();
  const PeerId other = newPeer();
  const std::string r = relay.toString();
  const std::string x = self.toString();
  struct Case {
    std::string name;
    std::vector<std::string> relayAddrs;
    std::string want;
  };
  // The first case has a second address that must not show up in the result, and the relayed case
  // has a plain second address that must not be used instead.
  const std::vector<Case> cases = {
      {"ends in the relay id",
       {"/ip4/192.0.2.7/tcp/4001/p2p/" + r, "/ip4/10.0.0.1/tcp/1"},
       "/ip4/192.0.2.7/tcp/4001/p2p/" + r + "/p2p-circuit/p2p/" + x},
      {"without the id",
       {"/ip4/192.0.2.7/tcp/4001"},
       "/ip4/192.0.2.7/tcp/4001/p2p/" + r + "/p2p-circuit/p2p/" + x},
      {"ip6",
       {"/ip6/2001:db8::1/tcp/4001"},
       "/ip6/2001:db8::1/tcp/4001/p2p/" + r + "/p2p-circuit/p2p/" + x},
      {"no address", {}, "/p2p/" + r + "/p2p-circuit/p2p/" + x},
      {"first address relayed itself",
       {"/ip4/192.0.2.7/tcp/1/p2p/" + other.toString() + "/p2p-circuit", "/ip4/192.0.2.7/tcp/2"},
       "/p2p/" + r + "/p2p-circuit/p2p/" + x},
      {"only the relay id", {"/p2p/" + r}, "/p2p/" + r + "/p2p-circuit/p2p/" + x},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Multiaddr> addrs;
    // The literals must parse, since the result is dereferenced unchecked.
    for (const auto& a : c.relayAddrs) addrs.push_back(*Multiaddr::parse(a));
    auto got = circuitAddress(self, relay, addrs);
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->toString(), c.want);
  }
}

TEST(ReserveCircuitTest, RefusesWithoutTraffic) {
  libp2p::IoThreads io(1);
  std::vector<std::string> listen = {"/ip4/127.0.0.1/tcp/0"};
  // Port 0 lets the system pick a free port, so parallel runs do not collide.
  auto host = NewHost(io.executor(), "", listen, std::nullopt, true, true, false);
  ASSERT_TRUE(host.has_value()) << host.error().text();
  const Multiaddr addr = (*host)->listenAddrs().at(0);
  // The null host is tested first because the later checks read host->id().
  EXPECT_EQ(ReserveCircuit(Context(), nullptr, newPeer(), {}).error().text(),
            "p2pnet: host is required");
  EXPECT_EQ(ReserveCircuit(Context(), host->get(), PeerId(), {}).error().text(),
            "p2pnet: relay peer id is required");
  EXPECT_EQ(
      ReserveCircuit(Context(), host->get(), (*host)->id(), std::span(&addr, 1)).error().text(),
      "p2pnet: a host cannot reserve on itself");
  // A relay that is not there.
  const PeerId missing = newPeer();
  // Nothing is expected to listen on this loopback port, so the attempt should fail.
  const Multiaddr closed = *Multiaddr::parse("/ip4/127.0.0.1/tcp/1");
  auto down = ReserveCircuit(Context(), host->get(), missing, std::span(&closed, 1));
  ASSERT_FALSE(down.has_value());
  // Only the prefix is compared, because the rest is the text of the underlying error.
  EXPECT_TRUE(down.error().text().starts_with("reserve on relay " + missing.toString() + ": "))
      << down.error().text();
  // Closing needs the I/O thread, which still runs here: io was declared before host and is
  // destroyed after it.
  libp2p::runSync(libp2p::asio::make_strand(io.executor()), (*host)->close());
}

}  // namespace
}  // namespace korvel::p2pnet
