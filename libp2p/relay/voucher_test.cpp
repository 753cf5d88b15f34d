/*
 * Pins the voucher's exact bytes, the envelope's signing input and the error text of each refusal.
 * The encoding is compared with a hand-built byte string, so a change of field order or number
 * shows up even if encoder and decoder change together. The refusal table starts from one
 * acceptable envelope and spoils a single aspect per row, which makes the expected error identify
 * the check that fired.
 */
#include "libp2p/relay/voucher.h"

#include <gtest/gtest.h>

#include "libp2p/crypto/envelope.h"

namespace korvel::libp2p::relay {
namespace {

constexpr uint64_t kNow = 1'700'000'000;

// Fresh keys for each test. The self key is of another type than the relay's, so ids of both kinds
// pass through encoding and comparison.
struct Keys {
  PrivateKey relay = *PrivateKey::generateEd25519();
  PrivateKey self = *PrivateKey::generateSecp256k1();
  PrivateKey other = *PrivateKey::generateEd25519();
  PeerId relayId() const { return PeerId::fromPublicKey(relay.publicKey()); }
  PeerId selfId() const { return PeerId::fromPublicKey(self.publicKey()); }
  PeerId otherId() const { return PeerId::fromPublicKey(other.publicKey()); }
};

TEST(VoucherTest, PayloadIsCanonicalAndTypedAsRelayReservation) {
  Keys k;
  // The type is the multicodec 0x0302 in two bytes, as relays write it.
  EXPECT_EQ(voucherPayloadType(), (Bytes{0x03, 0x02}));
  const Voucher v{k.relayId(), k.selfId(), 0x0102};
  // A protobuf tag is the field number shifted left by three, plus the wire type: 0x0a is field 1
  // as length-delimited bytes, and 0x12 below is field 2. Writing the length as one byte works
  // only while an id is shorter than 128 bytes.
  Bytes want = {0x0a, static_cast<uint8_t>(k.relayId().bytes().size())};
  append(want, k.relayId().bytes());
  want.push_back(0x12);
  want.push_back(static_cast<uint8_t>(k.selfId().bytes().size()));
  append(want, k.selfId().bytes());
  // Tag 0x18 is field 3 as a varint. 0x0102 is 258, or 2 * 128 + 2, so the low seven bits go first
  // with the continuation bit set (0x82), then 0x02.
  append(want, Bytes{0x18, 0x82, 0x02});
  EXPECT_EQ(encodeVoucher(v), want);
  auto back = decodeVoucher(want);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->relay, v.relay);
  EXPECT_EQ(back->peer, v.peer);
  EXPECT_EQ(back->expiration, v.expiration);
}

TEST(VoucherTest, SignatureCoversDomainTypeAndPayload) {
  // uvarint(len) ‖ bytes, three times.
  EXPECT_EQ(envelopeSigningInput("ab", Bytes{0x03, 0x02}, Bytes{0x07}),
            (Bytes{2, 'a', 'b', 2, 0x03, 0x02, 1, 0x07}));
}

TEST(VoucherTest, Checks) {
  Keys k;
  const uint64_t later = kNow + 3600;
  // Calls sealEnvelope directly because sealVoucher fixes the domain and type, which some rows
  // need to get wrong.
  auto sealWith = [](const PrivateKey& key, std::string_view domain, const Bytes& type,
                     const Voucher& v) {
    return *sealEnvelope(key, domain, type, encodeVoucher(v));
  };
  const Bytes type = voucherPayloadType();
  const Bytes good = sealWith(k.relay, kVoucherDomain, type, {k.relayId(), k.selfId(), later});
  // The good envelope with one signature byte flipped.
  Bytes tampered = good;
  // The signature is the envelope's last field, so this leaves the structure readable and the
  // failure is the signature's, not a decoding error.
  tampered.back() ^= 0x01;

  struct Case {
    std::string name;
    Bytes envelope;
    std::string error;  // empty: accepted
  };
  // A wrong domain has no error of its own: the domain is part of the signed bytes, so it surfaces
  // as an invalid signature. The expired row uses kNow itself, which pins the boundary as already
  // expired.
  const std::vector<Case> cases = {
      {"good", good, ""},
      {"wrong domain",
       sealWith(k.relay, "libp2p-routing-record", type, {k.relayId(), k.selfId(), later}),
       "reservation voucher: envelope: invalid signature"},
      {"wrong payload type",
       sealWith(k.relay, kVoucherDomain, Bytes{0x03, 0x01}, {k.relayId(), k.selfId(), later}),
       "reservation voucher: envelope: unexpected payload type"},
      {"wrong signer", sealWith(k.other, kVoucherDomain, type, {k.relayId(), k.selfId(), later}),
       "reservation voucher: not signed by the relay"},
      {"names another relay",
       sealWith(k.relay, kVoucherDomain, type, {k.otherId(), k.selfId(), later}),
       "reservation voucher: names another relay"},
      {"wrong peer", sealWith(k.relay, kVoucherDomain, type, {k.relayId(), k.otherId(), later}),
       "reservation voucher: names another peer"},
      {"expired", sealWith(k.relay, kVoucherDomain, type, {k.relayId(), k.selfId(), kNow}),
       "reservation voucher: expired"},
      {"bad signature", tampered, "reservation voucher: envelope: invalid signature"},
      {"not an envelope", Bytes{0xff, 0xff}, "reservation voucher: envelope: does not decode"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = checkVoucher(c.envelope, k.relayId(), k.selfId(), kNow);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().text();
      EXPECT_EQ(r->expiration, later);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
}

}  // namespace
}  // namespace korvel::libp2p::relay
