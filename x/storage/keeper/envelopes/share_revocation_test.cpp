// Share revocation by the host entry point, and the previous owner's envelopes on a transfer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvel/storage/v1/events.pb.h"
#include "x/storage/keeper/envelopes/envelope_fixture.h"
#include "x/storage/keeper/envelopes/put_key_envelope.h"
#include "x/storage/keeper/envelopes/share_revocation.h"
#include "x/storage/types/errors.h"

namespace korvel::storage::testing {
namespace {

// Adds helpers to the envelope fixture: one puts an envelope and expects success, one writes an
// envelope straight to the store, and one forms the revoke message.
class ShareRevocationTest : public EnvelopeTest {
 protected:
  // A failed put is recorded but does not stop the test; the caller then goes on with an empty
  // response.
  v1::MsgPutKeyEnvelopeResponse ok(const v1::MsgPutKeyEnvelope& m) {
    auto r = PutKeyEnvelope(k(), ctx(), m);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(v1::MsgPutKeyEnvelopeResponse{});
  }
  // A share with one more envelope beside the put one, as genesis could hold it.
  void addToShare(const std::string& shareId, const std::string& id, const std::string& type,
                  bool revoked) {
    // Writing directly bypasses the put handler, so an envelope can start out revoked while still
    // holding a wrapped key.
    v1::KeyEnvelope e;
    e.set_envelope_id(id);
    e.set_intent_id(std::string(kIntent));
    e.set_owner(ownerHex_);
    e.set_share_id(shareId);
    // The address differs from the 0x22 used by the put envelope, so the two recipients leave two
    // separate marks.
    e.set_recipient(type == "address" ? hexOf(0x24) : "passcode");
    e.set_recipient_type(type);
    e.set_algorithm("a");
    e.set_encrypted_data_key("wrapped");
    e.set_revoked(revoked);
    // A failed assertion here leaves only this helper; the calling test carries on.
    ASSERT_TRUE(SetKeyEnvelope(k(), ctx(), e));
  }
  // The legacy request stays unset, so this message suits the host entry point, which does not
  // read it.
  v1::MsgRevokeShare revoke(const std::string& shareId, const std::string& signer) {
    v1::MsgRevokeShare m;
    m.set_signer(signer);
    m.set_share_id(shareId);
    return m;
  }
};

// The share holds three envelopes: a live address one from the put, a live passcode one, and an
// address one that is already revoked.
TEST_F(ShareRevocationTest, EveryEnvelopeOfTheShareIsRevokedAndCounted) {
  auto put = ok(addressPut(bech(0x22)));
  addToShare(put.share_id(), "env_zz_passcode", "passcode", false);
  addToShare(put.share_id(), "env_zz_revoked", "address", true);
  // Drains the events of the put, so that only those of the revocation are counted below.
  ctx().events().take();
  auto r = RevokeShareAs(k(), ctx(), revoke(put.share_id(), owner_));
  ASSERT_TRUE(r) << r.error().text();
  // One put envelope plus two added ones make 3, with the already revoked one included.
  EXPECT_EQ(r->revoked_envelopes(), 3u);
  EXPECT_EQ(r->share_id(), put.share_id());

  // Only the flag and the wrapped key change; the ephemeral key, the key hash and the nonce must
  // survive as the record.
  auto e = stored(put.envelope_id()).value();
  EXPECT_TRUE(e.revoked());
  EXPECT_EQ(e.encrypted_data_key(), "");
  EXPECT_EQ(e.ephemeral_public_key(), "epk");
  EXPECT_EQ(e.data_key_hash(), kKeyHash);
  EXPECT_EQ(e.nonce(), "n-1");
  // Marks for the two address recipients only.
  EXPECT_EQ(keysUnder(0x67).size(), 2u);
  // Each lookup uses the other spelling of the address: 0x22 was put in bech form and is asked for
  // in hex, 0x24 the other way round. The mark must be found either way.
  EXPECT_TRUE(isDelegatedRevoked(k(), ctx(), std::string(kIntent), hexOf(0x22)));
  EXPECT_TRUE(isDelegatedRevoked(k(), ctx(), std::string(kIntent), bech(0x24)));
  EXPECT_FALSE(isDelegatedRevoked(k(), ctx(), std::string(kIntent), "passcode"));

  auto events = ctx().events().take();
  // The plain event comes first and the typed one second; both carry the count of 3.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "korvel.storage.revoke_share");
  // The host entry point names the intent's owner.
  EXPECT_EQ(events[0].attributes, (std::vector<chain::Attribute>{{"share_id", put.share_id()},
                                                                 {"owner", owner_},
                                                                 {"envelopes", "3"}}));
  v1::EventShareRevoked typed;
  ASSERT_TRUE(chain::parseTypedEvent(events[1], typed));
  EXPECT_EQ(typed.envelopes(), 3u);

  // Twice: the same count again.
  auto again = RevokeShareAs(k(), ctx(), revoke(put.share_id(), hexOf(0x11)));
  // The signer is written in hex this time and must still be recognised as the owner.
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->revoked_envelopes(), 3u);
}

// Covers four cases in turn: an unknown share, a signer who is not the owner, a changed owner, and
// an intent that is gone.
TEST_F(ShareRevocationTest, OnlyTheCurrentOwnerRevokesAnExistingShare) {
  auto put = ok(passcodePut(pbkdf2(310000)));
  auto none = RevokeShareAs(k(), ctx(), revoke("share_none", owner_));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "share not found");
  auto other = RevokeShareAs(k(), ctx(), revoke(put.share_id(), bech(0x12)));
  ASSERT_FALSE(other);
  // Matches the start only, because the error text goes on with its general class, as in "signer
  // is not the current intent owner: invalid request".
  EXPECT_THAT(other.error().text(),
              ::testing::StartsWith("signer is not the current intent owner"));
  // After a transfer the new owner may revoke the old owner's share, on an ended intent too.
  v1::Intent i = encryptedIntent(std::string(kIntent), bech(0x12));
  // Storing the intent again under the same id with user 0x12 stands for the transfer; the
  // envelope itself still names the old owner.
  i.set_status("terminated");
  putIntent(i);
  // The right to revoke follows the intent, not the envelope's owner field, so the old owner is
  // refused on a share they put themselves.
  EXPECT_FALSE(RevokeShareAs(k(), ctx(), revoke(put.share_id(), owner_)));
  EXPECT_TRUE(RevokeShareAs(k(), ctx(), revoke(put.share_id(), bech(0x12))));
  // The envelopes remain after the intent is removed, so the error names the intent rather than
  // the share.
  kv().remove(intentKey(std::string(kIntent)));
  EXPECT_EQ(RevokeShareAs(k(), ctx(), revoke(put.share_id(), bech(0x12))).error().text(),
            "intent not found");
}

