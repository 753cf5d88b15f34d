/*
 * Exercises the two ways an intent changes owner, by the owner's message and by a transfer the
 * owner signed, along with the zero-address and active-envelope checks. The fixture stores one
 * paid intent whose owner account is derived from a known private key, so a test can produce real
 * signatures for it. Recording services log the calls made on the neighbours and return scripted
 * counts. Tests change the stored intent through the fixture's edit step, which also drains
 * events, so that the events read afterwards come from the transfer alone. The tables of refusals
 * also pin the order of the checks, because that order decides which error a caller sees.
 */
#include "x/storage/keeper/deals/ownership_transfer.h"

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/address.h"
#include "crypto/bech32.h"
#include "crypto/eth_address.h"
#include "crypto/keccak.h"
#include "crypto/secp256k1.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/recording_services.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace ownership_transfer_test {

using testing::bech;

const std::string kIntent = "intent_owned";

// The seed's Keccak-256 hash serves as the 32-byte secret, so one seed yields the same key on
// every run. The result is dereferenced unchecked, which requires a seed whose hash is a valid
// secp256k1 secret.
Secp256k1PrivateKey keyOf(std::string_view seed) {
  return *Secp256k1PrivateKey::fromBytes(keccak256(asBytes(seed)));
}
// Takes the route a recovered signer has to take as well: public key, 20-byte Ethereum address,
// bech32 text. The owner must be stored in this form for the signature check to match it.
std::string bechOf(const Secp256k1PrivateKey& key) {
  const EthAddress a = ethAddress(key.publicKey());
  return chain::accAddressToBech32(Bytes(a.begin(), a.end()));
}
std::string hexOf(uint8_t fill) { return "0x" + hexEncode(testing::account(fill)); }
// The signed entry takes its digest as given and does not rebuild it from the transfer's fields,
// so the hash of an arbitrary text is good enough here.
Bytes digestOf(std::string_view text) {
  const Hash256 h = keccak256(asBytes(text));
  return Bytes(h.begin(), h.end());
}

class TransferTest : public testing::KeeperTest {
 protected:
  // The neighbour services are registered before the intent is stored. Nonce 4 rather than 0 makes
  // both a stale nonce (3) and the step to 5 visible. The events of the setup are drained at the
  // end so that tests can count exactly.
  TransferTest() : rs_(keeper_) {
    keeper_.SetNeighbourServices(rs_.all());
    v1::Intent i = testing::paidIntent(kIntent, owner_);
    i.set_transfer_nonce(4);
    putIntent(i);
    (void)ctx().events().take();
  }

  // A failed read becomes an empty intent, so a lost record shows up as a failed field comparison
  // instead of a crash.
  v1::Intent stored() { return k().GetIntent(ctx(), kIntent).value_or(v1::Intent{}); }
  // Reads, changes and writes back the stored intent, bypassing the transfer rules, then drops the
  // events this caused. A change may also replace the whole intent, which the tables use to start
  // each row afresh.
  void edit(const std::function<void(v1::Intent&)>& change) {
    v1::Intent i = stored();
    change(i);
    putIntent(i);
    (void)ctx().events().take();
  }
  // An empty signer stands for the owner, so refusal tables need to name a signer only where the
  // signer is the point.
  Result<v1::MsgTransferIntentResponse> transfer(const std::string& newOwner,
                                                 const std::string& signer = "") {
    v1::MsgTransferIntent msg;
    msg.set_signer(signer.empty() ? owner_ : signer);
    msg.set_intent_id(kIntent);
    msg.set_new_owner(newOwner);
    return TransferIntent(k(), ctx(), msg);
  }
  // The last of the 65 bytes is the recovery id, 0 or 1. An offset of 27 turns it into the 27 or
  // 28 form that the signed entry must accept too.
  Bytes signatureOver(const Bytes& digest, uint8_t recoveryOffset = 0) {
    Hash256 h{};
    // Hash256 has a fixed size of 32 bytes, so the digest must not be longer or the copy would run
    // past its end.
    std::copy(digest.begin(), digest.end(), h.begin());
    RecoverableSignature s = key_.sign(h);
    s[64] = static_cast<uint8_t>(s[64] + recoveryOffset);
    return Bytes(s.begin(), s.end());
  }
  // The defaults agree with the fixture: the nonce is the stored one, deadline 0 means no expiry,
  // and the alternative digest is empty.
  struct Signed {
    std::string owner;
    std::string newOwner;
    uint64_t nonce = 4;
    int64_t deadline = 0;
    Bytes digest;
    Bytes altDigest;
    Bytes signature;
  };
  // Builds arguments that pass every check when newOwner is valid. Only the digest is signed, so a
  // test can change the new owner, nonce or deadline afterwards without spoiling the signature,
  // and a refusal then comes from that field's own check.
  Signed signedBy(const std::string& newOwner, uint8_t recoveryOffset = 0) {
    Signed s;
    s.owner = owner_;
    s.newOwner = newOwner;
    s.digest = digestOf("transfer");
    s.signature = signatureOver(s.digest, recoveryOffset);
    return s;
  }
  Result<void> transferSigned(const Signed& s) {
    return TransferIntentWithSig(k(), ctx(), kIntent, s.owner, s.newOwner, s.nonce, s.deadline,
                                 s.digest, s.altDigest, s.signature);
  }
  std::vector<chain::Event> events() { return ctx().events().events(); }

