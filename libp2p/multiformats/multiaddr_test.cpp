/*
 * Checks Multiaddr from both ends: text goes through parse, binary through fromBytes, and the
 * results are compared as text, as hex and with each other. Fixed vectors pin the encoding, tables
 * of bad input pin what is refused, and later tests join, cut and look up components. The last
 * test alters valid encodings byte by byte and requires that what still decodes is reproduced
 * exactly.
 */
#include "libp2p/multiformats/multiaddr.h"

#include <unordered_set>

#include <gtest/gtest.h>

#include "util/hex.h"

namespace korvel::libp2p {
namespace {

// The first id starts with '1', the base58 form of an identity multihash. The other two are one
// sha2-256 peer written as base58 and as a CID, so tests can see the CID print as base58.
constexpr const char* kEd25519Id = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
constexpr const char* kShaId = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";
constexpr const char* kShaIdCid = "bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe";

// For texts known to parse: the Result is unwrapped without a check, so refusals are tested on
// parse itself.
Multiaddr ma(std::string_view text) { return Multiaddr::parse(text).value(); }

TEST(Multiaddr, SpecFeatureVector) {
  auto a = ma("/ip4/192.0.2.42/tcp/443");
  // 04 is ip4 and c000022a its four bytes, 06 is tcp and 01bb is 256 + 187 = 443; both values have
  // a fixed width, so no length stands before them.
  EXPECT_EQ(hexEncode(a.bytes()), "04c000022a0601bb");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a.components()[0].toString(), "/ip4/192.0.2.42");
  EXPECT_EQ(hexEncode(a.components()[0].value()), "c000022a");
  EXPECT_EQ(a.components()[1].valueText(), "443");
  EXPECT_EQ(a.components()[1].code(), protocol::kTcp);
  auto b = Multiaddr::fromBytes(hexDecode("04c000022a0601bb").value()).value();
  EXPECT_EQ(b.toString(), "/ip4/192.0.2.42/tcp/443");
  EXPECT_EQ(b, a);
}

TEST(Multiaddr, TextAndBinaryRoundTrips) {
  struct Case {
    std::string text;
    std::string canonical;  // empty: same as text
    std::string hex;        // empty: not checked
  };
  // Codes above 127 take two varint bytes: 9102 is 17 + 2 * 128 = 273 for udp, and cd03 is 77 + 3
  // * 128 = 461 for quic-v1. In the dnsaddr row 11 is the length, 17 bytes. The ip6 rows show the
  // longest run of zeros shortened and single zeros written out.
  const Case cases[] = {
      {"/ip4/127.0.0.1/udp/1234", "", "047f000001910204d2"},
      {"/ip4/0.0.0.0/udp/4001/quic-v1", "", "040000000091020fa1cd03"},
      {"/ip6/::1/tcp/4001", "", "2900000000000000000000000000000001060fa1"},
      {"/ip6/2001:0db8:0000:0000:0000:0000:0000:0001/tcp/1", "/ip6/2001:db8::1/tcp/1", ""},
      {"/ip6/1:0:0:1:0:0:0:1/tcp/1", "/ip6/1:0:0:1::1/tcp/1", ""},
      {"/ip6/1:0:1:0:1:0:1:0/tcp/1", "", ""},
      {"/ip6/::ffff:1.2.3.4/tcp/1", "", ""},
      {"/ip6/::/tcp/0", "", ""},
      {"/ip6zone/eth0/ip6/fe80::1/tcp/1", "", ""},
      {"/dns4/example.com/tcp/443/tls/sni/example.com/ws", "", ""},
      {"/dns/example.com/tcp/443/wss", "", ""},
      {"/dnsaddr/bootstrap.example", "", "3811626f6f7473747261702e6578616d706c65"},
      {"/ip4/1.2.3.4/tcp/80/http", "", ""},
      {"/ip4/10.0.0.0/ipcidr/8", "", "040a0000002b08"},
      {"/ip4/1.2.3.4/tcp/80/", "/ip4/1.2.3.4/tcp/80", ""},
      {std::string("/ip4/1.2.3.4/tcp/4001/p2p/") + kEd25519Id, "", ""},
      {std::string("/ipfs/") + kShaId, std::string("/p2p/") + kShaId, ""},
      {std::string("/p2p/") + kShaIdCid, std::string("/p2p/") + kShaId, ""},
      {std::string("/p2p/") + kShaId + "/p2p-circuit/p2p/" + kEd25519Id, "", ""},
      {"/ip4/1.2.3.4/udp/1/quic/webtransport", "", ""},
      {"/ip4/1.2.3.4/udp/1/webrtc-direct", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = Multiaddr::parse(c.text);
    ASSERT_TRUE(a) << a.error().text();
    std::string want = c.canonical.empty() ? c.text : c.canonical;
    EXPECT_EQ(a->toString(), want);
    if (!c.hex.empty()) {
      EXPECT_EQ(hexEncode(a->bytes()), c.hex);
    }
    auto b = Multiaddr::fromBytes(a->bytes());
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(*b, *a);
    EXPECT_EQ(b->toString(), want);
  }
}

TEST(Multiaddr, RefusesBadText) {
  // Some rows sit on an edge: 65536 and 256 are one more than two bytes and one byte can hold,
  // "/tcp/" has no value once its trailing slash is ignored, and the doubled slash leaves an empty
  // protocol name. The long CID has the raw codec, so it names no peer.
  const std::string bad[] = {
      "",
      "/",
      "ip4/1.2.3.4",
      "/ip4",
      "/ip4/256.0.0.1",
      "/ip4/1.2.3",
      "/ip4/01.2.3.4",
      "/ip6/1.2.3.4",
      "/ip6/fe80::1%eth0",
      "/tcp/65536",
      "/tcp/-1",
      "/tcp/+80",
      "/tcp/",
      "/tcp/8o",
      "/foo/1",
      "/ip4/1.2.3.4//tcp/1",
      "/dns4",
      "/p2p/notapeerid",
      "/p2p/bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e",
      "/ipcidr/256",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Multiaddr::parse(text));
  }
  EXPECT_EQ(Multiaddr::parse("/foo/1").error().text(), "unknown multiaddr protocol \"foo\"");
  EXPECT_EQ(Multiaddr::parse("/ip4/1.2.3").error().text(),
            "invalid ip4 value \"1.2.3\": not an IPv4 address");
}

TEST(Multiaddr, RefusesBadBinary) {
  // Empty input is refused although a default Multiaddr has empty bytes. In the p2p row a503 is 37
  // + 3 * 128 = 421 and 04 the length; the value then reads as hash code 0a with an 11-byte
  // digest, but two bytes are left.
  const char* bad[] = {
      "",
      "04c00002",            // ip4 value cut short
      "06",                  // tcp without value
      "ff7f",                // unknown code
      "8000",                // non-minimal code
      "3805616263",          // length says 5, 3 bytes follow
      "3803612f62",          // a '/' inside a text value
      "3800",                // empty text value
      "a503040a0b0c0d",      // p2p value that is no peer id multihash
      "04c000022a0601bbff",  // trailing garbage
  };
  for (const char* h : bad) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(Multiaddr::fromBytes(hexDecode(h).value()));
  }
}

