// Putting envelopes through the message and the host's entry points: the request forms, the
// gates in their order with their texts, the key-derivation rules, ids, events and duplicates.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "crypto/sha256.h"
#include "korvel/storage/v1/events.pb.h"
#include "util/hex.h"
#include "x/storage/keeper/envelopes/envelope_fixture.h"
#include "x/storage/keeper/envelopes/put_key_envelope.h"
#include "x/storage/types/errors.h"

namespace korvel::storage::testing {
namespace {

using ::testing::StartsWith;

// Hashes with the library function directly, so the expected ids do not depend on the helper that
// the code under test uses.
std::string sha256Hex(std::string_view text) { return hexEncode(sha256(asBytes(text))); }

class PutKeyEnvelopeTest : public EnvelopeTest {
 protected:
  // Gives the bare result, for the puts that are expected to fail.
  Result<v1::MsgPutKeyEnvelopeResponse> run(const v1::MsgPutKeyEnvelope& m) {
    return PutKeyEnvelope(k(), ctx(), m);
  }
  // For puts that must succeed: a refusal is recorded with its text and an empty response is
  // returned, so the caller goes on.
  v1::MsgPutKeyEnvelopeResponse ok(const v1::MsgPutKeyEnvelope& m) {
    auto r = run(m);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(v1::MsgPutKeyEnvelopeResponse{});
  }
  // Starts from a fresh encrypted intent each time and writes it over the stored one, so edits of
  // earlier cases do not add up.
  void editIntent(const std::function<void(v1::Intent&)>& fn) {
    v1::Intent i = encryptedIntent(std::string(kIntent), owner_);
    fn(i);
    putIntent(i);
  }
};

TEST_F(PutKeyEnvelopeTest, ThePasscodeIdsAreHashesOfTheBaseText) {
  auto resp = ok(passcodePut(pbkdf2(310000), "nonce-7"));
  // Eight parts: the recipient and its type are both "passcode", the account nonce is 0, and the
  // creator is appended because owner_ is not the same text as ownerHex_.
  const std::string base = host_.chainId() + "|" + std::string(kIntent) + "|" + ownerHex_ +
                           "|passcode|passcode|nonce-7|0|" + owner_;
  // The envelope id hashes the base itself, the share id the base with "share|" in front; each
  // keeps 16 hex digits.
  EXPECT_EQ(resp.envelope_id(), "env_" + sha256Hex(base).substr(0, 16));
  EXPECT_EQ(resp.share_id(), "share_" + sha256Hex("share|" + base).substr(0, 16));

  auto e = stored(resp.envelope_id()).value();
  EXPECT_EQ(e.recipient(), "passcode");
  EXPECT_EQ(e.recipient_type(), "passcode");
  EXPECT_EQ(e.mode(), "link_fragment");
  EXPECT_EQ(e.owner(), ownerHex_);
  EXPECT_EQ(e.creator(), owner_);
  EXPECT_EQ(e.created_at_unix(), ctx().blockTimeUnix());
  // A put does not fill this field.
  EXPECT_TRUE(e.agent_key_id().empty());
  EXPECT_EQ(e.kdf().iterations(), 310000);

  // The same signed request again.
  auto again = run(passcodePut(pbkdf2(310000), "nonce-7"));
  // Passcode puts are not held to one live envelope per recipient, so the repeat gets past the
  // gates and is stopped by its used id.
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrActiveEnvelopeExists));
  EXPECT_THAT(again.error().text(), StartsWith("envelope authorization has already been used"));
}