  testing::RecordingServices rs_;
  // Must stay declared before owner_: members are initialised in declaration order and owner_ is
  // computed from this key.
  const Secp256k1PrivateKey key_ = keyOf("intent owner");
  const std::string owner_ = bechOf(key_);
};

// Follows a whole transfer by message: hex input is stored as bech32, the nonce goes from 4 to 5,
// the status stays finalized, and both clean-up calls name the previous owner, envelopes first and
// records second.
TEST_F(TransferTest, HexNewOwnerIsStoredAsBech32AndThePreviousOwnerLosesAccess) {
  // The two scripted counts differ, so swapped event attributes would be noticed.
  rs_.envelopesRevoked = 2;
  rs_.recordsDropped = 3;
  auto r = transfer(hexOf(7));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->intent_id(), kIntent);
  EXPECT_EQ(r->from(), owner_);
  EXPECT_EQ(r->to(), bech(7));
  EXPECT_EQ(stored().user(), bech(7));
  // The nonce moves for a plain message too, so an authorization signed earlier for nonce 4 no
  // longer fits after the intent has changed hands.
  EXPECT_EQ(stored().transfer_nonce(), 5u);
  EXPECT_EQ(stored().status(), kIntentFinalized);
  EXPECT_EQ(rs_.calls,
            (std::vector<std::string>{"revokeOwnerEnvelopes(" + kIntent + ", " + owner_ + ")",
                                      "DropRecordsForIntent(" + kIntent + ", " + owner_ + ")"}));
  // The owner index follows the new owner.
  std::vector<std::string> owned;
  ASSERT_TRUE(k().IterateUserIntents(ctx(), bech(7), [&](const v1::Intent& i) {
    owned.push_back(i.intent_id());
    return false;
  }));
  EXPECT_EQ(owned, std::vector<std::string>{kIntent});

  const auto evs = events();
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0], (chain::Event{"korvel.storage.intent_transferred",
                                  {{"intent_id", kIntent},
                                   {"from", owner_},
                                   {"to", bech(7)},
                                   {"records_dropped", "3"},
                                   {"owner_envelopes_revoked", "2"}}}));
  EXPECT_EQ(evs[1].type, "korvel.storage.v1.EventIntentTransferred");
}

// Most rows break more than one rule, and the expected text shows which is tested first: the
// status before the storage status, the storage status before the access reason, and the access
// reason before the upload session.
TEST_F(TransferTest, TransferRulesInOrder) {
  struct Case {
    std::function<void(v1::Intent&)> change;
    std::string want;
  };
  const std::string tail = ": intent is not in a valid state for this operation";
  const Case cases[] = {
      {[](v1::Intent& i) {
         i.set_status(std::string(kIntentTerminated));
         i.set_storage_status(std::string(kStorageDeleted));
       },
       "terminated intent cannot be transferred"},
      {[](v1::Intent& i) {
         i.set_status(std::string(kIntentExpired));
         i.set_storage_status(std::string(kStorageDeleted));
       },
       "expired intent cannot be transferred"},
      {[](v1::Intent& i) {
         i.set_storage_status(std::string(kStorageDeleted));
         i.set_access_reason("x");
       },
       "deleted intent cannot be transferred"},
      {[](v1::Intent& i) {
         i.set_storage_status("terminating");
         i.set_access_reason("x");
       },
       "terminating intent cannot be transferred"},
      {[](v1::Intent& i) {
         i.set_access_reason(std::string(kReasonGovernanceFreeze));
         i.set_session_id("session_1");
         i.set_status(std::string(kIntentPending));
       },
       "intent distribution is stopped (access_reason=governance_freeze); it cannot be "
       "transferred"},
      {[](v1::Intent& i) {
         i.set_session_id("session_1");
         i.set_status(std::string(kIntentCommitting));
       },
       "an intent funded by an upload session cannot be transferred before it is finalized"},
  };
  for (const auto& c : cases) {
    // Each row starts from a fresh paid intent, so defects do not pile up. Nonce 4 is not restored
    // here, which does not matter because the state rules refuse before the nonce is compared.
    edit([&](v1::Intent& i) {
      i = testing::paidIntent(kIntent, owner_);
      c.change(i);
    });
    auto r = transfer(bech(7));
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want + tail);
    // The signed entry applies the same rules before it looks at the owner.
    auto s = signedBy(bech(7));
    s.owner = bech(9);
    auto rs = transferSigned(s);
    ASSERT_FALSE(rs) << c.want;
    EXPECT_EQ(rs.error().text(), c.want + tail);
  }
  // A refused transfer must not have revoked envelopes or dropped records on its way to the error.
  EXPECT_TRUE(rs_.calls.empty());
}

