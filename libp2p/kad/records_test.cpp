/*
 * Exercises the public key validator through the standard set, then a RecordStore built on that
 * set. Keys are generated afresh and turned into record keys through their peer ids, so a valid
 * pair is one where both come from the same key. Times are passed in as offsets from t0, which
 * lets the store age without waiting.
 */
#include "libp2p/kad/records.h"

#include <gtest/gtest.h>

#include "libp2p/crypto/peer_id.h"

namespace korvel::libp2p::kad {
namespace {

using namespace std::chrono_literals;

TEST(Validators, PublicKeyRecords) {
  const auto ed = PrivateKey::generateEd25519().value().publicKey();
  const auto secp = PrivateKey::generateSecp256k1().value().publicKey();
  const Bytes edKey = publicKeyRecordKey(PeerId::fromPublicKey(ed).bytes());
  const Bytes secpKey = publicKeyRecordKey(PeerId::fromPublicKey(secp).bytes());
  struct Case {
    const char* name;
    Bytes key;
    Bytes value;
    bool ok;
  };
  // The failing rows stop at different stages: the peer id does not match, the value does not
  // decode, the id does not decode, no validator is registered, or no namespace can be read. The
  // /ipns/ row has a proper id and key, so only its namespace is at fault.
  const Case cases[] = {
      {"ed25519", edKey, ed.marshal(), true},
      {"secp256k1", secpKey, secp.marshal(), true},
      {"another peer's key", edKey, secp.marshal(), false},
      {"not a key", edKey, toBytes("garbage"), false},
      {"no peer id after /pk/", toBytes("/pk/xyz"), ed.marshal(), false},
      {"namespace without a validator",
       concat(toBytes("/ipns/"), PeerId::fromPublicKey(ed).bytes()), ed.marshal(), false},
      {"no namespace", toBytes("plainkey"), ed.marshal(), false},
      {"empty namespace", toBytes("//x"), ed.marshal(), false},
  };
  auto validator = NamespacedValidator::standard();
  for (const auto& c : cases) {
    EXPECT_EQ(validator->validate(c.key, c.value).has_value(), c.ok) << c.name;
  }
}

TEST(RecordStore, StoresOnlyValidValuesUntilTheyAge) {
  RecordLimits limits;
  limits.maxAge = 36h;
  // With room for one record, a second valid key is enough to fill the store.
  limits.maxRecords = 1;
  RecordStore store(NamespacedValidator::standard(), limits);
  const auto pub = PrivateKey::generateEd25519().value().publicKey();
  const Bytes key = publicKeyRecordKey(PeerId::fromPublicKey(pub).bytes());
  const TimePoint t0 = Clock::now();

  // The refused value must leave nothing behind under its key.
  auto bad = store.put(key, toBytes("not a key"), t0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(store.get(key, t0).has_value());

  ASSERT_TRUE(store.put(key, pub.marshal(), t0).has_value());
  auto got = store.get(key, t0 + 35h);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->value, pub.marshal());
  EXPECT_FALSE(got->timeReceived.empty());
  // The record expires at exactly t0 + 36h, and that instant already counts as expired.
  EXPECT_FALSE(store.get(key, t0 + 36h).has_value());

  // A valid pair for a different key gets past validation, so the refusal can only come from the
  // limit. The first record still takes the place, since get hides expired records without
  // removing them.
  const auto other = PrivateKey::generateEd25519().value().publicKey();
  auto full =
      store.put(publicKeyRecordKey(PeerId::fromPublicKey(other).bytes()), other.marshal(), t0);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().text(), "record store full");
  // Exactly one is swept, so the refused put added nothing.
  EXPECT_EQ(store.sweep(t0 + 37h), 1u);
  EXPECT_EQ(store.size(), 0u);
}

}  // namespace
}  // namespace korvel::libp2p::kad