// Share ids are 64 bits. A put whose share id already holds another intent's envelope (a
// ground collision) is refused, so neither intent's revocation can reach the other's key.
TEST_F(PutKeyEnvelopeTest, AShareIdHeldByAnotherIntentIsRefused) {
  const std::string base = host_.chainId() + "|" + std::string(kIntent) + "|" + ownerHex_ +
                           "|passcode|passcode|nonce-7|0|" + owner_;
  const std::string shareId = "share_" + sha256Hex("share|" + base).substr(0, 16);
  // Written straight to the store, past the gates, with a share id computed in advance from the
  // put that follows.
  v1::KeyEnvelope squatter;
  // An id unlike the one the put will form, so that the refusal comes from the share check and not
  // from the used id.
  squatter.set_envelope_id("env_0000000000000000");
  squatter.set_intent_id("intent_m");
  squatter.set_share_id(shareId);
  squatter.set_recipient_type("passcode");
  squatter.set_algorithm("a");
  squatter.set_encrypted_data_key("theirs");
  ASSERT_TRUE(SetKeyEnvelope(k(), ctx(), squatter));

  auto refused = run(passcodePut(pbkdf2(310000), "nonce-7"));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrInvalidRequest));
  EXPECT_EQ(refused.error().text(),
            "share " + shareId + " already holds envelopes of another intent: invalid request");
  // Only the squatter is there: the refusal came before the write.
  EXPECT_EQ(keysUnder(0x0b).size(), 1u);

  // The same share id on this intent's own envelope is no collision.
  squatter.set_intent_id(std::string(kIntent));
  // The same envelope id, so the record is rewritten in place. The walk over the share now finds
  // the put's own intent, and the same request goes through because its refusal left nothing
  // behind.
  ASSERT_TRUE(SetKeyEnvelope(k(), ctx(), squatter));
  EXPECT_EQ(ok(passcodePut(pbkdf2(310000), "nonce-7")).share_id(), shareId);
}

TEST_F(PutKeyEnvelopeTest, TheFormsGiveRecipientModeAndShare) {
  // An owner envelope takes the owner as its recipient and has neither share, mode nor kdf.
  auto owner = ok(ownerPut());
  EXPECT_EQ(owner.share_id(), "");
  auto e = stored(owner.envelope_id()).value();
  EXPECT_EQ(e.recipient(), ownerHex_);
  EXPECT_EQ(e.mode(), "");
  EXPECT_FALSE(e.has_kdf());

  // A lower-case hex recipient is stored in its checksummed form, which the id is built from.
  std::string lowerHex = hexOf(0x22);
  // The cast to unsigned char is needed because tolower is undefined for negative values other
  // than EOF.
  for (char& c : lowerHex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto address = ok(addressPut(lowerHex));
  e = stored(address.envelope_id()).value();
  EXPECT_EQ(e.recipient(), hexOf(0x22));
  EXPECT_EQ(e.mode(), "address");
  EXPECT_EQ(e.recipient_type(), "address");
  EXPECT_EQ(e.ephemeral_public_key(), "epk");
  // The base holds the checksummed recipient, not the lower-case text that was sent, so both
  // spellings of one hex address lead to the same id.
  const std::string addressBase = host_.chainId() + "|" + std::string(kIntent) + "|" + ownerHex_ +
                                  "|" + hexOf(0x22) + "|address|n-1|0|" + owner_;
  EXPECT_EQ(address.envelope_id(), "env_" + sha256Hex(addressBase).substr(0, 16));
  EXPECT_THAT(address.share_id(), StartsWith("share_"));

  // The share form keeps the mode the request names, here "qr".
  nlohmann::json share = base("n-9");
  share["kdf"] = pbkdf2(400000);
  share["mode"] = "qr";
  e = stored(ok(put("share", share)).envelope_id()).value();
  EXPECT_EQ(e.recipient_type(), "share");
  EXPECT_EQ(e.mode(), "qr");
}

TEST_F(PutKeyEnvelopeTest, EventsNameTheEnvelopeThenCarryItTyped) {
  // Takes out whatever the setup emitted, so that the two events counted below are those of the
  // put.
  ctx().events().take();
  auto resp = ok(addressPut(bech(0x22)));
  auto events = ctx().events().take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].type, "korvel.storage.put_key_envelope");
  // Attributes are compared as a list, so their order is fixed as well as their values.
  EXPECT_EQ(events[0].attributes,
            (std::vector<chain::Attribute>{{"envelope_id", resp.envelope_id()},
                                           {"intent_id", std::string(kIntent)},
                                           {"owner", ownerHex_},
                                           {"recipient_type", "address"},
                                           {"share_id", resp.share_id()},
                                           {"creator", owner_}}));
  v1::EventKeyEnvelopePut typed;
  ASSERT_TRUE(chain::parseTypedEvent(events[1], typed));
  // The recipient is read from the typed event, as the untyped one does not carry it. A bech32
  // recipient stays bech32 and is not turned into hex.
  EXPECT_EQ(typed.recipient(), bech(0x22));
  EXPECT_EQ(typed.share_id(), resp.share_id());
}

