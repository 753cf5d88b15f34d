/*
 * Checks address classification, the choice of providers and the relay order on fixed inputs,
 * without any network. Peer ids are derived from small seed numbers, so each test can name a miner
 * or relay by number and get the same id every time. Addresses are compared as text after parsing,
 * which also shows that they survive the round trip.
 */
#include "uploadclient/providers.h"

#include <gtest/gtest.h>

#include "libp2p/crypto/keys.h"
#include "uploadclient/local_addr.h"

namespace korvel::uploadclient {
namespace {

using namespace std::chrono_literals;

// The seed byte fills the whole 32-byte secret, so equal seeds give equal ids and different seeds
// stand for different peers.
std::string peerText(uint8_t seed) {
  Bytes secret(32, seed);
  auto key = libp2p::PrivateKey::fromEd25519(*Ed25519PrivateKey::fromSeed(secret));
  return libp2p::PeerId::fromPublicKey(key.publicKey()).toString();
}

std::vector<std::string> texts(const std::vector<libp2p::Multiaddr>& addrs) {
  std::vector<std::string> out;
  for (const auto& a : addrs) out.push_back(a.toString());
  return out;
}

TEST(LocalAddrTest, JudgesTheFirstAddressComponent) {
  const struct {
    const char* addr;
    bool local;
  } cases[] = {
      {"/ip4/127.0.0.1/tcp/1", true},
      {"/ip4/10.1.2.3/tcp/1", true},
      {"/ip4/100.64.0.1/tcp/1", true},
      {"/ip4/100.128.0.1/tcp/1", false},
      {"/ip4/172.16.0.1/tcp/1", true},
      {"/ip4/172.32.0.1/tcp/1", false},
      {"/ip4/192.168.5.5/udp/1/quic-v1", true},
      {"/ip4/169.254.1.1/tcp/1", true},
      {"/ip4/0.0.0.0/tcp/1", true},
      {"/ip4/203.0.113.7/tcp/1", false},
      {"/ip6/::1/tcp/1", true},
      {"/ip6/::/tcp/1", true},
      {"/ip6/fd00::1/tcp/1", true},
      {"/ip6/fe80::1/tcp/1", true},
      {"/ip6zone/eth0/ip6/fe80::1/tcp/1", true},
      {"/ip6/2001:db8::1/tcp/1", false},
      {"/dns4/localhost/tcp/1", true},
      {"/dns/miner.localhost/tcp/1", true},
      {"/dns/miner.example.net/tcp/1", false},
      {"/p2p-circuit", false},
  };
  for (const auto& c : cases) {
    auto ma = libp2p::Multiaddr::parse(c.addr);
    ASSERT_TRUE(ma) << c.addr;
    EXPECT_EQ(isLocalAddr(*ma), c.local) << c.addr;
  }
}

// The blanks around the peer id must be trimmed before decoding. Of the three direct addresses one
// is private and one does not parse, so a single public one is left for the first choice.
TEST(ProvidersTest, DirectAddrsSplitSoOnlyPublicOnesAreTriedThenTheRelay) {
  PlanShard s;
  s.PeerID = " " + peerText(1) + " ";
  s.DirectAddrs = {"/ip4/192.168.1.9/tcp/4001", "not an address", "/ip4/203.0.113.7/tcp/4001"};
  s.RelayAddrs = {"/ip4/198.51.100.1/tcp/4001/p2p/" + peerText(2) + "/p2p-circuit/p2p/" +
                  peerText(1)};
  auto got = providersForShard(s, {});
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].cls, providerClass::direct);
  EXPECT_EQ(texts((*got)[0].info.addrs), std::vector<std::string>{"/ip4/203.0.113.7/tcp/4001"});
  EXPECT_EQ((*got)[1].cls, providerClass::relay);
  EXPECT_EQ(texts((*got)[1].info.addrs), s.RelayAddrs);
  // Both choices carry the miner's id; the relay's id (seed 2) appears only inside the address
  // text.
  for (const auto& p : *got) EXPECT_EQ(p.info.id.toString(), peerText(1));
}

