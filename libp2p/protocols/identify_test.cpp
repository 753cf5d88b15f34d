/*
 * Checks encode and decode against each other, then decode alone on messages built by hand. The
 * hand-built ones use the protobuf type directly, because encode takes parsed addresses and keys
 * and so is no way to plant malformed ones.
 */
#include "libp2p/protocols/identify.h"

#include <gtest/gtest.h>

#include "libp2p/identify.pb.h"

namespace korvel::libp2p::identify {
namespace {

TEST(IdentifyTest, RoundTripKeepsEveryField) {
  auto key = PrivateKey::generateSecp256k1();
  ASSERT_TRUE(key.has_value());
  Info in;
  in.protocolVersion = std::string(kProtocolVersion);
  in.agentVersion = "korvel";
  in.publicKey = key->publicKey();
  in.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/4001"),
                    *Multiaddr::parse("/ip6/::1/tcp/4001")};
  in.observedAddr = *Multiaddr::parse("/ip4/192.0.2.7/tcp/50000");
  in.protocols = {"/ipfs/id/1.0.0", "/korvel/shard/1.0.0"};
  auto out = decode(encode(in));
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->protocolVersion, in.protocolVersion);
  EXPECT_EQ(out->agentVersion, in.agentVersion);
  ASSERT_TRUE(out->publicKey.has_value());
  EXPECT_TRUE(*out->publicKey == *in.publicKey);
  EXPECT_EQ(out->listenAddrs, in.listenAddrs);
  EXPECT_EQ(out->observedAddr, in.observedAddr);
  EXPECT_EQ(out->protocols, in.protocols);
}

TEST(IdentifyTest, DecodeDropsBadAddressesAndRefusesBadKeys) {
  ::libp2p::identify::pb::Identify pb;
  // Each 0xff byte has its continuation bit set, so the varint that should open the address never
  // ends.
  pb.add_listenaddrs(std::string("\xff\xff\xff", 3));
  auto good = *Multiaddr::parse("/ip4/10.0.0.1/tcp/1");
  pb.add_listenaddrs(std::string(good.bytes().begin(), good.bytes().end()));
  pb.set_observedaddr("junk");
  auto info = decode(toBytes(pb.SerializeAsString()));
  ASSERT_TRUE(info.has_value());
  // Only the bad entry is gone; the valid one that came after it is still decoded.
  EXPECT_EQ(info->listenAddrs, std::vector<Multiaddr>{good});
  EXPECT_FALSE(info->observedAddr.has_value());

  // The same message decoded a moment ago, so the added key alone causes this failure.
  pb.set_publickey("not a key");
  EXPECT_FALSE(decode(toBytes(pb.SerializeAsString())).has_value());
  EXPECT_FALSE(decode(asBytes("\xff\xff\xff")).has_value());
}

}  // namespace
}  // namespace korvel::libp2p::identify