TEST_F(PutKeyEnvelopeTest, GatesRefuseInOrderWithTheirTexts) {
  const int64_t now = ctx().blockTimeUnix();
  // Each case spoils one valid request or its intent; an empty function leaves that side as it is.
  // Cases with two faults show which gate comes first.
  struct Case {
    const char* name;
    std::function<void(v1::Intent&)> intent;
    std::function<void(nlohmann::json&)> request;
    const RegisteredError* code;
    std::string text;
  } cases[] = {
      {"absent intent",
       {},
       [](nlohmann::json& r) { r["intent_id"] = "intent_missing"; },
       &ErrIntentNotFound,
       "intent not found"},
      {"terminated, also frozen",
       [](v1::Intent& i) {
         // Terminated and frozen together: the expected text is the one for termination, so that
         // gate runs before the freeze.
         i.set_status("terminated");
         i.set_access_reason("governance_freeze");
       },
       {},
       &ErrInvalidRequest,
       "intent is terminated; new key envelopes are rejected"},
      {"storage terminating",
       [](v1::Intent& i) { i.set_storage_status("terminating"); },
       {},
       &ErrInvalidRequest,
       "intent is terminated; new key envelopes are rejected"},
      {"expired deal",
       [](v1::Intent& i) { i.set_status("expired"); },
       {},
       &ErrInvalidRequest,
       "intent is terminated; new key envelopes are rejected"},
      {"storage deleted",
       [](v1::Intent& i) { i.set_storage_status("deleted"); },
       {},
       &ErrInvalidRequest,
       "intent is terminated; new key envelopes are rejected"},
      {"frozen, also unencrypted",
       [](v1::Intent& i) {
         // Frozen and unencrypted together: the freeze is reported, so it is tested before the
         // encryption.
         i.set_access_reason("governance_freeze");
         i.clear_encryption();
       },
       {},
       &ErrInvalidRequest,
       "intent distribution is stopped (access_reason=governance_freeze); new key envelopes are "
       "rejected"},
      {"unencrypted",
       [](v1::Intent& i) { i.clear_encryption(); },
       {},
       &ErrInvalidRequest,
       "key envelopes are only for encrypted intents"},
      {"another owner's intent",
       [](v1::Intent& i) { i.set_user(bech(0x12)); },
       {},
       &ErrInvalidClientSignature,
       "signer does not own the intent"},
      {"no wrapped key",
       {},
       [](nlohmann::json& r) { r["encrypted_data_key"] = ""; },
       &ErrInvalidRequest,
       "algorithm and encrypted_data_key are required"},
      {"no key hash on the intent",
       [](v1::Intent& i) { i.mutable_encryption()->clear_key_hash(); },
       {},
       &ErrDataKeyHashMismatch,
       "intent has no encryption key hash"},
      {"other key hash",
       {},
       [](nlohmann::json& r) { r["data_key_hash"] = "KH-1"; },
       &ErrDataKeyHashMismatch,
       "data key hash does not match the intent"},
      {"half an ECDH pair",
       {},
       [](nlohmann::json& r) { r["salt"] = ""; },
       &ErrInvalidRequest,
       "ephemeral_public_key and salt must be set together"},
      {"ECDH without ecdh",
       {},
       [](nlohmann::json& r) { r["algorithm"] = "aes-kw"; },
       &ErrInvalidRequest,
       "address envelopes with ephemeral keys require ecdh-wrap algorithm"},
      {"expired",
       {},
       [&](nlohmann::json& r) { r["expires_at_unix"] = now; },
       &ErrInvalidRequest,
       "envelope already expired"},
  };
  for (const Case& c : cases) {
    // Runs for every case, also those without an edit, since the intent of the case before would
    // otherwise still be stored.
    editIntent(c.intent ? c.intent : [](v1::Intent&) {});
    nlohmann::json r = base();
    // A complete address request with both ECDH members, so a refusal can only come from what the
    // case changes.
    r["recipient"] = bech(0x22);
    r["ephemeral_public_key"] = "epk";
    r["salt"] = "ecdh-salt";
    if (c.request) c.request(r);
    auto m = put("address", r);
    // Keeps the message's intent id equal to that of its request, so the case of the missing
    // intent reaches the intent lookup instead of failing on a mismatch between the two.
    m.set_intent_id(r["intent_id"].get<std::string>());
    auto got = run(m);
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(*c.code)) << c.name << ": " << got.error().text();
    // Only the beginning is compared, because the text of the registered error may follow the
    // detail.
    EXPECT_THAT(got.error().text(), StartsWith(c.text)) << c.name;
  }
  // Not one of the refused puts left a record.
  EXPECT_TRUE(keysUnder(0x0b).empty());
  // The ecdh test ignores letter case.
  editIntent([](v1::Intent&) {});
  nlohmann::json upper = base();
  upper["recipient"] = bech(0x22);
  upper["ephemeral_public_key"] = "epk";
  upper["salt"] = "ecdh-salt";
  // The name holds "ECDH-WRAP" in capitals and is accepted, while "aes-kw" above was refused.
  upper["algorithm"] = "X25519-ECDH-WRAP";
  ok(put("address", upper));
}