// A share id shared by two intents (a ground collision, as state from before the put refused
// one): each owner revokes only the envelopes on their own intent, whichever sorts first.
TEST_F(ShareRevocationTest, ACollidingShareIsRevokedPerIntentOwner) {
  const std::string stranger = bech(0x66);
  putIntent(encryptedIntent("intent_m", stranger));
  auto put = ok(passcodePut(pbkdf2(310000)));
  // Built by hand with the owner's share id, so that one walk over the share yields envelopes of
  // two intents.
  v1::KeyEnvelope theirs;
  theirs.set_envelope_id("env_0000000000000000");  // sorts before the owner's
  theirs.set_intent_id("intent_m");
  theirs.set_owner(hexOf(0x66));
  theirs.set_share_id(put.share_id());
  theirs.set_recipient("passcode");
  theirs.set_recipient_type("passcode");
  theirs.set_algorithm("a");
  theirs.set_encrypted_data_key("theirs");
  ASSERT_TRUE(SetKeyEnvelope(k(), ctx(), theirs));

  auto byStranger = RevokeShareAs(k(), ctx(), revoke(put.share_id(), stranger));
  ASSERT_TRUE(byStranger) << byStranger.error().text();
  // The walk finds two envelopes, but just the one on intent_m belongs to the stranger, so the
  // count is 1.
  EXPECT_EQ(byStranger->revoked_envelopes(), 1u);
  EXPECT_TRUE(stored(theirs.envelope_id())->revoked());
  EXPECT_FALSE(stored(put.envelope_id())->revoked());
  // The owner's wrapped key must be untouched, not just the flag.
  EXPECT_EQ(stored(put.envelope_id())->encrypted_data_key(), "wrapped");

  auto byOwner = RevokeShareAs(k(), ctx(), revoke(put.share_id(), owner_));
  ASSERT_TRUE(byOwner) << byOwner.error().text();
  // Again 1: the stranger's revoked envelope is still in the share but is filtered out by its
  // intent.
  EXPECT_EQ(byOwner->revoked_envelopes(), 1u);
  EXPECT_TRUE(stored(put.envelope_id())->revoked());
  EXPECT_EQ(stored(put.envelope_id())->encrypted_data_key(), "");
  // 0x67 owns neither intent, so the filter leaves nothing and the call fails instead of reporting
  // zero.
  EXPECT_EQ(RevokeShareAs(k(), ctx(), revoke(put.share_id(), bech(0x67))).error().text(),
            "signer is not the current intent owner: invalid request");
}

// Puts five envelopes on one intent, of which three must go: the owner's, the agent's and the one
// the owner addressed to themselves.
TEST_F(ShareRevocationTest, ThePreviousOwnersOwnEnvelopesGoOnTransfer) {
  auto own = ok(ownerPut());
  // The agent's recipient, 0x55, is not the owner; its type alone makes it a candidate.
  nlohmann::json agent = base("n-agent");
  agent["recipient"] = bech(0x55);
  agent["recipient_type"] = "agent";
  auto agentPut = ok(put("agent", agent));
  // This envelope and the next have the same type and differ in recipient: 0x11 is the previous
  // owner and goes, 0x22 is a third party and stays.
  auto self = ok(addressPut(bech(0x11), "n-self"));
  auto third = ok(addressPut(bech(0x22), "n-third"));
  auto passcode = ok(passcodePut(pbkdf2(310000)));
  ctx().events().take();

  auto count = revokeOwnerEnvelopes(k(), ctx(), std::string(kIntent), owner_);
  ASSERT_TRUE(count) << count.error().text();
  EXPECT_EQ(*count, 3u);
  for (const auto& id : {own.envelope_id(), agentPut.envelope_id(), self.envelope_id()}) {
    auto e = stored(id).value();
    EXPECT_TRUE(e.revoked()) << id;
    EXPECT_EQ(e.encrypted_data_key(), "") << id;
  }
  for (const auto& id : {third.envelope_id(), passcode.envelope_id()}) {
    EXPECT_FALSE(stored(id)->revoked()) << id;
  }
  // The self-addressed envelope is of type address, yet no mark appears, unlike when a share is
  // revoked.
  EXPECT_TRUE(keysUnder(0x67).empty());
  EXPECT_TRUE(ctx().events().events().empty());
  // Already revoked ones are not counted again; another owner's are not candidates.
  EXPECT_EQ(revokeOwnerEnvelopes(k(), ctx(), std::string(kIntent), owner_).value(), 0u);
  EXPECT_EQ(revokeOwnerEnvelopes(k(), ctx(), std::string(kIntent), bech(0x12)).value(), 0u);
}

}  // namespace
}  // namespace korvel::storage::testing
