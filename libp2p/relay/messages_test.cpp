/*
 * Pins the relay codec from three sides: exact bytes for small messages, full messages encoded and
 * decoded again, and malformed input with the error it must give. The byte checks matter because a
 * round trip alone would still pass if both directions used the same wrong field number.
 */
#include "libp2p/relay/messages.h"

#include <gtest/gtest.h>

#include "libp2p/crypto/keys.h"

namespace korvel::libp2p::relay {
namespace {

TEST(RelayMessagesTest, WireBytes) {
  HopMessage reserve;
  reserve.type = HopMessage::Type::kReserve;
  // Reserve is number 0, yet it is written, because a message without a type is refused on
  // reading.
  EXPECT_EQ(encode(reserve), (Bytes{0x08, 0x00}));
  HopMessage ok;
  ok.status = Status::kOk;
  // The type is the default kStatus, 2; 0x28 is field 5 as a varint, and 0x64 is 100.
  EXPECT_EQ(encode(ok), (Bytes{0x08, 0x02, 0x28, 0x64}));
  StopMessage stopOk;
  stopOk.status = Status::kOk;
  // Stop messages number their fields differently: status is field 4, hence 0x20, and kStatus is
  // 1.
  EXPECT_EQ(encode(stopOk), (Bytes{0x08, 0x01, 0x20, 0x64}));
  // A limit of zeros says nothing on the wire and limits nothing.
  HopMessage unlimited;
  unlimited.limit = Limit{};
  EXPECT_EQ(encode(unlimited), (Bytes{0x08, 0x02, 0x22, 0x00}));
  EXPECT_FALSE(Limit{}.limits());
  EXPECT_TRUE((Limit{120, 0}.limits()));
  EXPECT_TRUE((Limit{0, 1 << 17}.limits()));
}

TEST(RelayMessagesTest, RoundTrips) {
  const PeerId peer = PeerId::fromPublicKey(PrivateKey::generateEd25519()->publicKey());
  const Multiaddr addr = *Multiaddr::parse("/ip4/192.0.2.1/tcp/4001/p2p/" + peer.toString());
  HopMessage m;
  m.peer = Peer{peer, {addr}};
  m.reservation = Reservation{1'700'000'000, {addr}, Bytes{1, 2, 3}};
  m.limit = Limit{120, 131072};
  m.status = Status::kOk;
  auto back = decodeHop(encode(m));
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->type, HopMessage::Type::kStatus);
  EXPECT_EQ(back->peer->id, peer);
  EXPECT_EQ(back->peer->addrs, std::vector<Multiaddr>{addr});
  EXPECT_EQ(back->reservation->expire, 1'700'000'000u);
  EXPECT_EQ(back->reservation->addrs, std::vector<Multiaddr>{addr});
  EXPECT_EQ(back->reservation->voucher, (Bytes{1, 2, 3}));
  EXPECT_EQ(back->limit->duration, 120u);
  EXPECT_EQ(back->limit->data, 131072u);
  EXPECT_EQ(back->status, Status::kOk);

  StopMessage s;
  s.type = StopMessage::Type::kConnect;
  s.peer = Peer{peer, {}};
  // The zero duration is left off the wire and only 99 is sent.
  s.limit = Limit{0, 99};
  auto sb = decodeStop(encode(s));
  ASSERT_TRUE(sb.has_value()) << sb.error().text();
  EXPECT_EQ(sb->type, StopMessage::Type::kConnect);
  EXPECT_EQ(sb->peer->id, peer);
  EXPECT_EQ(sb->limit->data, 99u);
  EXPECT_FALSE(sb->status.has_value());
}

TEST(RelayMessagesTest, RefusesMalformed) {
  struct Case {
    std::string name;
    Bytes bytes;
    std::string error;
  };
  // The truncated case announces five bytes for field 2 but holds one. The bad peer id case is
  // well-formed protobuf whose one-byte id, 0x99, PeerId refuses.
  const std::vector<Case> hop = {
      {"empty", {}, "hop message without a type"},
      {"unknown type", {0x08, 0x07}, "hop message without a type"},
      {"truncated", {0x12, 0x05, 0x0a}, "hop message does not decode"},
      {"bad peer id", {0x08, 0x01, 0x12, 0x03, 0x0a, 0x01, 0x99}, "hop message: peer id: "},
  };
  for (const auto& c : hop) {
    SCOPED_TRACE(c.name);
    auto r = decodeHop(c.bytes);
    ASSERT_FALSE(r.has_value());
    // Only the start is compared, leaving the wording that PeerId adds after it free to change.
    EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error);
  }
  EXPECT_FALSE(decodeStop({}).has_value());
  // An unknown status is no status.
  auto odd = decodeHop(Bytes{0x08, 0x02, 0x28, 0x07});
  ASSERT_TRUE(odd.has_value());
  EXPECT_FALSE(odd->status.has_value());
  EXPECT_EQ(statusName(Status::kNoReservation), "NO_RESERVATION");
}

}  // namespace
}  // namespace korvel::libp2p::relay