TEST_F(PutKeyEnvelopeTest, KeyDerivationCosts) {
  // Arguments come in the order passes, memory in KiB, lanes, as in the text of the refusal, not
  // in the order of the members.
  auto argon2 = [](int64_t passes, int64_t memory, int64_t lanes) {
    return nlohmann::json{{"name", "argon2id"},
                          {"salt", "c2FsdA=="},
                          {"iterations", passes},
                          {"memory_kib", memory},
                          {"parallelism", lanes}};
  };
  // Each bound is tried from both sides: 310000 iterations pass and 309999 do not, 65536 KiB pass
  // and 65535 do not.
  struct Case {
    const char* name;
    nlohmann::json kdf;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"pbkdf2 at the minimum", pbkdf2(310000), ""},
      {"pbkdf2 below", pbkdf2(309999), "pbkdf2 iterations 309999 below the minimum 310000"},
      {"argon2 at the minimum", argon2(1, 65536, 1), ""},
      {"argon2 memory below", argon2(1, 65535, 1),
       "argon2 parameters below the minimum cost (1 pass, 65536 KiB, parallelism 1)"},
      {"argon2 no pass", argon2(0, 65536, 1),
       "argon2 parameters below the minimum cost (1 pass, 65536 KiB, parallelism 1)"},
      {"unsupported", {{"name", "Scrypt"}, {"salt", "s"}}, "unsupported kdf \"Scrypt\""},
      {"no salt", {{"name", "pbkdf2"}, {"iterations", 310000}},
       "kdf with a salt is required for secret-shared envelopes"},
      {"no kdf", nullptr, "kdf with a salt is required for secret-shared envelopes"},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A nonce of its own for every case gives each put a new id, so an accepted one cannot make a
    // later one fail as used.
    auto got = run(passcodePut(c.kdf, "n-" + std::to_string(++n)));
    if (c.refusal.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      // Accepted cases have no error to compare.
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(got.error().is(ErrInvalidRequest)) << c.name;
    EXPECT_THAT(got.error().text(), StartsWith(c.refusal)) << c.name;
  }
}

