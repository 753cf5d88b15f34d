/*
 * Each test finalizes the same small committed intent after changing one aspect of it, then checks
 * balances, the stored intent, events and the exact calls made to the neighbouring services. The
 * fixture runs a real keeper against a recording double, so fees, refunds and pools show in state
 * while the order of payment steps shows in the recorded calls. Expected prices and shares are
 * computed with the same RequiredFee and splitFeeShares functions that the code uses, so the tests
 * pin how the amounts are routed and not the tariff. The refusal table at the end also proves the
 * order of the checks.
 */
#include "x/storage/keeper/deals/finalize.h"

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chain/address.h"
#include "chain/coins.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/recording_services.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/fees.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/types/params.h"

namespace korvel::storage {
namespace finalize_test {

using testing::account;
using testing::bech;
using testing::kDenom;

// The block time the tests expect: finalized_at_unix and the start of the payout window are
// compared with it, and deadlines are set around it.
constexpr int64_t kNow = testing::kGenesisTime + 5;
constexpr int64_t kFinalizeFee = 11;
constexpr int64_t kDay = 86'400;
const std::string kIntent = "intent_fin";

chain::Coins coins(int64_t n) { return chain::Coins::of(std::string(kDenom), math::Int(n)); }

// The recording double, with the two outcomes of a miner split that it never gives itself:
// nobody to share with, and part held by addresses that are not accounts.
class SplitServices : public testing::RecordingServices {
 public:
  using RecordingServices::RecordingServices;
  // The base is called first even when its answer is replaced, so the minerShares call is recorded
  // and the call lists stay comparable. The invalid amount is overwritten each time, with zero
  // unless a test sets it.
  Result<MinerShareSplit> minerShares(const chain::Context& ctx, std::string_view intentId,
                                      const math::Int& amount) override {
    auto out = RecordingServices::minerShares(ctx, intentId, amount);
    if (!out) return out;
    if (unshared) return MinerShareSplit{};
    out->invalid = invalid;
    return out;
  }
  bool unshared = false;
  math::Int invalid;
};

class FinalizeTest : public testing::KeeperTest {
 public:
  using KeeperTest::kv;
  using KeeperTest::miner;
  using KeeperTest::putMiner;

