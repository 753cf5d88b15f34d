// The epoch close and the deal payments on the chain test host with the services this build
// runs: the closing block's mining distribution and roll, a finalized deal's fee streamed at the
// epoch close, an early termination's refund, and stake redemptions spread over blocks.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chain/address.h"
#include "chain/coins.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/economy_fixture.h"
#include "x/storage/keeper/payments/recovery_fee.h"
#include "x/storage/keeper/payments/redeem.h"
#include "x/storage/module_fixture.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/fees.h"
#include "x/storage/types/miner_records.h"

namespace korvel::storage::testing {
namespace payments_scenario_test {

using ::korvel::testing::BlockResult;
using ::korvel::testing::Tx;

constexpr int64_t kT0 = kGenesisTime + 10;

std::vector<const chain::Event*> ofType(const std::vector<chain::Event>& events,
                                        std::string_view type) {
  std::vector<const chain::Event*> out;
  for (const auto& e : events) {
    if (e.type == type) out.push_back(&e);
  }
  return out;
}
std::string attr(const chain::Event& e, std::string_view key) {
  const std::string* v = e.find(key);
  return v ? *v : "<none>";
}

class PaymentsScenario : public StorageHostTest<ModuleServices> {
 protected:
  PaymentsScenario() { host_.accounts().addModuleAccount("fee_collector"); }