TEST_F(PutKeyEnvelopeTest, AnAddressEnvelopeIsHeldToTheKdfOnlyWithoutAnEphemeralKey) {
  nlohmann::json r = base("n-a");
  r["recipient"] = bech(0x22);
  // Salted, 1000 iterations and no ephemeral key: the kdf is held to the minimum cost as for a
  // passcode.
  r["kdf"] = pbkdf2(1000);
  auto weak = run(put("address", r));
  ASSERT_FALSE(weak);
  EXPECT_THAT(weak.error().text(), StartsWith("pbkdf2 iterations 1000 below the minimum 310000"));
  r["kdf"] = {{"name", "pbkdf2"}, {"iterations", 1000}};  // unsalted: passes
  // The same nonce can be used again, since the refused put stored nothing under its id.
  ok(put("address", r));
  // Another recipient, as 0x22 now has a live envelope and would be refused for that.
  ok(addressPut(bech(0x23), "n-b"));  // an ephemeral key: the kdf is not looked at
}

// A cost member beyond the signed 32-bit range would be narrowed on storing; it is refused
// before anything is written, for every recipient type.
TEST_F(PutKeyEnvelopeTest, ACostMemberOutsideThirtyTwoBitsIsRefused) {
  // Cut to 32 bits this is 1000, so a record would show a cost other than the one that was signed.
  const int64_t wide = (int64_t{1} << 32) + 1000;  // 4294968296
  nlohmann::json owner = base("n-o");
  owner["recipient"] = ownerHex_;
  owner["recipient_type"] = "owner";
  owner["kdf"] = pbkdf2(wide);
  nlohmann::json negative = base("n-n");
  // One below the smallest signed 32-bit value; narrowed, it would wrap round to 2147483647.
  negative["kdf"] = {{"name", "argon2id"}, {"salt", "s"}, {"memory_kib", -(int64_t{1} << 31) - 1}};
  // One put each for passcode, owner and share. Owner envelopes are included although they need no
  // kdf at all.
  for (const auto& m : {passcodePut(pbkdf2(wide)), put("owner", owner), put("share", negative)}) {
    auto got = run(m);
    ASSERT_FALSE(got) << m.recipient_type();
    EXPECT_TRUE(got.error().is(ErrInvalidRequest)) << got.error().text();
  }
  EXPECT_TRUE(keysUnder(0x0b).empty());
}

TEST_F(PutKeyEnvelopeTest, OneLiveEnvelopePerAccountRecipient) {
  // The first envelope has no bearing on the nonce of the second: what blocks the second is the
  // recipient's account, which the gates compare across address forms.
  auto first = ok(addressPut(bech(0x22), "n-1"));
  // The other address form of the same account, another nonce: still the same recipient.
  auto second = run(addressPut(hexOf(0x22), "n-2"));
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().is(ErrActiveEnvelopeExists));
  EXPECT_EQ(second.error().text(), "an active envelope already exists for this recipient");
  // The same owner request twice meets the live duplicate first...
  ok(ownerPut("n-1"));
  auto dup = run(ownerPut("n-1"));
  // Both refusals would fit here, the live duplicate and the used id. The gates run before the id
  // is looked up, so the duplicate is the one reported.
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "an active envelope already exists for this recipient");
  // ...and the used id once the first is revoked.
  auto e = stored(first.envelope_id()).value();
  e.set_revoked(true);
  // Revoking rewrites the record and does not delete it. The recipient is free again, but the id
  // remains taken.
  ASSERT_TRUE(SetKeyEnvelope(k(), ctx(), e));
  EXPECT_THAT(run(addressPut(bech(0x22), "n-1")).error().text(),
              StartsWith("envelope authorization has already been used"));
  // A new nonce changes the base and with it both ids, so the renewed envelope gets a share of its
  // own.
  auto renewed = ok(addressPut(hexOf(0x22), "n-2"));
  EXPECT_NE(renewed.share_id(), first.share_id());
  // Passcode shares are never duplicates.
  ok(passcodePut(pbkdf2(310000), "p-1"));
  ok(passcodePut(pbkdf2(310000), "p-2"));
}