// Counterpart of the last row above: a session id alone is no obstacle, since the fixture's intent
// is already finalized.
TEST_F(TransferTest, SessionIntentMovesOnceFinalized) {
  edit([](v1::Intent& i) { i.set_session_id("session_1"); });
  EXPECT_TRUE(transfer(bech(7)));
}

// The first row has both a wrong signer and an unusable new owner, which shows that ownership is
// settled before the new owner is parsed. The remaining rows go through parsing, the current owner
// and the zero address.
TEST_F(TransferTest, MessageRefusalsInOrder) {
  struct Case {
    std::string signer;
    std::string newOwner;
    std::string want;
  };
  const std::string zeroBech = chain::accAddressToBech32(Bytes(20, 0));
  const Case cases[] = {
      {bech(2), "garbage", "intent owner mismatch: invalid request"},
      // Exact text: the upper-case form of the owner is another signer.
      {"0X" + hexOf(1).substr(2), bech(7), "intent owner mismatch: invalid request"},
      {"", "garbage", "invalid new owner: garbage: invalid request"},
      {"", "0x123", "invalid new owner: 0x123: invalid request"},
      {"", "", "invalid new owner: : invalid request"},
      {"", "", "new owner is the current owner: invalid request"},  // newOwner set below
      {"", zeroBech, "new owner cannot be the zero address: invalid request"},
      {"", "0x0000000000000000000000000000000000000000",
       "new owner cannot be the zero address: invalid request"},
  };
  for (size_t n = 0; n < std::size(cases); ++n) {
    Case c = cases[n];
    // Only the row for the current owner matches this prefix; the zero-address rows begin with
    // "new owner cannot". The hex text differs from the stored bech32 owner, so the refusal proves
    // that the comparison is made after conversion.
    if (c.want.starts_with("new owner is")) {
      // The owner's own hex form converts to the stored text.
      c.newOwner = "0x" + hexEncode(*chain::accAddressFromBech32(owner_));
    }
    auto r = transfer(c.newOwner, c.signer);
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().text(), c.want) << n;
  }
  v1::MsgTransferIntent missing;
  missing.set_signer(owner_);
  missing.set_intent_id("intent_missing");
  missing.set_new_owner(bech(7));
  auto r = TransferIntent(k(), ctx(), missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "intent not found");
  EXPECT_EQ(stored().user(), owner_);
  EXPECT_TRUE(rs_.calls.empty());
}

TEST_F(TransferTest, SignedTransferStoresBech32AndAcceptsLegacyRecoveryBytes) {
  for (uint8_t want : {uint8_t{27}, uint8_t{28}}) {
    // The round before gave the intent away and raised its nonce, so owner and nonce 4 have to be
    // restored before the next signature can pass.
    edit([&](v1::Intent& i) {
      i = testing::paidIntent(kIntent, owner_);
      i.set_transfer_nonce(4);
    });
    rs_.calls.clear();
    // A digest whose signature carries the recovery id this round needs.
    Signed s = signedBy(hexOf(7), 27);
    // Whether the recovery id is 0 or 1 depends on the digest, so new digests are signed until the
    // wanted byte turns up: id 0 gives 27 and id 1 gives 28. About half of all digests fit, so the
    // loop ends after a few rounds.
    for (int n = 0; s.signature[64] != want; ++n) {
      s.digest = digestOf("transfer " + std::to_string(n));
      s.signature = signatureOver(s.digest, 27);
    }
    rs_.recordsDropped = 1;
    auto r = transferSigned(s);
    ASSERT_TRUE(r) << int(want) << ": " << r.error().text();
    EXPECT_EQ(stored().user(), bech(7));
    EXPECT_EQ(stored().transfer_nonce(), 5u);
    const auto evs = events();
    ASSERT_EQ(evs.size(), 1u);  // no typed event
    // Unlike the message entry, this event carries the nonce as it stands after the transfer, 5
    // and not the signed 4. The envelope count is 0 because only recordsDropped was scripted.
    EXPECT_EQ(evs[0], (chain::Event{"korvel.storage.intent_transferred",
                                    {{"intent_id", kIntent},
                                     {"from", owner_},
                                     {"to", bech(7)},
                                     {"records_dropped", "1"},
                                     {"owner_envelopes_revoked", "0"},
                                     {"transfer_nonce", "5"}}}));
  }
}

