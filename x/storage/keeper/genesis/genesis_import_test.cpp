/*
 * Builds small genesis documents, runs them through InitGenesis and reads the store back. The
 * tests check values written in their stored form, state derived from the records (session
 * counter, byte totals, scheduling entries, revocation marks), the wording of errors, and the rule
 * that the module account must cover what upload sessions are owed. One test calls the subsidy
 * date function directly. Most tests start from a document that holds only the default params and
 * add just the records their case needs.
 */
#include "x/storage/keeper/genesis/genesis_import.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chain/address.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/deals/purge_queue.h"
#include "x/storage/keeper/envelopes/envelope_store.h"
#include "x/storage/keeper/genesis/genesis_rearm.h"
#include "x/storage/keeper/sessions/session_gas.h"
#include "x/storage/types/params.h"

namespace korvel::storage::testing {
namespace {

constexpr int64_t kNow = kGenesisTime + 5;  // the fixture's open block
constexpr int64_t kYear = 365 * 86400;

class GenesisImportTest : public KeeperTest {
 protected:
  static v1::GenesisState base() {
    v1::GenesisState g;
    *g.mutable_params() = DefaultParams();
    return g;
  }
  Result<void> import(const v1::GenesisState& g) { return InitGenesis(k(), ctx(), g); }
  // A fatal assertion in a helper leaves only the helper, so the calling test goes on to its own
  // checks even when the import has failed.
  void importOk(const v1::GenesisState& g) {
    auto r = import(g);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Reads the raw bytes under a one-byte key; an empty optional means the key was never written.
  std::optional<Bytes> at(uint8_t key) { return kv().get(Bytes{key}); }
  // The returned reference points into g, so a test can go on filling the session. As built here
  // it is active but owes nothing, so it imports without a funded module account.
  v1::UploadSession& addSession(v1::GenesisState& g, std::string id) {
    auto* s = g.add_upload_sessions();
    s->set_session_id(std::move(id));
    s->set_user(bech(0x01));
    s->set_status("active");
    return *s;
  }
};

TEST_F(GenesisImportTest, TheDefaultDocumentLeavesNoCounterAnchorOrAddress) {
  importOk(base());
  // These keys must be missing altogether, not present with a zero or empty value.
  for (uint8_t key : {kSessionCounterKey, kEmissionDecayAnchorKey, kFoundationAddressKey,
                      kRetrievalAddressKey, kAirdropAddressKey}) {
    EXPECT_FALSE(at(key)) << int(key);
  }
  auto params = k().GetParams(ctx());
  ASSERT_TRUE(params);
  v1::Params want = DefaultParams();
  Normalize(want);
  EXPECT_EQ(params->SerializeAsString(), want.SerializeAsString());
}

TEST_F(GenesisImportTest, TheSessionCounterIsTheLargestSessionNumber) {
  v1::GenesisState g = base();
  // The largest number is neither first nor last, so taking the last id, or counting the three
  // sessions, would give a wrong counter.
  for (const char* id : {"session_7", "session_12", "session_3"}) addSession(g, id);
  importOk(g);
  EXPECT_EQ(hexEncode(*at(kSessionCounterKey)), "000000000000000c");
}

TEST_F(GenesisImportTest, AnchorAndRecipientsAreWrittenInTheirStoredForms) {
  v1::GenesisState g = base();
  // A negative anchor is kept and stored as eight two's complement bytes: -5 becomes
  // fffffffffffffffb.
  g.set_emission_decay_anchor_unix(-5);
  const Bytes foundation(20, 0x42);
  // The two addresses arrive in different forms, hex with 0x and bech32 with spaces around it.
  // Both must be stored as plain bech32, while the unset retrieval address must leave no key.
  g.set_foundation_address("0x" + hexEncode(foundation));
  g.set_airdrop_address("  " + bech(0x43) + " ");
  importOk(g);
  EXPECT_EQ(hexEncode(*at(kEmissionDecayAnchorKey)), "fffffffffffffffb");
  EXPECT_EQ(toString(*at(kFoundationAddressKey)), chain::accAddressToBech32(foundation));
  EXPECT_FALSE(at(kRetrievalAddressKey));
  EXPECT_EQ(toString(*at(kAirdropAddressKey)), bech(0x43));
}

// Each case fails at a different stage: the params check, the document check, and the recipient
// import, which runs after the params are already stored.
TEST_F(GenesisImportTest, ErrorsNameTheStepThatFailed) {
  struct Case {
    std::function<void(v1::GenesisState&)> change;
    std::string prefix;
  } cases[] = {
      {[](auto& g) { g.mutable_params()->set_miner_announce_min_free_interval_seconds(1 << 30); },
       "invalid storage params in genesis: "},
      {[](auto& g) { g.add_intents(); }, "invalid storage genesis: intents[0] has no intent_id"},
      {[](auto& g) { g.set_retrieval_address("0xabc"); },
       "invalid storage genesis retrieval_address: invalid 0x account address \"0xabc\""},
  };
  for (const auto& c : cases) {
    v1::GenesisState g = base();
    c.change(g);
    auto r = import(g);
    ASSERT_FALSE(r) << c.prefix;
    // Only the start of the message is compared, so the detail after the prefix may change without
    // breaking the test.
    EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << r.error().text();
  }
}

// For m1 the used bytes are 100 + 100 + 0 = 200. Its hashes "ABC " and " abc" are equal once case
// and spaces are ignored, so that shard counts as stored once, 100. The owner's copy of its own
// data adds 100 used bytes and no stored ones.
TEST_F(GenesisImportTest, ByteTotalsCountEveryReceiptAsUsedAndEachRewardedShardOnceAsStored) {
  const std::string owner = bech(0x01), m1 = bech(0x02), idle = bech(0x03);
  v1::GenesisState g = base();
  *g.add_intents() = paidIntent("i", owner);
  for (const auto& address : {m1, owner}) *g.add_miners() = activeMiner(address);
  v1::Miner untouched = activeMiner(idle);
  // No receipt backs these totals. The recount must leave a miner without receipts alone, not
  // reset it to zero.
  untouched.set_used_bytes(77);
  untouched.set_stored_bytes(55);
  *g.add_miners() = untouched;
  *g.add_receipts() = receiptOf("i", 0, 0, m1, "ABC ", 100);
  *g.add_receipts() = receiptOf("i", 0, 1, m1, " abc", 100);
  *g.add_receipts() = receiptOf("i", 0, 2, owner, "def", 100);  // the owner's own copy
  *g.add_receipts() = receiptOf("i", 0, 3, m1, "ghi", 0);
  importOk(g);
  EXPECT_EQ(miner(m1).used_bytes(), 200u);
  EXPECT_EQ(miner(m1).stored_bytes(), 100u);
  EXPECT_EQ(miner(owner).used_bytes(), 100u);
  EXPECT_EQ(miner(owner).stored_bytes(), 0u);
  EXPECT_EQ(miner(idle).used_bytes(), 77u);
  EXPECT_EQ(miner(idle).stored_bytes(), 55u);
  // The receipts' indexes come from the rebuild.
  std::vector<std::string> held;
  // Returning false keeps the walk going; the check below needs all four shards.
  auto walk = k().IterateIntentReceipts(ctx(), "i", [&](const v1::MinerReceipt& r) {
    held.push_back(std::to_string(r.shard_index()));
    return false;
  });
  ASSERT_TRUE(walk);
  EXPECT_EQ(held, (std::vector<std::string>{"0", "1", "2", "3"}));
}

// Hashes are deduplicated per miner and intent. For m1, used is 100 + 60 + 60 = 220, while stored
// is 100 for i plus 60 once for j, 160. The copy m2 holds of the same hash counts in full for m2.
TEST_F(GenesisImportTest, OneShardHashHeldForTwoIntentsCountsAsStoredForEach) {
  const std::string owner = bech(0x01), m1 = bech(0x02), m2 = bech(0x04);
  v1::GenesisState g = base();
  *g.add_intents() = paidIntent("i", owner);
  *g.add_intents() = paidIntent("j", owner);
  for (const auto& address : {m1, m2}) *g.add_miners() = activeMiner(address);
  *g.add_receipts() = receiptOf("i", 0, 0, m1, "abc", 100);
  *g.add_receipts() = receiptOf("j", 0, 0, m1, "ABC", 60);
  *g.add_receipts() = receiptOf("j", 0, 1, m1, "abc", 60);
  *g.add_receipts() = receiptOf("i", 0, 1, m2, "abc", 100);
  importOk(g);
  EXPECT_EQ(miner(m1).used_bytes(), 220u);
  EXPECT_EQ(miner(m1).stored_bytes(), 160u);
  EXPECT_EQ(miner(m2).used_bytes(), 100u);
  EXPECT_EQ(miner(m2).stored_bytes(), 100u);
}

// The grid starts 30 years of 365 days, 946'080'000 seconds, after finalization and repeats every
// window. The result is the first grid point strictly after now. A window of zero or less gives 0,
// and an unknown finalization time gives one window from now.
TEST(NextPermanentSubsidyAt, FollowsTheThirtyYearStartAndTheWindowGrid) {
  const int64_t now = 2'000'000'000, w = kYear;
  struct Case {
    int64_t window, finalized, want;
  } cases[] = {
      {0, now - 100, 0},
      {-1, 0, 0},
      {w, 0, now + w},
      {w, now - 10 * kYear, now - 10 * kYear + 946'080'000},
      {w, now - 31 * kYear - 1000, now - 31 * kYear - 1000 + 946'080'000 + 2 * w},
      {w, now - 31 * kYear, now + w},  // on a grid point: the next one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(nextPermanentSubsidyAt(now, c.window, c.finalized), c.want)
        << c.window << " " << c.finalized;
  }
  // Far-off times wrap below zero rather than overflow.
  EXPECT_LE(nextPermanentSubsidyAt(INT64_MAX - 10, w, 0), 0);
}

// Each intent or miner is set up to land in one queue or in none. The checks compare the full list
// of keys under a prefix, so a stray entry fails as well as a missing one.
TEST_F(GenesisImportTest, SchedulingEntriesAreFiledAgain) {
  const std::string user = bech(0x01), holder = bech(0x02);
  v1::GenesisState g = base();
  g.mutable_params()->set_permanent_subsidy_window_seconds(86400);
  g.mutable_params()->set_expired_retention_seconds(600);
  auto intent = [&](std::string id) -> v1::Intent& {
    auto* i = g.add_intents();
    *i = paidIntent(id, user);
    i->set_expires_at_unix(kNow + 1000);  // not permanent unless a case clears it
    return *i;
  };
  // Zero means no expiry, which makes the intent permanent. Its first subsidy is due one window
  // after the block time, at kNow + 86400.
  intent("permanent").set_expires_at_unix(0);
  // 4 of 10 is released, so something is left to pay out and a release is filed at the block time.
  // The settled intent below, with 3 of 3 released, must get no entry.
  auto& fee = intent("fee");
  auto* tranche = fee.add_release_tranches();
  tranche->set_total("10");
  tranche->set_released("4");
  auto& settled = intent("settled");
  settled.add_release_tranches()->set_total("3");
  settled.mutable_release_tranches(0)->set_released("3");
  // Expired 100 seconds ago with 600 seconds of retention, so its entry is due at kNow + 500.
  auto& expired = intent("expired");
  expired.set_storage_status("expired");
  expired.set_expires_at_unix(kNow - 100);
  // Two deleted intents that differ only in the receipt added below for "gone". Only the one that
  // still has a receipt has something to purge.
  for (const char* id : {"gone", "gone-empty"}) {
    auto& gone = intent(id);
    gone.set_status("terminated");
    gone.set_storage_status("deleted");
  }
  *g.add_miners() = activeMiner(holder);
  *g.add_receipts() = receiptOf("gone", 0, 0, holder, "aa", 10);
  // Both miners are exiting, but the one without a redeem time must not be queued.
  for (auto [fill, redeemAt] : {std::pair{0x05, 0}, std::pair{0x06, 999}}) {
    v1::Miner m = activeMiner(bech(uint8_t(fill)));
    m.set_status("exiting");
    m.set_redeem_at_unix(redeemAt);
    *g.add_miners() = m;
  }
  importOk(g);

  EXPECT_EQ(keysUnder(kMinerFeeReleasePrefix),
            (std::vector<std::string>{hexEncode(minerFeeReleaseKey(kNow, "fee"))}));
  EXPECT_EQ(keysUnder(kRetentionPrefix),
            (std::vector<std::string>{hexEncode(retentionKey(kNow - 100 + 600, "expired"))}));
  EXPECT_EQ(keysUnder(kPermanentSubsidyPrefix),
            (std::vector<std::string>{hexEncode(permanentSubsidyKey(kNow + 86400, "permanent"))}));
  EXPECT_EQ(keysUnder(kMinerRedeemPrefix),
            (std::vector<std::string>{hexEncode(minerRedeemKey(999, bech(0x06)))}));
  EXPECT_TRUE(IntentPurgePending(k(), ctx(), "gone"));
  EXPECT_FALSE(IntentPurgePending(k(), ctx(), "gone-empty"));
}

TEST_F(GenesisImportTest, RevokedEnvelopesOfBuyersBringBackTheirDelegatedRevocation) {
  const std::string owner = bech(0x01), buyer = bech(0x02);
  v1::GenesisState g = base();
  *g.add_intents() = paidIntent("i", owner);
  // The four recipients differ, and marks are looked up by intent and recipient, so every result
  // belongs to one envelope. Only a revoked address envelope made out to someone other than the
  // owner leaves a mark.
  struct Case {
    std::string id, type, recipient;
    bool revoked, marked;
  } cases[] = {
      {"e1", "address", buyer, true, true},
      {"e2", "address", owner, true, false},  // revoked by a transfer: no mark
      {"e3", "address", bech(0x03), false, false},
      {"e4", "passcode", bech(0x04), true, false},
  };
  for (const auto& c : cases) {
    auto* e = g.add_key_envelopes();
    e->set_envelope_id(c.id);
    e->set_intent_id("i");
    e->set_share_id("share_1");
    e->set_owner(owner);
    e->set_recipient_type(c.type);
    e->set_recipient(c.recipient);
    e->set_revoked(c.revoked);
  }
  importOk(g);
  for (const auto& c : cases) {
    EXPECT_EQ(isDelegatedRevoked(k(), ctx(), "i", c.recipient), c.marked) << c.id;
  }
}

// The debt is 300 from the active session plus 100 + 50 from the expired one, 450 in all. The 1000
// in a separate gas account and the 900 of the closed session do not count. The account holds 449,
// one too few.
TEST_F(GenesisImportTest, OpenSessionsMustBeCoveredByTheModuleAccount) {
  struct Case {
    std::string status, fee, gas;
    bool withGasAccount;
  } sessions[] = {
      {"active", "300", "", false},
      {"expired", "100", "50", false},  // legacy gas, held by the module
      {"active", "0", "1000", true},    // gas held by its own account
      {"closed", "0", "900", false},    // closed: nothing owed
  };
  auto doc = [&] {
    v1::GenesisState g = base();
    int n = 0;
    for (const auto& c : sessions) {
      const std::string id = "session_" + std::to_string(++n);
      auto& s = addSession(g, id);
      s.set_status(c.status);
      s.set_fee_remaining(c.fee);
      s.set_gas_budget(c.gas);
      s.set_total_locked("2000");
      // The emptiness test comes first, so the parser only ever sees digits.
      if (!c.gas.empty() && math::Int::fromString(c.gas)->isPositive()) s.set_agent(bech(0x09));
      if (c.withGasAccount) s.set_gas_account(chain::accAddressToBech32(sessionGasAccountFor(id)));
    }
    return g;
  };
  // Funded before the import, because the check reads the balance while InitGenesis runs.
  ASSERT_TRUE(
      host_.fund(chain::moduleAddress("storage"), chain::Coins::of(std::string(kDenom), 449)));
  auto r = import(doc());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "storage genesis: upload session solvency: upload sessions owe 450 akvl (unspent "
            "fees plus legacy gas) but the module account holds 449");
}

TEST_F(GenesisImportTest, DebtsBeyondTheAmountRangeAreRefused) {
  // Each session is within range; their sum is not, whatever the module holds.
  v1::GenesisState g = base();
  // The largest amount there is, so one session fits and two overflow. The module account is left
  // unfunded, and the error must still name the overflow rather than a shortfall.
  const std::string most = math::Int::maxValue().toString();
  for (const char* id : {"session_1", "session_2"}) {
    auto& s = addSession(g, id);
    s.set_fee_remaining(most);
    s.set_total_locked(most);
  }
  auto r = import(g);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "storage genesis: upload session solvency: upload sessions owe more than a 256-bit "
            "amount can hold");
}

// The balance equals the debt exactly, 450 against 450, and that is enough. Together with the 449
// case above, this pins the limit to the unit.
TEST_F(GenesisImportTest, CoveredSessionsImport) {
  v1::GenesisState g = base();
  auto& s = addSession(g, "session_1");
  s.set_fee_remaining("450");
  s.set_total_locked("450");
  ASSERT_TRUE(
      host_.fund(chain::moduleAddress("storage"), chain::Coins::of(std::string(kDenom), 450)));
  importOk(g);
}

}  // namespace
}  // namespace korvel::storage::testing
