/*
 * Encodes a message, spoils parts of it through the generated protobuf type, and checks what
 * decode() keeps, drops and refuses.
 */
#include "libp2p/kad/message.h"

#include <gtest/gtest.h>

#include "libp2p/kad.pb.h"

namespace korvel::libp2p::kad {
namespace {

TEST(Message, RoundTripAndWhatDecodingDrops) {
  const auto id = PeerId::fromPublicKey(PrivateKey::generateEd25519().value().publicKey());
  const auto addr = Multiaddr::parse("/ip4/127.0.0.1/tcp/4001").value();
  Message msg;
  msg.type = MessageType::kGetProviders;
  msg.key = toBytes("key");
  msg.record = Record{toBytes("k"), toBytes("v"), "2026-01-01T00:00:00Z"};
  msg.closerPeers = {{id, {addr}, ConnectionType::kConnected}};
  msg.providerPeers = {{id, {}, ConnectionType::kNotConnected}};

  // A peer whose id is not a multihash and an address that is not a multiaddr are dropped.
  ::libp2p::kad::pb::Message pb;
  ASSERT_TRUE(pb.ParseFromString(toString(encode(msg))));
  auto* junk = pb.add_closerpeers();
  junk->set_id("not an id");
  // The bad address goes to peer 0, the good one, which shows that a bad address does not cost the
  // peer: one peer with its one good address must remain.
  pb.mutable_closerpeers(0)->add_addrs("\xff\xff");
  auto back = decode(asBytes(pb.SerializeAsString()));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->type, MessageType::kGetProviders);
  EXPECT_EQ(back->key, msg.key);
  ASSERT_TRUE(back->record.has_value());
  EXPECT_EQ(back->record->value, toBytes("v"));
  ASSERT_EQ(back->closerPeers.size(), 1u);
  EXPECT_EQ(back->closerPeers[0].id, id);
  EXPECT_EQ(back->closerPeers[0].addrs, std::vector<Multiaddr>{addr});
  EXPECT_EQ(back->closerPeers[0].connection, ConnectionType::kConnected);
  ASSERT_EQ(back->providerPeers.size(), 1u);

  // 9 is above kPing, which is 5, so the whole message is refused and not just a part of it.
  pb.set_type(static_cast<::libp2p::kad::pb::Message::MessageType>(9));
  EXPECT_FALSE(decode(asBytes(pb.SerializeAsString())).has_value());
  // A tag for a length-delimited field, then a length whose first byte says that more follows. The
  // input ends there, so parsing itself fails.
  EXPECT_FALSE(decode(toBytes("\x0a\xff")).has_value());
}

}  // namespace
}  // namespace korvel::libp2p::kad