// A hex owner text would fail every later refund and payout, and a signer text that does
// not decode asks no signature, so the intent is always handed over as bech32.
TEST_F(TransferTest, SignedTransferToAnyHexSpellingStoresTheBech32Owner) {
  const std::string bare = hexEncode(testing::account(7));
  std::string upper = bare;
  // toupper is undefined for negative char values, hence the cast to unsigned char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& spelling : {hexOf(7), bare, "0X" + upper}) {
    edit([&](v1::Intent& i) {
      i = testing::paidIntent(kIntent, owner_);
      i.set_transfer_nonce(4);
    });
    // No offset is given here, so this also covers signatures that end in the plain recovery byte
    // 0 or 1.
    auto r = transferSigned(signedBy(spelling));
    ASSERT_TRUE(r) << spelling << ": " << r.error().text();
    EXPECT_EQ(stored().user(), bech(7)) << spelling;

    // The hex text, as an unsigned message's signer, is not the owner.
    auto taken = transfer(bech(9), spelling);
    ASSERT_FALSE(taken) << spelling;
    EXPECT_EQ(taken.error().text(), "intent owner mismatch: invalid request");
    EXPECT_EQ(stored().user(), bech(7));
  }
}

// Only 27 and 28 are mapped to 0 and 1. A byte of 29 is refused as a malformed recovery id, before
// any account could be compared with the owner, and the intent stays where it was.
TEST_F(TransferTest, SignedTransferRecoveryByteTwentyNineFails) {
  auto s = signedBy(bech(7), 27);
  s.signature[64] = 29;
  auto r = transferSigned(s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrInvalidClientSignature));
  EXPECT_EQ(r.error().text(), "invalid recovery id: must be 0 or 1: invalid client signature");
  EXPECT_EQ(stored().user(), owner_);
}

// The signature fits only the alternative digest. Under the first digest it yields some other
// account, which must lead to the second attempt and not to an immediate refusal.
TEST_F(TransferTest, SignedTransferFallsBackToTheAlternativeDigest) {
  auto s = signedBy(bech(7));
  s.altDigest = s.digest;
  s.digest = digestOf("something else");
  auto r = transferSigned(s);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(stored().user(), bech(7));
}