TEST(Multiaddr, EncapsulateAndDecapsulate) {
  auto base = ma("/ip4/1.2.3.4/tcp/80");
  auto circuit = ma(std::string("/p2p/") + kShaId + "/p2p-circuit/p2p/" + kEd25519Id);
  // Five components: ip4, tcp, p2p, p2p-circuit, p2p. The checks below cut this list at different
  // places, dropping the match and what follows it.
  auto full = base.encapsulate(circuit);
  EXPECT_EQ(full.toString(), "/ip4/1.2.3.4/tcp/80" + circuit.toString());

  EXPECT_EQ(full.decapsulate(circuit), base);
  EXPECT_EQ(full.decapsulate(ma("/p2p-circuit")).toString(),
            std::string("/ip4/1.2.3.4/tcp/80/p2p/") + kShaId);
  EXPECT_EQ(full.decapsulate(ma("/tcp/80")).toString(), "/ip4/1.2.3.4");
  EXPECT_EQ(full.decapsulate(ma("/tcp/81")), full);
  EXPECT_TRUE(full.decapsulate(full).empty());
  // The last occurrence counts.
  auto twice = ma("/ip4/1.2.3.4/tcp/1/ip4/1.2.3.4/tcp/1");
  EXPECT_EQ(twice.decapsulate(ma("/ip4/1.2.3.4")).toString(), "/ip4/1.2.3.4/tcp/1");

  // Of the two p2p components the one at index 4 decides, which leaves four.
  EXPECT_EQ(full.decapsulateCode(protocol::kP2p).toString(),
            std::string("/ip4/1.2.3.4/tcp/80/p2p/") + kShaId + "/p2p-circuit");
  EXPECT_EQ(base.decapsulateCode(protocol::kUdp), base);
  EXPECT_EQ(full.slice(1, 2).toString(), std::string("/tcp/80/p2p/") + kShaId);
  EXPECT_TRUE(full.slice(9).empty());
}