// An envelope counts as expired from its expiry second on, so a new one for the same recipient
// may be put in that very second, and not a second before.
TEST_F(PutKeyEnvelopeTest, TheSecondAnEnvelopeExpiresItsRecipientMayHaveANewOne) {
  const int64_t now = ctx().blockTimeUnix();
  // Stored directly, because a put would refuse the expiry of now that the second half needs. Its
  // id is not a hash, so it cannot clash with the put's.
  v1::KeyEnvelope previous;
  previous.set_envelope_id("env_previous");
  previous.set_intent_id(std::string(kIntent));
  previous.set_owner(ownerHex_);
  previous.set_recipient(bech(0x22));
  previous.set_recipient_type("address");
  previous.set_algorithm("x25519-ecdh-wrap");
  previous.set_encrypted_data_key("wrapped");
  // One second of life left: the envelope is still live at this block time.
  previous.set_expires_at_unix(now + 1);
  ASSERT_TRUE(SetKeyEnvelope(k(), ctx(), previous));
  // Hex form against the stored bech32 form, so the match is again one of accounts.
  auto early = run(addressPut(hexOf(0x22), "n-2"));
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().is(ErrActiveEnvelopeExists));

  // The rewrite under the same id moves the expiry to the current second, which already counts as
  // expired.
  previous.set_expires_at_unix(now);
  ASSERT_TRUE(SetKeyEnvelope(k(), ctx(), previous));
  // The same request as the one refused above; that refusal did not use up its id.
  ok(addressPut(hexOf(0x22), "n-2"));
}

// The creator is the base's eighth part only when it is set and differs from the request's
// owner as written.
TEST_F(PutKeyEnvelopeTest, TheCreatorJoinsTheBaseOnlyWhenItIsNotTheOwner) {
  CreateKeyEnvelopeRequest r;
  r.intent_id = "i";
  r.owner = ownerHex_;
  r.nonce = "n";
  r.account_nonce = 7;
  const std::string seven = "c|i|" + ownerHex_ + "|R|address|n|7";
  // An empty creator adds nothing, not even a separator.
  EXPECT_EQ(envelopeBase("c", "R", "address", "", r), seven);
  EXPECT_EQ(envelopeBase("c", "R", "address", ownerHex_, r), seven);
  // owner_ is the owner's account in its other form. The comparison is one of text, so it is
  // appended as the eighth part.
  EXPECT_EQ(envelopeBase("c", "R", "address", owner_, r), seven + "|" + owner_);

  // The host's verified path with the owner as creator: the id of the seven parts.
  CreateKeyEnvelopeRequest request = delegatedEnvelopeRequest(host_.chainId(), std::string(kIntent),
                                                              ownerHex_, std::string(kKeyHash), 0);
  // This entry point skips the delegated checks, so the shared gates alone decide on the request.
  auto resp = PutKeyEnvelopeVerified(k(), ctx(), bech(0x22), "address", ownerHex_, request);
  ASSERT_TRUE(resp) << resp.error().text();
  // Recipient type and nonce are taken from the built request, so the expected base follows
  // whatever the helper sets.
  const std::string base = host_.chainId() + "|" + std::string(kIntent) + "|" + ownerHex_ + "|" +
                           bech(0x22) + "|" + request.recipient_type + "|" + request.nonce + "|" +
                           std::to_string(request.account_nonce);
  EXPECT_EQ(resp->envelope_id(), "env_" + sha256Hex(base).substr(0, 16));
}