  // The intent is written straight into the store with no upload payment behind it, so the storage
  // module gets its balance by hand. The double has to be registered with the keeper before a
  // finalize can reach the payment services.
  FinalizeTest() : rs_(keeper_) {
    keeper_.SetNeighbourServices(rs_.all());
    params_ = DefaultParams();
    // A fee of 11 differs from the 3 that the session tests put in their snapshot, so charging
    // from the wrong source shows in the amounts.
    params_.mutable_service_fees()->set_finalize(std::to_string(kFinalizeFee));
    EXPECT_TRUE(k().SetParams(ctx(), params_));
    EXPECT_TRUE(host_.fund(account(1), coins(1'000)));
    EXPECT_TRUE(host_.fund(chain::moduleAddress("storage"), coins(1'000'000'000)));
    for (uint8_t m = 0x11; m <= 0x14; ++m) putMiner(testing::activeMiner(bech(m)));
    intent_.set_intent_id(kIntent);
    intent_.set_user(bech(1));
    intent_.set_file_root("root");
    intent_.set_file_size(1000);
    intent_.set_segment_size(1000);
    intent_.set_status(std::string(kIntentCommitting));
    intent_.set_committed_segments(1);
    intent_.mutable_policy()->set_duration_seconds(kDay);
    // The locked fee equals today's price for one day, so by default there is nothing to refund
    // and nothing short.
    intent_.set_locked_fee(price(kDay).toString());
    putIntent(intent_);
    // Segment 0 in shard order; miner 0x11 holds two.
    const uint8_t holders[] = {0x11, 0x12, 0x13, 0x14, 0x11};
    // Five shards lie on four miners, which is why a payout tranche is later expected to hold four
    // shares.
    for (int shard = 0; shard < 5; ++shard) {
      append(testing::receiptOf(kIntent, 0, shard, bech(holders[shard]),
                                fmt::format("{:064x}", shard + 1), 250));
    }
    (void)ctx().events().take();
  }

  math::Int price(int64_t duration) { return RequiredFee(params_, 1000, duration); }
  math::Int balance(BytesView address) {
    return host_.bank().GetBalance(ctx(), address, kDenom).amount;
  }
  // The change is made to the fixture's own copy, not to what is stored. Edits therefore add up
  // over several calls, and an edit after a finalize would write the old state back over the
  // finalized one.
  void editIntent(const std::function<void(v1::Intent&)>& edit) {
    edit(intent_);
    putIntent(intent_);
  }
  // A missing intent reads as an empty one, so the field checks fail instead of the read itself.
  v1::Intent stored() { return k().GetIntent(ctx(), kIntent).value_or(v1::Intent{}); }
  // Without arguments the message comes from the intent's owner and names no session.
  Result<v1::MsgFinalizeDealResponse> finalize(const std::string& signer = "",
                                               const std::string& session = "") {
    v1::MsgFinalizeDeal msg;
    msg.set_signer(signer.empty() ? bech(1) : signer);
    msg.set_intent_id(kIntent);
    msg.set_session_id(session);
    return FinalizeDeal(k(), ctx(), msg);
  }
  std::vector<chain::Event> eventsOf(std::string_view type) {
    std::vector<chain::Event> out;
    for (const auto& e : ctx().events().events()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  v1::RewardPools pools() { return k().GetRewardPools(ctx()).value(); }
  // The fee calls one finalization makes after the refund, for a split amount.
  std::vector<std::string> feeCalls(const math::Int& amount, int64_t end) {
    // The expected shares are worked out from the current parameters, so this list suits only
    // deals without a session. The comparisons that use it are exact, so an added, missing or
    // reordered service call fails them.
    const FeeShares s =
        splitFeeShares(amount, params_.foundation_share_bps(), params_.validator_share_bps(),
                       params_.retrieval_share_bps());
    return {fmt::format("payFeeBeneficiaries({}, {}, {})", s.foundation.toString(),
                        s.validator.toString(), s.retrieval.toString()),
            fmt::format("minerShares({}, {})", kIntent, s.miners.toString()),
            fmt::format("deferMinerFee({}, {}, {}, {})", kIntent, kNow, end, s.miners.toString()),
            fmt::format("ArmPermanentSubsidy({}, {})", kNow, kIntent)};
  }

  SplitServices rs_;
  v1::Params params_;
  v1::Intent intent_;
};

TEST_F(FinalizeTest, OverpaymentIsRefundedToTheSigner) {
  const math::Int p = price(kDay);
  ASSERT_TRUE(p.isPositive());
  // Locking 500 above the price makes the refund a round number that cannot be confused with a
  // share.
  editIntent([&](v1::Intent& i) { i.set_locked_fee((p + 500).toString()); });
  const math::Int before = balance(account(1));

  auto r = finalize();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status(), "finalized");
  EXPECT_EQ(r->refunded_fee(), "500");
  EXPECT_EQ(r->paid_fee(), p.toString());
  // The signer pays the fee of 11 and gets 500 back, a net gain of 489. The price itself does not
  // move here, as it was already locked.
  EXPECT_EQ(balance(account(1)), before - kFinalizeFee + 500);

  const v1::Intent got = stored();
  EXPECT_EQ(got.status(), kIntentFinalized);
  EXPECT_EQ(got.storage_status(), kStorageActive);
  EXPECT_EQ(got.refunded_fee(), "500");
  EXPECT_EQ(got.locked_fee(), "0");
  EXPECT_EQ(got.burned_fee(), "0");
  EXPECT_EQ(got.paid_fee(), p.toString());
  EXPECT_EQ(got.finalized_at_unix(), kNow);
  EXPECT_EQ(got.expires_at_unix(), kNow + kDay);
  // The miners' part is spread over the paid term, so its window ends in the same second the deal
  // expires.
  ASSERT_EQ(got.release_tranches_size(), 1);
  EXPECT_EQ(got.release_tranches(0).start_unix(), kNow);
  EXPECT_EQ(got.release_tranches(0).end_unix(), kNow + kDay);
  EXPECT_EQ(got.release_tranches(0).shares_size(), 4);

  // The refund to the signer is the first recorded call, ahead of the beneficiaries and the
  // miners.
  std::vector<std::string> want = {fmt::format("payOutInt({}, 500)", bech(1))};
  for (auto& c : feeCalls(p, kNow + kDay)) want.push_back(std::move(c));
  EXPECT_EQ(rs_.calls, want);

  const auto fin = eventsOf("korvel.storage.finalize_deal");
  ASSERT_EQ(fin.size(), 1u);
  EXPECT_EQ(fin[0].attributes, (std::vector<chain::Attribute>{{"intent_id", kIntent},
                                                              {"user", bech(1)},
                                                              {"paid_fee", p.toString()},
                                                              {"refunded_fee", "500"}}));
  // A deal with a fixed term has no surplus to set aside, so no reserve event may appear.
  EXPECT_TRUE(eventsOf("korvel.storage.permanent_reserve").empty());
  EXPECT_EQ(eventsOf("korvel.storage.service_fee").size(), 1u);
  EXPECT_TRUE(k().intentForRewards(ctx(), kIntent).counts);
}

TEST_F(FinalizeTest, LockedBelowTodaysPriceSplitsOnlyWhatWasLocked) {
  // Only 90 is locked against a higher price. The deal still goes through, with 90 split and
  // nothing further asked of the signer.
  editIntent([&](v1::Intent& i) { i.set_locked_fee("90"); });
  ASSERT_GT(price(kDay), math::Int(90));
  auto r = finalize();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->refunded_fee(), "0");
  EXPECT_EQ(r->paid_fee(), "90");
  EXPECT_EQ(rs_.calls, feeCalls(math::Int(90), kNow + kDay));
}

TEST_F(FinalizeTest, PermanentDealBooksItsSurchargeAndHasNoExpiry) {
  const math::Int perm = price(0);
  const math::Int term = price(kPermanentDurationSeconds);
  ASSERT_GT(perm, term);
  // Clearing the policy makes the duration read as 0, which is the permanent case, and the lock is
  // raised to the permanent price to match.
  editIntent([&](v1::Intent& i) {
    i.clear_policy();
    i.set_locked_fee(perm.toString());
  });
  auto r = finalize();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->paid_fee(), perm.toString());
  // What exceeds the price of the fixed term lands in the permanent fund. It counts as paid by the
  // user, though it is not part of the split.
  EXPECT_EQ(pools().permanent_fund_remaining(), (perm - term).toString());
  const auto reserve = eventsOf("korvel.storage.permanent_reserve");
  ASSERT_EQ(reserve.size(), 1u);
  EXPECT_EQ(reserve[0].attributes,
            (std::vector<chain::Attribute>{{"intent_id", kIntent},
                                           {"amount_wei", (perm - term).toString()}}));
  EXPECT_EQ(stored().expires_at_unix(), 0);
  // The split covers the term price alone, and the miners' window ends after the fixed term
  // although the deal has no expiry.
  EXPECT_EQ(rs_.calls, feeCalls(term, kNow + kPermanentDurationSeconds));
}

TEST_F(FinalizeTest, UnpaidBeneficiaryPartsGoToTheFeePool) {
  // Three units of the beneficiaries' part are reported as not paid out, and exactly these must
  // show up in the storage fee pool.
  rs_.beneficiaryUnpaid = math::Int(3);
  auto r = finalize();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(pools().storage_fee_pool(), "3");
  // The unpaid part stays in the module but was paid by the user all the same.
  EXPECT_EQ(r->paid_fee(), price(kDay).toString());
}

TEST_F(FinalizeTest, MinerSharesOfNonAccountsGoToTheFeePool) {
  // The split succeeds but reports 4 units held by addresses that are not accounts, which have to
  // be booked to the pool.
  rs_.invalid = math::Int(4);
  auto r = finalize();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(pools().storage_fee_pool(), "4");
}

// With no miner to share with, the miners' part is no payment: it goes back to the signer.
TEST_F(FinalizeTest, UnsharedMinerPartIsRefunded) {
  rs_.unshared = true;
  // The miners' part is far larger than the refunds in the other tests, so the module needs a
  // bigger balance to pay it out.
  ASSERT_TRUE(host_.fund(chain::moduleAddress("storage"), coins(1'000'000'000'000)));
  const math::Int p = price(kDay);
  // Locked fee and price are equal here, so there is no overpayment and the whole refund must be
  // this one share.
  const math::Int miners =
      splitFeeShares(p, params_.foundation_share_bps(), params_.validator_share_bps(),
                     params_.retrieval_share_bps())
          .miners;
  ASSERT_TRUE(miners.isPositive());
  const math::Int before = balance(account(1));
  auto r = finalize();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->refunded_fee(), miners.toString());
  EXPECT_EQ(r->paid_fee(), (p - miners).toString());
  // The service fee of 11 is kept even though the miners' part is returned.
  EXPECT_EQ(balance(account(1)), before - kFinalizeFee + miners);
  EXPECT_EQ(stored().refunded_fee(), miners.toString());
}

// Finalizing ends the upload: the capacity the placement held on its miners is free again.
TEST_F(FinalizeTest, ReleasesThePlacementsReservations) {
  // Shard 5 was placed with miner 0x12 but never committed.
  editIntent([](v1::Intent& i) {
    auto* a = i.add_assignments();
    a->set_miner_address(bech(0x12));
    a->set_segment_index(0);
    a->set_shard_index(5);
  });
  // The reservation is made through the keeper, so that the miner's counter and the index of
  // reserved intents are both set before finalizing. The check on 250 below makes sure there is
  // something to release.
  ASSERT_TRUE(k().reserveIntentAssignments(ctx(), nullptr, intent_));
  ASSERT_EQ(miner(bech(0x12)).reserved_bytes(), 250u);
  auto r = finalize();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(miner(bech(0x12)).reserved_bytes(), 0u);
  // Freed bytes alone are not enough: an intent left in this index would still count as holding
  // reservations.
  EXPECT_FALSE(*k().indexes().reservedIntents.has(ctx(), kIntent));
}

// The upload deadline is the last second a finalize is taken in.
TEST_F(FinalizeTest, FinalizeAtTheDeadlineIsAccepted) {
  // The deadline equals the block time. The refusal table holds the other side of the boundary,
  // one second earlier.
  editIntent([](v1::Intent& i) { i.set_deadline_unix(kNow); });
  auto r = finalize();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status(), "finalized");
}

// Three amounts are in play: a reserve of 10, a snapshot fee of 3 and an overpayment of 40. The
// session must end with 1000 + 7 + 40 = 1047, and the signer's balance must not move.
TEST_F(FinalizeTest, SessionPaysTheFeeFromTheReserveAndTakesBackTheRest) {
  v1::UploadSession session;
  session.set_session_id("s-1");
  session.set_user(bech(1));
  session.set_status("active");
  session.set_fee_remaining("1000");
  *session.mutable_fee_snapshot() = SessionSnapshot(params_);
  // The snapshot's fee is set apart from the 11 in the parameters, so the 3 arriving in the fee
  // pool proves which of the two was charged.
  session.mutable_fee_snapshot()->set_finalize_fee("3");
  rs_.uploadSessions["s-1"] = session;
  // The price is taken from the snapshot as well, since that is what a session deal is priced by.
  const math::Int p = RequiredFee(session.fee_snapshot(), 1000, kDay);
  editIntent([&](v1::Intent& i) {
    i.set_session_id("s-1");
    i.set_service_reserve("10");
    i.set_locked_fee((p + 40).toString());
  });
  const math::Int before = balance(account(1));
  const math::Int feePoolBefore = balance(chain::moduleAddress("feepool"));

  auto r = finalize("", "s-1");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->refunded_fee(), "40");
  EXPECT_EQ(balance(account(1)), before);
  EXPECT_EQ(balance(chain::moduleAddress("feepool")), feePoolBefore + 3);
  EXPECT_EQ(stored().service_reserve(), "0");
  // 7 left of the reserve and the 40 overpaid.
  EXPECT_EQ(rs_.uploadSessions["s-1"].fee_remaining(), "1047");
  std::vector<std::string> calls(rs_.calls.begin(), rs_.calls.end());
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front(), fmt::format("uploadSessionForSettle(s-1, {})", bech(1)));
  // Both returns are merged into one credit of 47, and the session is told of the settlement in
  // the very next call.
  EXPECT_NE(std::find(calls.begin(), calls.end(), "creditUploadSessionFee(s-1, 47)"), calls.end());
  auto credit = std::find(calls.begin(), calls.end(), "creditUploadSessionFee(s-1, 47)");
  ASSERT_NE(credit + 1, calls.end());
  EXPECT_EQ(*(credit + 1), "sessionIntentSettled(s-1)");
  // Money of a session deal goes back to the session, so no payout to an account may be recorded.
  for (const auto& c : calls) EXPECT_FALSE(c.starts_with("payOutInt")) << c;
}

// The rows follow the order of the checks in FinalizeDeal. Some intents break two rules at once,
// and the expected message shows which check comes first.
TEST_F(FinalizeTest, RefusalsInOrder) {
  struct Case {
    std::string name;
    std::function<void(FinalizeTest&)> setup;
    std::string signer;
    std::string session;
    std::string want;
  };
  auto intentEdit = [](std::function<void(v1::Intent&)> f) {
    return [f](FinalizeTest& t) { t.editIntent(f); };
  };
  auto minerStatus = [](uint8_t fill, std::string status) {
    return [fill, status](FinalizeTest& t) {
      v1::Miner m = t.miner(bech(fill));
      m.set_status(status);
      t.putMiner(m);
    };
  };
  const Case cases[] = {
      {"malformed signer", nullptr, "nonsense", "", "invalid signer: "},
      {"other user", nullptr, bech(2), "", "intent user mismatch: invalid request"},
      {"other session", nullptr, "", "s-9",
       "session_id s-9 does not match the intent's session : invalid request"},
      {"finalized", intentEdit([](v1::Intent& i) {
         // With no committed segments the intent would also fail the later commitment check, so
         // this message proves that the status is looked at first.
         i.set_status("finalized");
         i.set_committed_segments(0);
       }),
       "", "", "intent already finalized: intent is not in a valid state for this operation"},
      {"settled", intentEdit([](v1::Intent& i) { i.set_status("settled"); }), "", "",
       "intent status settled: intent is not in a valid state for this operation"},
      {"deadline passed", intentEdit([](v1::Intent& i) {
         // One second past the deadline and nothing committed: the expiry has to win.
         i.set_deadline_unix(kNow - 1);
         i.set_committed_segments(0);
       }),
       "", "", "intent expired"},
      {"nothing committed", intentEdit([](v1::Intent& i) {
         // A pending intent is still open for finalizing by status, so it gets as far as the
         // commitment check.
         i.set_status("pending");
         i.set_committed_segments(0);
       }),
       "", "", "deal is not fully committed"},
      {"coverage", intentEdit([](v1::Intent& i) { i.set_file_size(2000); }), "", "",
       "segment 1 has 0/4 shards: deal is not fully committed"},
      // The first receipt in shard order names its miner.
      {"suspended miners",
       [&](FinalizeTest& t) {
         // Two miners are unfit, and the one set first comes later in shard order. The refusal
         // must name 0x12, whose receipt is met first, and not 0x13.
         minerStatus(0x13, "exiting")(t);
         minerStatus(0x12, "exited")(t);
       },
       "", "", ""},
      {"deregistered miner", [](FinalizeTest& t) { t.kv().remove(minerKey(bech(0x12))); }, "", "",
       ""},
      {"session reserve short",
       [](FinalizeTest& t) {
         v1::UploadSession s;
         s.set_session_id("s-1");
         s.set_user(bech(1));
         s.mutable_fee_snapshot()->set_finalize_fee("3");
         t.rs_.uploadSessions["s-1"] = s;
         // The reserve of 2 is one short of the fee of 3. The message names no session although
         // the intent has one, and it still gets past the binding check.
         t.editIntent([](v1::Intent& i) {
           i.set_session_id("s-1");
           i.set_service_reserve("2");
         });
       },
       "", "", "intent service reserve 2 cannot cover the finalize fee 3: insufficient funds"},
  };
  // These texts contain addresses built at run time. Rows without a text of their own take them in
  // turn, so both lists must keep the same order.
  const std::string wantMiner[] = {
      fmt::format("receipt miner {} is exited: miner is not in a valid state for this operation",
                  bech(0x12)),
      fmt::format("receipt miner {} not registered: miner not found", bech(0x12))};
  int minerCase = 0;
  for (const auto& c : cases) {
    // A fresh intent and miners for every case.
    for (uint8_t m = 0x11; m <= 0x14; ++m) putMiner(testing::activeMiner(bech(m)));
    // All cases share one intent, so each field a setup changes has to be put back here; a new row
    // that edits another field needs its own reset. Writing the miners again also restores the
    // deregistered one.
    intent_.set_status(std::string(kIntentCommitting));
    intent_.set_committed_segments(1);
    intent_.set_deadline_unix(0);
    intent_.set_file_size(1000);
    intent_.clear_session_id();
    intent_.clear_service_reserve();
    putIntent(intent_);
    rs_.calls.clear();
    if (c.setup) c.setup(*this);
    auto r = finalize(c.signer, c.session);
    ASSERT_FALSE(r) << c.name;
    const std::string want = c.want.empty() ? wantMiner[minerCase++] : c.want;
    // The tail of this message comes from decoding the address, so only its start is compared.
    if (c.name == "malformed signer") {
      EXPECT_TRUE(r.error().text().starts_with(want)) << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), want) << c.name;
    }
    // A refusal must not have paid anything. Loading the session for settlement is the one service
    // call allowed before it.
    for (const auto& call : rs_.calls)
      EXPECT_TRUE(call.starts_with("uploadSessionForSettle")) << call;
  }
}

// Degraded is the second miner status that finalizing accepts, next to active.
TEST_F(FinalizeTest, DegradedMinerDoesNotBlock) {
  v1::Miner m = miner(bech(0x12));
  m.set_status(std::string(kMinerDegraded));
  putMiner(m);
  EXPECT_TRUE(finalize());
}

}  // namespace
}  // namespace korvel::storage
