/*
 * A table test of the choice between the QUIC and TCP listen texts, covering the explicit, derived
 * and failing cases.
 */
#include "cmd/korvel-miner/shard_network/quic_listen.h"

#include <gtest/gtest.h>

namespace korvel::miner {
namespace {

TEST(ResolveQUICListen, PrefersTheQuicFlagThenDerivesFromTcp) {
  struct Case {
    std::string listen, quic, want, error;
  } cases[] = {
      {"/ip4/0.0.0.0/tcp/4001", " /ip4/1.2.3.4/udp/9/quic-v1 ", "/ip4/1.2.3.4/udp/9/quic-v1", ""},
      {"/ip4/0.0.0.0/tcp/4001", "  ", "/ip4/0.0.0.0/udp/4001/quic-v1", ""},
      {"/ip6/::/tcp/4002", "", "/ip6/::/udp/4002/quic-v1", ""},
      {" ", "", "", "p2p QUIC needs -p2p-listen or -p2p-quic-listen"},
      {"/ip4/0.0.0.0/udp/4001", "", "", "listen address \"/ip4/0.0.0.0/udp/4001\" has no /tcp port"},
  };
  // An empty error text marks a case that must succeed. In the last case the listen address is
  // already UDP, so there is no TCP port to derive from and the converter's error comes through.
  for (const auto& c : cases) {
    auto got = resolveQUICListen(c.listen, c.quic);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace korvel::miner