TEST_F(PutKeyEnvelopeTest, OtherTypesCompareRecipientsByExactBytes) {
  nlohmann::json r = base("n-1");
  // Types that hold no address have their recipients compared byte by byte, without folding.
  r["recipient"] = "Device-1";
  r["recipient_type"] = "device";
  ok(put("device", r));
  r["nonce"] = "n-2";
  r["recipient"] = "device-1";
  ok(put("device", r));  // differs in case only: another recipient
  r["nonce"] = "n-3";
  r["recipient"] = "Device-1";
  // The first recipient again, with a fresh nonce: the id is new, so it is the live envelope of
  // "Device-1" that stands in the way.
  EXPECT_FALSE(run(put("device", r)));
}

TEST_F(PutKeyEnvelopeTest, DelegatedPutsAreAddressBoundAndCheckedFirst) {
  // An hour ahead of the block time, so neither the expiry rule here nor the gate for expired
  // envelopes interferes.
  const int64_t later = ctx().blockTimeUnix() + 3600;
  // Builds a valid request anew for each case and applies the edit to that copy.
  auto request = [&](const std::function<void(CreateKeyEnvelopeRequest&)>& edit) {
    CreateKeyEnvelopeRequest r = delegatedEnvelopeRequest(host_.chainId(), std::string(kIntent),
                                                          ownerHex_, std::string(kKeyHash), later);
    if (edit) edit(r);
    return r;
  };
  // The mark is set with the bech32 form, while the case that meets it names the recipient in hex.
  setDelegatedRevocation(k(), ctx(), std::string(kIntent), bech(0x33));
  // The cases follow the order of the checks; the last one passes them all and is refused by a
  // shared gate.
  struct Case {
    const char* name;
    std::string recipient;
    std::function<void(CreateKeyEnvelopeRequest&)> edit;
    std::string refusal;
  } cases[] = {
      {"owner type", bech(0x22), [](auto& r) { r.recipient_type = "owner"; },
       "delegated envelopes are address-bound only"},
      {"no salt", bech(0x22), [](auto& r) { r.salt.clear(); },
       "delegated envelopes require an ecdh ephemeral key and salt"},
      {"no recipient", "", {}, "delegated envelope recipient must be a buyer address"},
      {"the owner", bech(0x11), {}, "delegated envelope recipient must be a buyer address"},
      {"no expiry", bech(0x22), [](auto& r) { r.expires_at_unix = 0; },
       "delegated envelopes require the authorization expiry"},
      {"revoked before", hexOf(0x33), {},
       "delegated authorization for this recipient was revoked"},
      // Past its own checks the envelope gates run.
      {"gate", bech(0x22), [](auto& r) { r.data_key_hash = "other"; },
       "data key hash does not match the intent"},
  };
  for (const Case& c : cases) {
    // The creator 0x44 is neither owner nor recipient: a delegated put may be sent by a third
    // account.
    auto got = PutDelegatedKeyEnvelopeVerified(k(), ctx(), c.recipient, bech(0x44), request(c.edit));
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().text(), StartsWith(c.refusal)) << c.name;
  }
  // The unedited request goes through for the same recipient, so the refusals above were due to
  // the edits and left no live envelope.
  auto done = PutDelegatedKeyEnvelopeVerified(k(), ctx(), bech(0x22), bech(0x44), request({}));
  ASSERT_TRUE(done) << done.error().text();
  auto e = stored(done->envelope_id()).value();
  EXPECT_EQ(e.recipient(), bech(0x22));
  // The delegated path sets the mode itself; the caller has no parameter for it.
  EXPECT_EQ(e.mode(), "address");
  EXPECT_EQ(e.creator(), bech(0x44));
}

}  // namespace
}  // namespace korvel::storage::testing
