/*
 * Checks the order and the cut of capAnnounceAddrs with short lists built by the helpers relayed,
 * tcp and quic. Each helper turns a number into an address, so the wanted lists can be read as
 * numbers, and both sides are compared as text.
 */
#include "cmd/korvel-miner/shard_network/announce_cap.h"

#include <gtest/gtest.h>

#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"

namespace korvel::miner {
namespace {

using libp2p::Multiaddr;

// The key is random but made once per process. A new id on each call would make relayed(1) differ
// between the input and the wanted list.
const std::string& relayId() {
  static const std::string id =
      libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::generateEd25519()->publicKey()).toString();
  return id;
}

Multiaddr relayed(int i) {
  // Contains /tcp/ as well as /p2p-circuit, so these addresses also check that the relayed test
  // comes first.
  return *Multiaddr::parse(fmt::format("/ip4/1.2.3.{}/tcp/4001/p2p/{}/p2p-circuit", i, relayId()));
}
Multiaddr tcp(int i) { return *Multiaddr::parse(fmt::format("/ip4/10.0.0.{}/tcp/4001", i)); }
Multiaddr quic(int i) {
  return *Multiaddr::parse(fmt::format("/ip4/10.0.0.{}/udp/4001/quic-v1", i));
}

// Gives readable strings in the failure output and compares the text, which is also what the
// function uses to spot duplicates.
std::vector<std::string> texts(const std::vector<Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.toString());
  return out;
}

TEST(CapAnnounceAddrs, OrdersGroupsWhenTheListIsTooLong) {
  // All cases run with a limit of 8, and each input has more than 8 entries, since a shorter one
  // would come back unsorted. In the duplicates case, nine entries shrink to seven, so the result
  // may end up below the limit. In the last case, the eight TCP addresses use up the limit and the
  // plain UDP one drops out.
  struct Case {
    std::string name;
    std::vector<Multiaddr> in;
    std::vector<Multiaddr> want;
  } cases[] = {
      {"three relayed, one quic, six tcp",
       {tcp(1), relayed(1), tcp(2), quic(1), tcp(3), relayed(2), tcp(4), tcp(5), relayed(3), tcp(6)},
       {relayed(1), relayed(2), relayed(3), quic(1), tcp(1), tcp(2), tcp(3), tcp(4)}},
      {"two relayed, eight tcp, no quic",
       {tcp(1), tcp(2), tcp(3), tcp(4), tcp(5), tcp(6), tcp(7), tcp(8), relayed(1), relayed(2)},
       {relayed(1), relayed(2), tcp(1), tcp(2), tcp(3), tcp(4), tcp(5), tcp(6)}},
      {"no tcp",
       {quic(1), quic(2), quic(3), quic(4), quic(5), quic(6), quic(7), quic(8), quic(9)},
       {quic(1), quic(2), quic(3), quic(4), quic(5), quic(6), quic(7), quic(8)}},
      {"one quic and one tcp come before the second of either",
       {quic(1), quic(2), quic(3), quic(4), quic(5), tcp(1), tcp(2), tcp(3), tcp(4)},
       {quic(1), tcp(1), quic(2), quic(3), quic(4), quic(5), tcp(2), tcp(3)}},
      {"nine relayed",
       {relayed(1), relayed(2), relayed(3), relayed(4), relayed(5), relayed(6), relayed(7),
        relayed(8), relayed(9), tcp(1)},
       {relayed(1), relayed(2), relayed(3), relayed(4), relayed(5), relayed(6), relayed(7),
        relayed(8)}},
      {"duplicates go once the list is too long",
       {tcp(1), tcp(1), tcp(2), tcp(2), tcp(3), tcp(4), tcp(5), tcp(6), tcp(7)},
       {tcp(1), tcp(2), tcp(3), tcp(4), tcp(5), tcp(6), tcp(7)}},
      {"others last",
       {*Multiaddr::parse("/ip4/10.0.0.9/udp/1"), tcp(1), tcp(2), tcp(3), tcp(4), tcp(5), tcp(6),
        tcp(7), tcp(8)},
       {tcp(1), tcp(2), tcp(3), tcp(4), tcp(5), tcp(6), tcp(7), tcp(8)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(texts(capAnnounceAddrs(c.in, 8)), texts(c.want)) << c.name;
  }
}

TEST(CapAnnounceAddrs, AListThatFitsIsUnchanged) {
  // Exactly 8 entries, with tcp(1) twice and a relayed address in the middle: neither duplicates
  // nor order may be touched when the list fits.
  std::vector<Multiaddr> eight = {tcp(1), tcp(1), relayed(1), tcp(2),
                                  quic(1), tcp(3), tcp(4), tcp(5)};
  EXPECT_EQ(texts(capAnnounceAddrs(eight, 8)), texts(eight));
  std::vector<Multiaddr> nine = {tcp(1), tcp(2), tcp(3), tcp(4), tcp(5),
                                 tcp(6), tcp(7), tcp(8), tcp(9)};
  // A max of 0 means no limit, not an empty list.
  EXPECT_EQ(texts(capAnnounceAddrs(nine, 0)), texts(nine));
}

}  // namespace
}  // namespace korvel::miner
