/*
 * Checks which circuit addresses count as relayed by this host, and that filtering removes just
 * those. The peer ids come from freshly generated keys, so addresses are put together at run time.
 */
#include "p2pnet/circuit.h"

#include <gtest/gtest.h>

namespace korvel::p2pnet {
namespace {

using libp2p::Multiaddr;
using libp2p::PeerId;
using libp2p::PrivateKey;

class Circuits : public ::testing::Test {
 protected:
  PeerId self_ = PeerId::fromPublicKey(PrivateKey::generateEd25519().value().publicKey());
  // A different key type from the other two, so that ids of both kinds are parsed from address
  // text.
  PeerId relay_ = PeerId::fromPublicKey(PrivateKey::generateSecp256k1().value().publicKey());
  PeerId target_ = PeerId::fromPublicKey(PrivateKey::generateEd25519().value().publicKey());

  Multiaddr ma(const std::string& text) const { return Multiaddr::parse(text).value(); }
  std::string S() const { return self_.toString(); }
  std::string R() const { return relay_.toString(); }
  std::string X() const { return target_.toString(); }
};

TEST_F(Circuits, CircuitRelayIsLooksAtTheComponentBeforeTheFirstCircuit) {
  struct Case {
    std::string addr;
    bool viaSelf;
  };
  // Position decides, not mere presence. This host's id after the circuit is the target, so that
  // row is false. In the last row it stands before a second circuit, but the first one runs
  // through another relay, so that is false too.
  const Case cases[] = {
      {"/ip4/1.2.3.4/tcp/1/p2p/" + S() + "/p2p-circuit/p2p/" + X(), true},
      {"/p2p/" + S() + "/p2p-circuit/p2p/" + X(), true},
      {"/p2p/" + S() + "/p2p-circuit", true},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + R() + "/p2p-circuit/p2p/" + S(), false},
      {"/p2p-circuit/p2p/" + X(), false},
      {"/ip4/1.2.3.4/tcp/1/p2p-circuit/p2p/" + X(), false},
      {"/ip4/1.2.3.4/tcp/1/p2p/" + S(), false},
      {"/p2p/" + R() + "/p2p-circuit/p2p/" + X() + "/p2p/" + S() + "/p2p-circuit", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(circuitRelayIs(self_, ma(c.addr)), c.viaSelf);
  }
}

TEST_F(Circuits, WithoutSelfCircuitsKeepsTheOtherAddressesInOrder) {
  std::vector<Multiaddr> in = {
      ma("/ip4/1.2.3.4/tcp/1"),
      ma("/ip4/5.6.7.8/tcp/2/p2p/" + S() + "/p2p-circuit/p2p/" + X()),
      ma("/ip4/5.6.7.8/tcp/2/p2p/" + R() + "/p2p-circuit/p2p/" + X()),
      ma("/p2p/" + S() + "/p2p-circuit/p2p/" + X()),
      ma("/ip6/::1/tcp/3"),
  };
  auto out = withoutSelfCircuits(self_, in);
  // Stops here on a wrong size, because the lines below index the result.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], in[0]);
  // The circuit through the other relay stays; only the entries at 1 and 3 are dropped.
  EXPECT_EQ(out[1], in[2]);
  EXPECT_EQ(out[2], in[4]);
}

}  // namespace
}  // namespace korvel::p2pnet
