/*
 * Checks both list parsers against entries built around one generated peer id, so no fixed key is
 * needed. The strict parser is tested for its results and for the start of its error text, the
 * lenient one for its surviving peer and its single log line.
 */
#include "cmd/korvel-miner/shard_network/peer_addrs.h"

#include <gtest/gtest.h>

#include "libp2p/crypto/keys.h"
#include "util/log.h"

namespace korvel::miner {
namespace {

std::string peerText() {
  // Static, so repeated calls in one process give the same id and the expected texts match the
  // parsed ones.
  static const std::string id =
      libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::generateEd25519()->publicKey()).toString();
  return id;
}

TEST(ParsePeerAddrs, TakesThePeerIdOffTheEndAndSkipsBlanks) {
  const std::string id = peerText();
  std::vector<std::string> entries = {"  /ip4/127.0.0.1/tcp/4001/p2p/" + id + " ", "", "   ",
                                      "/p2p/" + id};
  auto peers = parsePeerAddrs(entries);
  ASSERT_TRUE(peers) << peers.error().text();
  ASSERT_EQ(peers->size(), 2u);
  EXPECT_EQ((*peers)[0].id.toString(), id);
  ASSERT_EQ((*peers)[0].addrs.size(), 1u);
  EXPECT_EQ((*peers)[0].addrs[0].toString(), "/ip4/127.0.0.1/tcp/4001");
  // A bare "/p2p/<id>" is a valid entry: the peer is known but has no address to dial.
  EXPECT_TRUE((*peers)[1].addrs.empty());
}

TEST(ParsePeerAddrs, OneBadEntryFailsTheListAndIsNamed) {
  const std::string id = peerText();
  struct Case {
    std::string entry;
    std::string prefix;
  } cases[] = {
      {" /ip4/127.0.0.1/tcp/4001 ", "p2p peer \"/ip4/127.0.0.1/tcp/4001\": "},
      {"not-a-multiaddr", "p2p peer \"not-a-multiaddr\": "},
  };
  for (const auto& c : cases) {
    // The good entry comes first, which shows that a peer already parsed does not save the list.
    std::vector<std::string> entries = {"/ip4/127.0.0.1/tcp/1/p2p/" + id, c.entry};
    auto peers = parsePeerAddrs(entries);
    ASSERT_FALSE(peers) << c.entry;
    // Just the prefix is compared, as the rest is the multiaddr parser's own text.
    EXPECT_TRUE(peers.error().text().starts_with(c.prefix)) << peers.error().text();
  }
}

TEST(ParsePublishedPeerAddrs, SkipsAMalformedEntryWithOneLogLine) {
  const std::string id = peerText();
  std::vector<std::string> entries = {"/ip4/10.0.0.1/tcp/4001", "/ip4/127.0.0.1/tcp/4001/p2p/" + id};
  LogCapture log;
  auto peers = parsePublishedPeerAddrs(entries);
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].id.toString(), id);
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].starts_with(
      "p2p: skipping a relay the gateway published: p2p peer \"/ip4/10.0.0.1/tcp/4001\": "))
      << messages[0];
}

}  // namespace
}  // namespace korvel::miner
