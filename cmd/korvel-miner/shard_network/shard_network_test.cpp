#include "cmd/korvel-miner/shard_network/shard_network.h"

#include <gtest/gtest.h>

#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/run_sync.h"
#include "libp2p/relay/test_relay.h"
#include "util/log.h"

namespace korvel::miner {
namespace {

ShardNetworkHandlers handlers() {
  ShardNetworkHandlers h;
  h.fetch = [](const Context&, const p2pnet::ShardRequest&) -> Result<Bytes> {
    return fail("not here");
  };
  h.upload = [](const p2pnet::UploadCall&, std::string_view, Bytes, int64_t,
                bool) -> Result<std::string> { return fail("not here"); };
  return h;
}

std::string somePeer() {
  return libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::generateEd25519()->publicKey())
      .toString();
}

bool hasPrefix(const std::vector<std::string>& lines, std::string_view prefix) {
  for (const auto& l : lines) {
    if (l.starts_with(prefix)) return true;
  }
  return false;
}

TEST(StartShardNetwork, ABlankListenAddressStartsNothing) {
  LogCapture log;
  P2PSettings s;
  s.listen = "   ";
  auto closer = startShardNetwork(Context(), handlers(), s);
  ASSERT_TRUE(closer) << closer.error().text();
  (*closer)();
  EXPECT_TRUE(log.messages().empty());
}

TEST(StartShardNetwork, RefusesBadSettings) {
  struct Case {
    std::string name;
    P2PSettings settings;
    std::string error;
  };
  std::vector<Case> cases;
  {
    Case c{
        "quic without an address", {}, "QUIC is enabled but no QUIC listen address was resolved"};
    c.settings.enableQUIC = true;
    cases.push_back(c);
  }
  {
    // Taken untrimmed, so the blank makes it no multiaddr.
    Case c{"quic address with a blank",
           {},
           "p2p host: listen address \" /ip4/127.0.0.1/udp/0/quic-v1\" is not a multiaddr"};
    c.settings.enableQUIC = true;
    c.settings.quicListen = " /ip4/127.0.0.1/udp/0/quic-v1";
    cases.push_back(c);
  }
  {
    Case c{"an operator's malformed relay", {}, "p2p peer \"/ip4/127.0.0.1/tcp/4001\": "};
    c.settings.relays = {"/ip4/127.0.0.1/tcp/4001"};
    cases.push_back(c);
  }
  {
    Case c{"a malformed bootstrap peer", {}, "p2p peer \"nope\": "};
    c.settings.peers = {"nope"};
    cases.push_back(c);
  }
  for (auto& c : cases) {
    c.settings.listen = "/ip4/127.0.0.1/tcp/0";
    auto closer = startShardNetwork(Context(), handlers(), c.settings);
    ASSERT_FALSE(closer) << c.name;
    EXPECT_TRUE(closer.error().text().starts_with(c.error))
        << c.name << ": " << closer.error().text();
  }
}

TEST(StartShardNetwork, ServesWithTheGatewaysBadRelaySkippedAndReportsItsAddresses) {
  LogCapture log;
  P2PSettings s;
  s.listen = "/ip4/127.0.0.1/tcp/0";
  // Nothing listens on port 1: the relay is down.
  const std::string downRelay = somePeer();
  s.relays = {"garbage", "/ip4/127.0.0.1/tcp/1/p2p/" + downRelay};
  s.relaysFromGateway = true;
  s.disableUpload = true;
  s.minerAddr = "korvel1miner";
  std::string readyPeer;
  std::vector<std::string> readyAddrs;
  s.onReady = [&](std::string peer, std::vector<std::string> addrs) {
    readyPeer = std::move(peer);
    readyAddrs = std::move(addrs);
  };
  std::stop_source stop;
  auto closer = startShardNetwork(Context(stop.get_token()), handlers(), s);
  ASSERT_TRUE(closer) << closer.error().text();
  ASSERT_FALSE(readyPeer.empty());
  ASSERT_EQ(readyAddrs.size(), 1u);
  EXPECT_TRUE(readyAddrs[0].starts_with("/ip4/127.0.0.1/tcp/")) << readyAddrs[0];
  stop.request_stop();
  (*closer)();
  const auto lines = log.messages();
  EXPECT_TRUE(
      hasPrefix(lines, "p2p: skipping a relay the gateway published: p2p peer \"garbage\": "));
  EXPECT_TRUE(hasPrefix(
      lines, "p2p: relay " + downRelay + " unavailable: reserve on relay " + downRelay + ": "));
  EXPECT_TRUE(hasPrefix(lines,
                        "p2p: upload protocol disabled (-p2p-upload=false); clients use "
                        "the gateway"));
  EXPECT_TRUE(hasPrefix(
      lines, "p2p: serving shards as peer " + readyPeer + ", announcing [" + readyAddrs[0] + "]"));
  EXPECT_TRUE(hasPrefix(lines,
                        "p2p: no bootstrap peers configured (-p2p-peers): the miner is "
                        "reachable only by peers that already know it"));
}

TEST(StartShardNetwork, WithQuicItListensOnAndAnnouncesTheQuicAddress) {
  LogCapture log;
  P2PSettings s;
  s.listen = "/ip4/127.0.0.1/tcp/0";
  s.enableQUIC = true;
  s.quicListen = "/ip4/127.0.0.1/udp/0/quic-v1";
  s.disableUpload = true;
  std::vector<std::string> readyAddrs;
  s.onReady = [&](std::string, std::vector<std::string> addrs) { readyAddrs = std::move(addrs); };
  std::stop_source stop;
  auto closer = startShardNetwork(Context(stop.get_token()), handlers(), s);
  ASSERT_TRUE(closer) << closer.error().text();
  ASSERT_EQ(readyAddrs.size(), 2u);
  // In the host's order (TCP listen address first); the cap reorders only above 8.
  EXPECT_TRUE(readyAddrs[0].starts_with("/ip4/127.0.0.1/tcp/")) << readyAddrs[0];
  EXPECT_TRUE(readyAddrs[1].starts_with("/ip4/127.0.0.1/udp/")) << readyAddrs[1];
  EXPECT_TRUE(readyAddrs[1].ends_with("/quic-v1")) << readyAddrs[1];
  stop.request_stop();
  (*closer)();
}

// A relay whose voucher another key signed: the reservation is refused and nothing it would
// have given is announced.
TEST(StartShardNetwork, AForgedVoucherIsRefusedAndNotAnnounced) {
  libp2p::IoThreads io(1);
  libp2p::HostConfig cfg(*libp2p::PrivateKey::generateEd25519());
  cfg.listenAddrs = {*libp2p::Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  auto relayHost = *libp2p::Host::create(io.executor(), cfg);
  ASSERT_TRUE(libp2p::runSync(io.executor(), relayHost->listen()).has_value());
  libp2p::relay::testing::TestRelayOptions opts;
  opts.voucherKey = *libp2p::PrivateKey::generateEd25519();
  auto relay = libp2p::relay::testing::TestRelay::attach(relayHost, opts);
  const std::string relayId = relayHost->id().toString();

  LogCapture log;
  P2PSettings s;
  s.listen = "/ip4/127.0.0.1/tcp/0";
  s.relays = {relayHost->listenAddrs().at(0).toString() + "/p2p/" + relayId};
  s.disableUpload = true;
  std::vector<std::string> readyAddrs;
  s.onReady = [&](std::string, std::vector<std::string> addrs) { readyAddrs = std::move(addrs); };
  std::stop_source stop;
  auto closer = startShardNetwork(Context(stop.get_token()), handlers(), s);
  ASSERT_TRUE(closer) << closer.error().text();
  EXPECT_TRUE(log.contains("p2p: relay " + relayId + " unavailable: reserve on relay " + relayId +
                           ": reservation voucher: not signed by the relay"));
  ASSERT_FALSE(readyAddrs.empty());
  for (const auto& a : readyAddrs) EXPECT_EQ(a.find("/p2p-circuit"), std::string::npos) << a;
  EXPECT_EQ(relay->reservations(), 1u);  // the relay did grant it; the miner would not take it
  stop.request_stop();
  (*closer)();
  libp2p::runSync(io.executor(), relayHost->close());
}

}  // namespace
}  // namespace korvel::miner