  template <class F>
  void startWith(F edit, const std::string& budgetEpoch = "", int64_t budget = 0) {
    v1::GenesisState g;
    *g.mutable_params() = DefaultParams();
    if (!budgetEpoch.empty()) {
      auto* b = g.add_epoch_mining_budgets();
      b->set_epoch_id(budgetEpoch);
      b->set_remaining(std::to_string(budget));
    }
    start(*host_.codec().toJson(g));
    // Stored after the start: a chain without challenges could not pass the genesis checks.
    v1::Params edited = DefaultParams();
    edit(edited);
    write([&](chain::Context& ctx) { return keeper_.SetParams(ctx, edited); });
  }
  BlockResult run(int64_t timeUnix, std::vector<Tx> txs = {}) {
    auto b = block(timeUnix, std::move(txs));
    EXPECT_TRUE(b) << b.error().text();
    return b.value_or(BlockResult{});
  }
  math::Int balance(BytesView address) {
    auto view = host_.queryView();
    return host_.bank().GetBalance(view.ctx, address, kDenom).amount;
  }
  void fund(BytesView address, const math::Int& amount) {
    ASSERT_TRUE(host_.fund(address, chain::Coins::of(std::string(kDenom), amount)));
  }
  v1::Epoch epoch() {
    auto raw = stored(singletonKey(kEpochKey));
    v1::Epoch e;
    if (raw) e.ParseFromArray(raw->data(), static_cast<int>(raw->size()));
    return e;
  }
};

TEST_F(PaymentsScenario, TheClosingBlockPaysThreeMinersAndRollsTheEpoch) {
  startWith(
      [](v1::Params& p) {
        p.set_emission_decay_enabled(false);
        p.set_epoch_challenges(0);
      },
      "epoch_1", 10);
  write([&](chain::Context& ctx) -> Result<void> {
    for (uint8_t f : {0x13, 0x11, 0x12}) {
      if (auto r = keeper_.SetMiner(ctx, weighedMiner(bech(f))); !r) return r;
    }
    return {};
  });
  run(kT0);
  ASSERT_EQ(epoch().epoch_id(), "epoch_1");
  EXPECT_TRUE(ofType(run(kT0 + 59).endEvents, "korvel.storage.epoch_distribution").empty());

  const BlockResult closing = run(kT0 + 60);
  std::vector<std::string> order = {bech(0x11), bech(0x12), bech(0x13)};
  std::sort(order.begin(), order.end());
  std::vector<std::pair<std::string, std::string>> rewards;
  for (const auto* e : ofType(closing.endEvents, "korvel.storage.mining_reward")) {
    rewards.emplace_back(attr(*e, "miner"), attr(*e, "amount_wei"));
  }
  EXPECT_EQ(rewards, (std::vector<std::pair<std::string, std::string>>{
                         {order[0], "3"}, {order[1], "3"}, {order[2], "4"}}));
  auto sealed = ofType(closing.endEvents, "korvel.storage.epoch_distribution");
  ASSERT_EQ(sealed.size(), 1u);
  EXPECT_EQ(attr(*sealed[0], "budget_wei"), "10");
  EXPECT_EQ(attr(*sealed[0], "distributed_wei"), "10");
  EXPECT_EQ(attr(*sealed[0], "miners"), "3");
  auto rolled = ofType(closing.endEvents, "korvel.storage.epoch");
  ASSERT_EQ(rolled.size(), 1u);
  EXPECT_EQ(rolled[0]->attributes,
            (std::vector<chain::Attribute>{{"epoch_id", "epoch_2"},
                                           {"challenges", "0"},
                                           {"retrieval_probes", "0"},
                                           {"closed_epoch", "epoch_1"},
                                           {"closed_distributed_wei", "10"}}));
  // The roll follows the distribution in the same block.
  EXPECT_LT(sealed[0], rolled[0]);
  EXPECT_EQ(epoch().started_at_unix(), kT0 + 60);
}

TEST_F(PaymentsScenario, AnEpochOpenedAtOneThousandClosesFromTenSixty) {
  startWith([](v1::Params& p) { p.set_epoch_challenges(0); });
  run(1000);
  ASSERT_EQ(epoch().started_at_unix(), 1000);
  EXPECT_TRUE(ofType(run(1059).endEvents, "korvel.storage.epoch_distribution").empty());
  EXPECT_EQ(epoch().epoch_id(), "epoch_1");
  EXPECT_EQ(ofType(run(1060).endEvents, "korvel.storage.epoch_distribution").size(), 1u);
  EXPECT_EQ(epoch().epoch_id(), "epoch_2");
}

TEST_F(PaymentsScenario, AFinalizedDealReleasesAThirdOfEachShareAtTheFirstEpochClose) {
  startWith([](v1::Params& p) { p.set_epoch_challenges(0); });
  const std::string intentId = "intent_stream";
  const v1::Params params = DefaultParams();
  const math::Int price = RequiredFee(params, 1000, 180);
  fund(account(1), amountOf(params.service_fees().finalize()).value());
  fund(chain::moduleAddress("storage"), price);
  write([&](chain::Context& ctx) -> Result<void> {
    v1::Intent i;
    i.set_intent_id(intentId);
    i.set_user(bech(1));
    i.set_file_root("root");
    i.set_file_size(1000);
    i.set_segment_size(1000);
    i.set_status(std::string(kIntentUploaded));
    i.set_committed_segments(1);
    i.mutable_policy()->set_duration_seconds(180);
    i.set_locked_fee(price.toString());
    if (auto r = keeper_.SetIntent(ctx, i); !r) return r;
    for (int shard = 0; shard < 4; ++shard) {
      if (auto r = keeper_.SetMiner(ctx, activeMiner(bech(0x21 + shard))); !r) return r;
      auto a = keeper_.AppendReceipt(ctx, receiptOf(intentId, 0, shard, bech(0x21 + shard),
                                                    fmt::format("{:064x}", shard + 1), 250));
      if (!a) return a;
    }
    return {};
  });
  v1::MsgFinalizeDeal finalize;
  finalize.set_signer(bech(1));
  finalize.set_intent_id(intentId);
  const BlockResult first = run(kT0, {Tx::of({account(1)}, finalize)});
  ASSERT_TRUE(first.txs.at(0).ok()) << first.txs.at(0).log;
  auto deferred = ofType(first.txs[0].events, "korvel.storage.miner_fee_deferred");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_EQ(attr(*deferred[0], "window_end_unix"), std::to_string(kT0 + 180));

  auto raw = stored(intentKey(intentId));
  v1::Intent booked;
  ASSERT_TRUE(raw && booked.ParseFromArray(raw->data(), static_cast<int>(raw->size())));
  ASSERT_EQ(booked.release_tranches_size(), 1);

  const BlockResult close = run(kT0 + 60);
  auto released = ofType(close.endEvents, "korvel.storage.miner_fee_released");
  ASSERT_EQ(released.size(), 4u);
  for (int s = 0; s < 4; ++s) {
    const auto& share = booked.release_tranches(0).shares(s);
    EXPECT_EQ(attr(*released[s], "miner"), share.miner_address());
    EXPECT_EQ(attr(*released[s], "amount_wei"), (amountOf(share.share()).value() / 3).toString());
    EXPECT_EQ(attr(*released[s], "tranche"), "1/1");
    EXPECT_EQ(attr(*released[s], "window"), "1/3");
  }
}

TEST_F(PaymentsScenario, AnEarlyTerminationBurnsTheFeeAndRefundsTheRest) {
  startWith([](v1::Params& p) { p.set_early_termination_fee_bps(1000); });
  const std::string intentId = "intent_early";
  const math::Int serviceFee = amountOf(DefaultParams().service_fees().terminate()).value();
  fund(account(1), serviceFee);
  fund(chain::moduleAddress("storage"), 300);
  write([&](chain::Context& ctx) -> Result<void> {
    if (auto r = keeper_.SetMiner(ctx, activeMiner(bech(0x21))); !r) return r;
    v1::Intent i = paidIntent(intentId, bech(1));
    i.set_paid_fee("1000");
    i.set_expires_at_unix(kT0 + 86'400);
    i.mutable_policy()->set_duration_seconds(86'400);
    auto* t = i.add_release_tranches();
    t->set_start_unix(kT0 - 100);
    t->set_end_unix(kT0 + 86'300);
    t->set_total("300");
    t->set_released("0");
    auto* share = t->add_shares();
    share->set_miner_address(bech(0x21));
    share->set_share("300");
    share->set_released("0");
    v1::RewardPools pools;
    pools.set_pending_miner_release("300");
    if (auto r = keeper_.SetRewardPools(ctx, pools); !r) return r;
    return keeper_.SetIntent(ctx, i);
  });
  const Bytes sink(20, 0);
  v1::MsgTerminateDeal terminate;
  terminate.set_signer(bech(1));
  terminate.set_intent_id(intentId);
  const BlockResult b = run(kT0, {Tx::of({account(1)}, terminate)});
  const auto& tx = b.txs.at(0);
  ASSERT_TRUE(tx.ok()) << tx.log;
  EXPECT_EQ(balance(sink), 100);
  EXPECT_EQ(balance(account(1)), 200);
  auto refund = ofType(tx.events, "korvel.storage.early_termination_refund");
  ASSERT_EQ(refund.size(), 1u);
  EXPECT_EQ(attr(*refund[0], "refunded_wei"), "200");
  EXPECT_EQ(attr(*refund[0], "early_termination_fee_wei"), "100");
  EXPECT_EQ(attr(*refund[0], "remaining_deferred_wei"), "300");
  EXPECT_EQ(attr(*refund[0], "paid_fee_wei"), "1000");
  auto ended = ofType(tx.events, "korvel.storage.terminate_deal");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(attr(*ended[0], "refunded_fee"), "200");
  EXPECT_EQ(attr(*ended[0], "cancellation_fee"), "100");
}

TEST_F(PaymentsScenario, ARedemptionQueueOfOneHundredAndThirtyTakesTwoBlocks) {
  startWith([](v1::Params&) {});
  write([&](chain::Context& ctx) -> Result<void> {
    for (int i = 0; i < 130; ++i) {
      Bytes a(20, 0x50);
      a[19] = static_cast<uint8_t>(i);
      v1::Miner m = activeMiner(chain::accAddressToBech32(a));
      m.set_status(std::string(kMinerExiting));
      m.set_redeem_at_unix(kT0 - 500 + i);
      if (auto r = keeper_.SetMiner(ctx, m); !r) return r;
      if (auto r = indexMinerRedeem(keeper_, ctx, m.redeem_at_unix(), m.miner_address()); !r) {
        return r;
      }
    }
    return {};
  });
  EXPECT_EQ(ofType(run(kT0).endEvents, "korvel.storage.redeem_miner").size(), 128u);
  EXPECT_EQ(ofType(run(kT0 + 5).endEvents, "korvel.storage.redeem_miner").size(), 2u);
  EXPECT_TRUE(keysUnder(kMinerRedeemPrefix).empty());
}

TEST_F(PaymentsScenario, APermanentDealDueForTwentyWindowsGetsTwelve) {
  startWith([](v1::Params&) {});
  constexpr int64_t kYear = 31'536'000;
  write([&](chain::Context& ctx) -> Result<void> {
    if (auto r = keeper_.SetMiner(ctx, activeMiner(bech(0x21))); !r) return r;
    v1::Intent deal = paidIntent("intent_forever", bech(1));
    if (auto r = keeper_.SetIntent(ctx, deal); !r) return r;
    if (auto r = keeper_.AppendReceipt(
            ctx, receiptOf("intent_forever", 0, 0, bech(0x21), std::string(64, 'a'), 250));
        !r) {
      return r;
    }
    v1::RewardPools pools;
    pools.set_permanent_fund_remaining("1000000000000000000000000");
    if (auto r = keeper_.SetRewardPools(ctx, pools); !r) return r;
    keeper_.store(ctx).set(permanentSubsidyKey(kT0 - 19 * kYear, "intent_forever"), Bytes{0x01});
    return {};
  });
  const BlockResult b = run(kT0);
  EXPECT_EQ(ofType(b.endEvents, "korvel.storage.permanent_subsidy_paid").size(), 12u);
  auto capped = ofType(b.endEvents, "korvel.storage.permanent_subsidy_catchup_capped");
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_EQ(attr(*capped[0], "windows_paid"), "12");
  EXPECT_EQ(attr(*capped[0], "windows_skipped"), "8");
  EXPECT_EQ(
      keysUnder(kPermanentSubsidyPrefix),
      std::vector<std::string>{hexEncode(permanentSubsidyKey(kT0 + kYear, "intent_forever"))});
}

TEST_F(PaymentsScenario, RecoveryAdvancesOncePerEpochAndAFailedPayoutChangesNothing) {
  startWith([](v1::Params& p) { p.set_epoch_challenges(0); });
  run(kT0);  // opens epoch 1
  const Bytes storage = chain::moduleAddress("storage");
  fund(storage, 25);
  auto setUp = host_.write([&](chain::Context& ctx) -> Result<void> {
    v1::Miner m = activeMiner(bech(0x21));
    m.set_status(std::string(kMinerDegraded));
    if (auto r = keeper_.SetMiner(ctx, m); !r) return r;
    v1::RewardPools pools;
    pools.set_storage_fee_pool("100");
    return keeper_.SetRewardPools(ctx, pools);
  });
  ASSERT_TRUE(setUp) << setUp.error().text();
  auto advance = [&](const math::Int& fee) {
    math::Int out(-1);
    auto r = host_.write([&](chain::Context& ctx) -> Result<void> {
      auto a = AdvanceRecoveryProofFee(keeper_, ctx, bech(0x21), fee);
      if (!a) return fail(a.error());
      out = *a;
      return {};
    });
    EXPECT_TRUE(r) << r.error().text();
    return out;
  };
  auto feePool = [&] {
    auto view = host_.queryView();
    return keeper_.GetRewardPools(view.ctx)->storage_fee_pool();
  };
  EXPECT_EQ(advance(10), 10);
  EXPECT_EQ(advance(10), 0);
  // The ledger holds 90 but the account only 15: the payout fails and nothing changes.
  run(kT0 + 60);  // epoch 2
  EXPECT_EQ(advance(20), 0);
  EXPECT_EQ(feePool(), "90");
  EXPECT_EQ(balance(storage), 15);
  EXPECT_EQ(balance(account(0x21)), 10);
  auto raw = stored(minerKey(bech(0x21)));
  v1::Miner after;
  ASSERT_TRUE(raw && after.ParseFromArray(raw->data(), static_cast<int>(raw->size())));
  EXPECT_EQ(after.recovery_proof_epoch(), 1u);
  EXPECT_EQ(advance(10), 10);
  EXPECT_EQ(feePool(), "80");
  raw = stored(minerKey(bech(0x21)));
  ASSERT_TRUE(raw && after.ParseFromArray(raw->data(), static_cast<int>(raw->size())));
  EXPECT_EQ(after.recovery_proof_epoch(), 2u);
  EXPECT_EQ(after.recovery_proof_advances(), 1u);
}

}  // namespace
}  // namespace korvel::storage::testing