// Each row spoils one argument of an otherwise valid call. As no row may write anything, the same
// stored intent serves them all, and the checks after the loop confirm that even the nonce was not
// used up.
TEST_F(TransferTest, SignedTransferRefusalsInOrder) {
  struct Case {
    std::string name;
    std::function<void(Signed&)> change;
    std::string want;
  };
  const int64_t now = testing::kGenesisTime + 5;
  // Encoded with a correct checksum, so that the foreign prefix is the only thing wrong with it.
  const std::string otherPrefix = *bech32EncodeBytes("other", testing::account(7));
  const Case cases[] = {
      {"owner text", [&](Signed& s) { s.owner = bech(2); },
       "intent owner mismatch: invalid request"},
      {"empty new owner", [](Signed& s) { s.newOwner = ""; }, "invalid new owner: invalid request"},
      {"new owner is owner", [&](Signed& s) { s.newOwner = owner_; },
       "invalid new owner: invalid request"},
      {"new owner is owner in hex",
       [&](Signed& s) { s.newOwner = "0x" + hexEncode(*chain::accAddressFromBech32(owner_)); },
       "invalid new owner: invalid request"},
      // Refused before anything is written: a later payout to the text could not be made.
      {"malformed bech32", [](Signed& s) { s.newOwner = "korvel1notanaddress"; },
       "invalid new owner: korvel1notanaddress: invalid request"},
      {"other chain prefix", [&](Signed& s) { s.newOwner = otherPrefix; },
       "invalid new owner: " + otherPrefix + ": invalid request"},
      {"short hex", [](Signed& s) { s.newOwner = "0x1234"; },
       "invalid new owner: 0x1234: invalid request"},
      {"zero hex", [](Signed& s) { s.newOwner = "0x0000000000000000000000000000000000000000"; },
       "new owner cannot be the zero address: invalid request"},
      {"old nonce", [](Signed& s) { s.nonce = 3; },
       "transfer nonce got 3 want 4: invalid account nonce"},
      {"deadline reached", [&](Signed& s) { s.deadline = now; },
       "transfer authorization expired: invalid request"},
      {"short signature", [](Signed& s) { s.signature.pop_back(); },
       "signature must be 65 bytes: invalid client signature"},
      {"other signer",
       [&](Signed& s) {
         // Someone else signs the very same digest. Recovery succeeds and gives a well-formed
         // account, so only the comparison with the owner can refuse it.
         Hash256 h{};
         std::copy(s.digest.begin(), s.digest.end(), h.begin());
         const RecoverableSignature o = keyOf("someone else").sign(h);
         s.signature.assign(o.begin(), o.end());
       },
       "signature does not match the intent owner: invalid client signature"},
  };
  for (const auto& c : cases) {
    auto s = signedBy(bech(7));
    c.change(s);
    auto r = transferSigned(s);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
  EXPECT_EQ(stored().user(), owner_);
  EXPECT_EQ(stored().transfer_nonce(), 4u);
  EXPECT_TRUE(rs_.calls.empty());
  EXPECT_TRUE(events().empty());

  // A deadline still ahead, like none at all, lets it through.
  auto s = signedBy(bech(7));
  // One second past the block time is enough, while a deadline equal to the block time was refused
  // in the table: the deadline itself is already too late.
  s.deadline = now + 1;
  EXPECT_TRUE(transferSigned(s));
}

// An all-zero account counts whether it has 20 or 32 bytes and whichever case the hex prefix has.
// Text that is empty or does not decode names no account at all and gives false, not an error.
TEST(ZeroAddressTest, Forms) {
  const std::string zeroBech = chain::accAddressToBech32(Bytes(20, 0));
  struct Case {
    std::string text;
    bool want;
  };
  const Case cases[] = {
      {"", false},
      {zeroBech, true},
      {"0x0000000000000000000000000000000000000000", true},
      {"0X0000000000000000000000000000000000000000", true},
      {chain::accAddressToBech32(Bytes(32, 0)), true},
      {bech(1), false},
      {"0x0000000000000000000000000000000000000001", false},
      {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(zeroAddress(c.text), c.want) << c.text;
}

// Rows vary one property at a time around a live envelope. An expiry equal to the block time is
// already over, 0 never expires, an envelope of type "owner" does not count, and a recipient
// stored in hex still matches the bech32 account asked for.
TEST_F(TransferTest, ActiveEnvelopeNeedsALiveAddressEnvelopeOfTheRecipient) {
  const int64_t now = testing::kGenesisTime + 5;
  auto envelope = [](std::string recipient, std::string type, int64_t expires, bool revoked) {
    v1::KeyEnvelope e;
    e.set_recipient(std::move(recipient));
    e.set_recipient_type(std::move(type));
    e.set_expires_at_unix(expires);
    e.set_revoked(revoked);
    return e;
  };
  struct Case {
    std::string name;
    v1::KeyEnvelope e;
    bool want;
  };
  const Case cases[] = {
      {"never expires", envelope(bech(3), "address", 0, false), true},
      {"expires later", envelope(bech(3), "address", now + 1, false), true},
      {"hex recipient", envelope(hexOf(3), "address", 0, false), true},
      {"expired at now", envelope(bech(3), "address", now, false), false},
      {"revoked", envelope(bech(3), "address", 0, true), false},
      {"owner type", envelope(bech(3), "owner", 0, false), false},
      {"someone else", envelope(bech(4), "address", 0, false), false},
  };
  for (const auto& c : cases) {
    // Another recipient's live envelope is present in every row, so the search has to look past an
    // entry that does not match and must not accept it.
    v1::KeyEnvelope other = envelope(bech(4), "address", 0, false);
    other.set_envelope_id("env_a");
    other.set_intent_id(kIntent);
    v1::KeyEnvelope tried = c.e;
    tried.set_envelope_id("env_b");
    tried.set_intent_id(kIntent);
    rs_.envelopes = {{"env_a", other}, {"env_b", tried}};
    auto r = HasActiveEnvelope(k(), ctx(), kIntent, bech(3));
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(*r, c.want) << c.name;
  }
  // A failed walk has to surface as an error. Answering false would make a broken index look like
  // a recipient without access.
  rs_.script["IterateEnvelopesByIntent"] = [](const chain::Context&) -> Result<void> {
    return fail(Error("index broken"));
  };
  auto r = HasActiveEnvelope(k(), ctx(), kIntent, bech(3));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "index broken");
}

}  // namespace
}  // namespace korvel::storage