// Each case fills the three lists differently and leaves the relay list empty, so at most one
// choice can come back. An empty optional in first means that the call succeeds with no choices.
TEST(ProvidersTest, ListsChooseTheFirstProvider) {
  const std::string pub = "/ip4/203.0.113.7/tcp/4001";
  const std::string loc = "/ip4/127.0.0.1/tcp/4001";
  const struct {
    const char* name;
    std::vector<std::string> local, publicAddrs, direct;
    std::optional<providerClass> first;
    std::vector<std::string> addrs;
  } cases[] = {
      {"public wins over local", {loc}, {pub}, {}, providerClass::direct, {pub}},
      {"only local", {loc}, {}, {pub}, providerClass::local, {loc}},
      {"direct only when both lists are empty", {}, {}, {loc}, providerClass::local, {loc}},
      {"a public list of which nothing parses gives nothing",
       {loc},
       {"junk"},
       {},
       std::nullopt,
       {}},
      {"nothing at all", {}, {}, {}, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    PlanShard s;
    s.PeerID = peerText(1);
    s.LocalAddrs = c.local;
    s.PublicAddrs = c.publicAddrs;
    s.DirectAddrs = c.direct;
    auto got = providersForShard(s, {});
    ASSERT_TRUE(got) << c.name;
    // The got->size() check below would fail for these cases, so they are settled here.
    if (!c.first) {
      EXPECT_TRUE(got->empty()) << c.name;
      continue;
    }
    ASSERT_EQ(got->size(), 1u) << c.name;
    EXPECT_EQ((*got)[0].cls, *c.first) << c.name;
    EXPECT_EQ(texts((*got)[0].info.addrs), c.addrs) << c.name;
  }
}

// The public address is valid, so the peer id alone causes the failure. Only the start of the
// message is compared, because the wrapped cause follows it.
TEST(ProvidersTest, BadPeerIdIsAnError) {
  PlanShard s;
  s.PeerID = "12D3-not-a-peer";
  s.PublicAddrs = {"/ip4/203.0.113.7/tcp/4001"};
  auto got = providersForShard(s, {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("upload client: miner peer id \"12D3-not-a-peer\": "))
      << got.error().text();
}

TEST(ProvidersTest, RelaysWithAKnownLatencyComeFirstFastestFirst) {
  const std::string miner = peerText(1);
  auto circuit = [&](uint8_t relay) {
    return "/ip4/198.51.100." + std::to_string(relay) + "/tcp/4001/p2p/" + peerText(relay) +
           "/p2p-circuit/p2p/" + miner;
  };
  const std::vector<std::string> plan = {circuit(10), circuit(11), circuit(12)};
  const RelayLatencies latencies = {{peerText(10), 80ms}, {peerText(11), 20ms}};
  // Relay 11 at 20 ms overtakes relay 10 at 80 ms, and the unmeasured relay 12 goes last although
  // nothing is known to be slow about it.
  EXPECT_EQ(orderRelayAddrs(plan, latencies),
            (std::vector<std::string>{circuit(11), circuit(10), circuit(12)}));
  // Without measurements, or for texts that name no relay, the plan order stands.
  const std::vector<std::string> odd = {"junk", circuit(12),
                                        "/ip4/198.51.100.9/tcp/1/p2p/" + peerText(10)};
  // The last text names peer 10, which has a measured 80 ms, but without a circuit component it
  // counts as unknown. If it were looked up, it would move to the front.
  EXPECT_EQ(orderRelayAddrs(odd, latencies),
            (std::vector<std::string>{"junk", circuit(12), odd[2]}));
}

// The first text has blanks at both ends and no miner id after the circuit, and still yields the
// relay. The second differs in lacking the circuit component, so its peer is not taken for a
// relay.
TEST(ProvidersTest, RelayPeerNeedsACircuitComponent) {
  const std::string relay = peerText(3);
  EXPECT_EQ(relayPeerFromCircuit(" /ip4/1.2.3.4/tcp/1/p2p/" + relay + "/p2p-circuit "),
            *libp2p::PeerId::parse(relay));
  EXPECT_FALSE(relayPeerFromCircuit("/ip4/1.2.3.4/tcp/1/p2p/" + relay));
  EXPECT_FALSE(relayPeerFromCircuit("nonsense"));
}

}  // namespace
}  // namespace korvel::uploadclient
