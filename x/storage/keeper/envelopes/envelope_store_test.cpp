// The envelope records, their two index pairs under 0x30 and 0x31, and the revocation marks.

#include <gtest/gtest.h>

#include "util/hex.h"
#include "x/storage/keeper/envelopes/canonical_recipient.h"
#include "x/storage/keeper/envelopes/envelope_fixture.h"

namespace korvel::storage::testing {
namespace {

// The three ids are what the keys are built from, so they vary; recipient and algorithm are fixed
// fillers.
v1::KeyEnvelope envelope(const std::string& id, const std::string& intent,
                         const std::string& share) {
  v1::KeyEnvelope e;
  e.set_envelope_id(id);
  e.set_intent_id(intent);
  e.set_share_id(share);
  e.set_recipient("r");
  e.set_algorithm("a");
  return e;
}

// Ids stand in the keys as plain bytes, so an expected pair key reads as prefix byte, hex of the
// scope id, 00, hex of the envelope id.
std::string hexText(std::string_view s) { return hexEncode(asBytes(s)); }

class EnvelopeStoreTest : public KeeperTest {
 protected:
  // On failure ASSERT leaves only this helper; the calling test is marked failed but runs on.
  void set(const v1::KeyEnvelope& e) {
    auto r = SetKeyEnvelope(k(), ctx(), e);
    ASSERT_TRUE(r) << r.error().text();
  }
  // The callback returns false so that the walk goes on to its end; true would stop it.
  std::vector<std::string> byIntent(const std::string& intent) {
    std::vector<std::string> ids;
    EXPECT_TRUE(IterateEnvelopesByIntent(k(), ctx(), intent, [&](const v1::KeyEnvelope& e) {
      ids.push_back(e.envelope_id());
      return false;
    }));
    return ids;
  }
};

TEST_F(EnvelopeStoreTest, RecordAndIndexPairsUnderTheirBoundPrefixes) {
  set(envelope("env_b", "intent_1", "share_1"));
  set(envelope("env_a", "intent_1", ""));
  // env_b was written first, so the expected order shows that keys come back sorted, not in order
  // of writing.
  EXPECT_EQ(keysUnder(0x0b), (std::vector<std::string>{"0b" + hexText("env_a"),
                                                        "0b" + hexText("env_b")}));
  EXPECT_EQ(keysUnder(0x30),
            (std::vector<std::string>{"30" + hexText("intent_1") + "00" + hexText("env_a"),
                                      "30" + hexText("intent_1") + "00" + hexText("env_b")}));
  // An owner or agent envelope has no share and no by-share pair.
  EXPECT_EQ(keysUnder(0x31),
            (std::vector<std::string>{"31" + hexText("share_1") + "00" + hexText("env_b")}));
  EXPECT_EQ(byIntent("intent_1"), (std::vector<std::string>{"env_a", "env_b"}));

  // The records are built anew instead of read back: deletion finds the index pairs through the
  // ids given here, so these must equal the stored ones.
  ASSERT_TRUE(DeleteKeyEnvelope(k(), ctx(), envelope("env_b", "intent_1", "share_1")));
  ASSERT_TRUE(DeleteKeyEnvelope(k(), ctx(), envelope("env_a", "intent_1", "")));
  EXPECT_TRUE(keysUnder(0x0b).empty());
  EXPECT_TRUE(keysUnder(0x30).empty());
  EXPECT_TRUE(keysUnder(0x31).empty());
}

TEST_F(EnvelopeStoreTest, WalksPassOverMissingAndUndecodableRecords) {
  set(envelope("env_a", "intent_1", "share_1"));
  set(envelope("env_b", "intent_1", "share_1"));
  set(envelope("env_c", "intent_2", "share_1"));
  // Removing the raw record key leaves both index pairs behind, which gives the walks pairs that
  // lead nowhere.
  kv().remove(KeyEnvelopeKey("env_a"));
  // Each 0xff byte announces a further one, so the first protobuf tag has no end and parsing
  // fails.
  const uint8_t junk[] = {0xff, 0xff, 0xff};
  kv().set(KeyEnvelopeKey("env_c"), junk);
  EXPECT_FALSE(GetKeyEnvelope(k(), ctx(), "env_c"));
  EXPECT_EQ(byIntent("intent_1"), (std::vector<std::string>{"env_b"}));
  std::vector<std::string> share, all;
  ASSERT_TRUE(IterateEnvelopesByShare(k(), ctx(), "share_1", [&](const v1::KeyEnvelope& e) {
    share.push_back(e.envelope_id());
    return false;
  }));
  IterateEnvelopes(k(), ctx(), [&](const v1::KeyEnvelope& e) {
    all.push_back(e.envelope_id());
    return false;
  });
  // env_a has lost its record and env_c cannot be decoded, which leaves env_b of the share's three
  // pairs.
  EXPECT_EQ(share, (std::vector<std::string>{"env_b"}));
  EXPECT_EQ(all, (std::vector<std::string>{"env_b"}));
}

TEST_F(EnvelopeStoreTest, ARevocationMarkIsFoundUnderEitherAddressForm) {
  setDelegatedRevocation(k(), ctx(), "intent_1", hexOf(0x22));
  EXPECT_EQ(keysUnder(0x67), (std::vector<std::string>{"67" + hexText("intent_1") + "00" +
                                                         hexText(bech(0x22))}));
  EXPECT_EQ(kv().get(delegatedRevocationKey("intent_1", bech(0x22))), (Bytes{0x01}));
  EXPECT_TRUE(isDelegatedRevoked(k(), ctx(), "intent_1", bech(0x22)));
  EXPECT_TRUE(isDelegatedRevoked(k(), ctx(), "intent_1", hexOf(0x22)));
  // A mark binds one intent to one recipient, so changing either half of the key misses it.
  EXPECT_FALSE(isDelegatedRevoked(k(), ctx(), "intent_1", bech(0x23)));
  EXPECT_FALSE(isDelegatedRevoked(k(), ctx(), "intent_2", bech(0x22)));
}

}  // namespace
}  // namespace korvel::storage::testing