TEST(Multiaddr, ValueForProtocol) {
  auto a = ma(std::string("/ip4/1.2.3.4/tcp/4001/p2p/") + kShaId + "/p2p-circuit");
  EXPECT_EQ(a.valueForProtocol(protocol::kTcp), "4001");
  EXPECT_EQ(a.valueForProtocol(protocol::kIp4), "1.2.3.4");
  EXPECT_EQ(a.valueForProtocol(protocol::kP2p), kShaId);
  // An empty string means present without a value, which callers can tell from nullopt for absent.
  EXPECT_EQ(a.valueForProtocol(protocol::kP2pCircuit), "");
  EXPECT_EQ(a.valueForProtocol(protocol::kIp6), std::nullopt);
  EXPECT_TRUE(a.hasProtocol(protocol::kP2pCircuit));
  EXPECT_FALSE(a.hasProtocol(protocol::kUdp));
}

TEST(Multiaddr, ProtocolTable) {
  EXPECT_EQ(protocolByName("quic-v1")->code, 461u);
  // The alias works in one direction: the name leads to 421, and 421 leads back to "p2p", which is
  // why "/ipfs/" text prints as "/p2p/".
  EXPECT_EQ(protocolByName("ipfs")->code, 421u);
  EXPECT_EQ(protocolByCode(421)->name, "p2p");
  EXPECT_EQ(protocolByCode(290)->name, "p2p-circuit");
  EXPECT_EQ(protocolByCode(273)->name, "udp");
  EXPECT_EQ(protocolByName("nope"), nullptr);
  EXPECT_EQ(protocolByCode(9999), nullptr);
}

TEST(Multiaddr, EqualityAndHashFollowTheBinaryForm) {
  std::unordered_set<Multiaddr> set{ma("/ip6/::1/tcp/1"), ma("/ip6/0:0:0:0:0:0:0:1/tcp/1"),
                                    ma("/ip4/127.0.0.1/tcp/1")};
  EXPECT_EQ(set.size(), 2u);
  EXPECT_TRUE(Multiaddr().empty());
  EXPECT_EQ(Multiaddr().toString(), "");
}

}  // namespace
}  // namespace korvel::libp2p

namespace korvel::libp2p {
namespace {

// Every truncation and every single-byte change of valid addresses: decoding never reads out
// of bounds, and whatever decodes re-encodes to exactly the bytes read.
TEST(Multiaddr, HostileBinaryNeverBreaksDecoding) {
  const std::string seeds[] = {
      "/ip4/192.0.2.42/tcp/443",
      "/ip6/2001:db8::1/udp/4001/quic-v1",
      "/dns4/example.com/tcp/443/tls/sni/example.com/ws",
      std::string("/ip4/1.2.3.4/tcp/1/p2p/") + kShaId + "/p2p-circuit/p2p/" + kEd25519Id,
  };
  size_t decoded = 0;
  for (const auto& seed : seeds) {
    Bytes good = ma(seed).bytes();
    // A cut between components can still decode: the first five bytes of the first seed are a
    // whole ip4 component.
    for (size_t n = 0; n < good.size(); ++n) {
      Bytes prefix(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
      auto r = Multiaddr::fromBytes(prefix);
      if (r) {
        EXPECT_EQ(r->bytes(), prefix);
      }
    }
    for (size_t i = 0; i < good.size(); ++i) {
      // Added modulo 256: 0x80 flips the top bit, which in a varint says whether another byte
      // follows, and 0xff subtracts one, so 04 becomes 03.
      for (int delta : {1, 0x40, 0x80, 0xff}) {
        Bytes bad = good;
        bad[i] = static_cast<uint8_t>(bad[i] + delta);
        auto r = Multiaddr::fromBytes(bad);
        if (!r) continue;
        ++decoded;
        EXPECT_EQ(r->bytes(), bad);
        auto again = Multiaddr::parse(r->toString());
        ASSERT_TRUE(again) << r->toString();
        EXPECT_EQ(again->toString(), r->toString());
      }
    }
  }
  // Without this the test would pass even if every change were refused. Raising the last port
  // byte, 01bb to 01bc, still decodes, as port 444.
  EXPECT_GT(decoded, 0u);
}

}  // namespace
}  // namespace korvel::libp2p
