// Deals closed and extended through real transactions on the chain test host: the owner
// finalizes a covered intent it overpaid and gets the overpayment back in the same block, and a
// paid deal renewed with duration 0 becomes permanent and cannot be renewed again.
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/address.h"
#include "chain/coins.h"
#include "korvel/storage/v1/tx.pb.h"
#include "testing/chain_host/chain_host.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/module_fixture.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/fees.h"
#include "x/storage/types/params.h"

namespace korvel::storage::testing {
namespace deal_scenario_test {

using ::korvel::testing::Tx;

constexpr int64_t kT0 = kGenesisTime + 10;
const std::string kIntent = "intent_scenario";

// Writes the starting state directly into the store, sends the deal messages through blocks, and
// reads balances and the intent back through query views.
class DealScenario : public StorageModuleTest {
 protected:
  // Four miners holding segment 0 of an uploaded intent of account 1 locking locked.
  void uploadedIntent(const math::Int& locked) {
    write([&](chain::Context& ctx) -> Result<void> {
      // Addresses 0x11 to 0x14 are the same ones the receipts below use as 0x11 + shard for shards
      // 0 to 3, so each receipt names a stored active miner.
      for (uint8_t m = 0x11; m <= 0x14; ++m) {
        if (auto r = keeper_.SetMiner(ctx, activeMiner(bech(m))); !r) return r;
      }
      v1::Intent i;
      i.set_intent_id(kIntent);
      i.set_user(bech(1));
      i.set_file_root("root");
      // File size and segment size are equal, so the file has one segment, and the single
      // committed segment covers it.
      i.set_file_size(1000);
      i.set_segment_size(1000);
      i.set_status(std::string(kIntentUploaded));
      i.set_committed_segments(1);
      i.mutable_policy()->set_duration_seconds(86'400);
      // This records the lock without moving coins. A test has to fund the storage module account
      // with the same amount itself.
      i.set_locked_fee(locked.toString());
      if (auto r = keeper_.SetIntent(ctx, i); !r) return r;
      for (int shard = 0; shard < 4; ++shard) {
        // The hash text is shard + 1 in hex, padded to 64 digits, so each shard gets a different
        // one; shard 0 ends in 1 after 63 zeros.
        auto r = keeper_.AppendReceipt(ctx, receiptOf(kIntent, 0, shard, bech(0x11 + shard),
                                                      fmt::format("{:064x}", shard + 1), 250));
        if (!r) return r;
      }
      return {};
    });
  }
  // Finds the first event of the type, or returns null when there is none. The pointer refers into
  // tx.events, so the transaction result must outlive it.
  static const chain::Event* eventOf(const ::korvel::testing::TxResult& tx, std::string_view type) {
    for (const auto& e : tx.events) {
      if (e.type == type) return &e;
    }
    return nullptr;
  }
  // Opens a new view on each call, so calls made before and after a block can be compared.
  math::Int balance(BytesView address) {
    auto view = host_.queryView();
    return host_.bank().GetBalance(view.ctx, address, kDenom).amount;
  }
  std::optional<v1::Intent> intent() {
    auto view = host_.queryView();
    return keeper_.GetIntent(view.ctx, kIntent);
  }
};

TEST_F(DealScenario, FinalizeRefundsWhatWasLockedBeyondThePrice) {
  start();
  const v1::Params params = DefaultParams();
  // Uses the size and duration that uploadedIntent writes; other values would make the expected
  // price differ from the one the module charges.
  const math::Int price = RequiredFee(params, 1000, 86'400);
  const math::Int fee = amountOf(params.service_fees().finalize()).value();
  ASSERT_TRUE(host_.fund(account(1), chain::Coins::of(std::string(kDenom), fee + 1000)));
  // Matches the locked fee written below: the price plus an excess of 700.
  ASSERT_TRUE(host_.fund(chain::moduleAddress("storage"),
                         chain::Coins::of(std::string(kDenom), price + 700)));
  uploadedIntent(price + 700);
  // Drops the calls recorded during setup, so the list checked at the end starts with this block.
  services_.calls.clear();
  const math::Int before = balance(account(1));

  v1::MsgFinalizeDeal msg;
  msg.set_signer(bech(1));
  msg.set_intent_id(kIntent);
  auto b = block(kT0, {Tx::of({account(1)}, msg)});
  ASSERT_TRUE(b) << b.error().text();
  const auto& tx = b->txs.at(0);
  ASSERT_TRUE(tx.ok()) << tx.log;

  // Only the service fee is charged now, since the price was locked beforehand, and the excess of
  // 700 comes back in the same transaction.
  EXPECT_EQ(balance(account(1)), before - fee + 700);
  auto got = intent();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status(), kIntentFinalized);
  EXPECT_EQ(got->refunded_fee(), "700");
  // Nothing stays locked: of price + 700, the price counts as paid and 700 as refunded.
  EXPECT_EQ(got->locked_fee(), "0");
  auto resp = tx.response<v1::MsgFinalizeDealResponse>(0);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->refunded_fee(), "700");
  EXPECT_EQ(resp->paid_fee(), price.toString());

  const chain::Event* finalize = eventOf(tx, "korvel.storage.finalize_deal");
  ASSERT_NE(finalize, nullptr);
  // Attributes are compared as a list, so their order counts as well as their values.
  EXPECT_EQ(finalize->attributes, (std::vector<chain::Attribute>{{"intent_id", kIntent},
                                                                 {"user", bech(1)},
                                                                 {"paid_fee", price.toString()},
                                                                 {"refunded_fee", "700"}}));
  // The refund is paid before the fee is divided.
  std::vector<std::string> fees;
  // Keeps only the calls that concern fees and cuts each at its opening bracket, which leaves bare
  // names whose order can be compared without the arguments.
  for (const auto& c : services_.calls) {
    if (c.starts_with("payOutInt") || c.starts_with("payFee") || c.starts_with("minerShares") ||
        c.starts_with("deferMinerFee") || c.starts_with("ArmPermanentSubsidy")) {
      fees.push_back(c.substr(0, c.find('(')));
    }
  }
  EXPECT_EQ(fees, (std::vector<std::string>{"payOutInt", "payFeeBeneficiaries", "minerShares",
                                            "deferMinerFee", "ArmPermanentSubsidy"}));
}

TEST_F(DealScenario, RenewingWithDurationZeroMakesTheDealPermanentOnce) {
  start();
  const v1::Params params = DefaultParams();
  // Three prices for the same file: one day, permanent (duration 0), and the finite permanent
  // term. The renewal charges the second, and its excess over the third goes into the permanent
  // fund.
  const math::Int price = RequiredFee(params, 1000, 86'400);
  const math::Int permanent = RequiredFee(params, 1000, 0);
  const math::Int term = RequiredFee(params, 1000, kPermanentDurationSeconds);
  const math::Int finalizeFee = amountOf(params.service_fees().finalize()).value();
  const math::Int renewFee = amountOf(params.service_fees().renew()).value();
  // With a zero fee, the closing check that the refused renewal charged nothing would prove
  // nothing.
  ASSERT_TRUE(renewFee.isPositive());
  // Includes the renew fee twice, so the account could still pay it on the second attempt and an
  // unchanged balance is meaningful.
  ASSERT_TRUE(host_.fund(
      account(1), chain::Coins::of(std::string(kDenom), finalizeFee + renewFee * 2 + permanent)));
  // Exactly the price, so finalizing leaves no excess to refund.
  ASSERT_TRUE(
      host_.fund(chain::moduleAddress("storage"), chain::Coins::of(std::string(kDenom), price)));
  uploadedIntent(price);

  v1::MsgFinalizeDeal finalize;
  finalize.set_signer(bech(1));
  finalize.set_intent_id(kIntent);
  auto b1 = block(kT0, {Tx::of({account(1)}, finalize)});
  ASSERT_TRUE(b1) << b1.error().text();
  ASSERT_TRUE(b1->txs.at(0).ok()) << b1->txs.at(0).log;
  // The term counts from the time of the finalizing block.
  ASSERT_EQ(intent()->expires_at_unix(), kT0 + 86'400);

  // Both balances are taken after finalizing, so the differences below come from the renewal
  // alone.
  const math::Int userBefore = balance(account(1));
  const math::Int moduleBefore = balance(chain::moduleAddress("storage"));
  v1::MsgRenewDeal renew;
  renew.set_signer(bech(1));
  renew.set_intent_id(kIntent);
  // Zero asks for permanent storage, and the reply reports an expiry of 0 for the same reason.
  renew.set_duration(0);
  auto b2 = block(kT0 + 10, {Tx::of({account(1)}, renew)});
  ASSERT_TRUE(b2) << b2.error().text();
  const auto& tx = b2->txs.at(0);
  ASSERT_TRUE(tx.ok()) << tx.log;
  auto resp = tx.response<v1::MsgRenewDealResponse>(0);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status(), "finalized");
  EXPECT_EQ(resp->expires_at_unix(), 0);
  EXPECT_EQ(resp->locked_fee(), "0");
  EXPECT_EQ(resp->paid_amount(), permanent.toString());

  // The whole permanent price is escrowed; the beneficiaries' payout is recorded, not moved.
  EXPECT_EQ(balance(account(1)), userBefore - renewFee - permanent);
  // The module account grows by the permanent price only; the renew fee leaves the user but does
  // not end up here.
  EXPECT_EQ(balance(chain::moduleAddress("storage")), moduleBefore + permanent);
  auto got = intent();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->expires_at_unix(), 0);
  EXPECT_EQ(got->policy().duration_seconds(), 0);
  EXPECT_EQ(got->storage_status(), kStorageActive);
  {
    auto view = host_.queryView();
    // The fund holds exactly the excess of this one deal, so it was empty before the renewal.
    EXPECT_EQ(keeper_.GetRewardPools(view.ctx)->permanent_fund_remaining(),
              (permanent - term).toString());
  }
  const chain::Event* reserve = eventOf(tx, "korvel.storage.permanent_reserve");
  ASSERT_NE(reserve, nullptr);
  EXPECT_EQ(reserve->attributes,
            (std::vector<chain::Attribute>{{"intent_id", kIntent},
                                           {"amount_wei", (permanent - term).toString()}}));
  const chain::Event* renewed = eventOf(tx, "korvel.storage.renew_deal");
  ASSERT_NE(renewed, nullptr);
  EXPECT_EQ(
      renewed->attributes,
      (std::vector<chain::Attribute>{
          {"intent_id", kIntent}, {"user", bech(1)}, {"duration", "0"}, {"expires_at_unix", "0"}}));
  // The miners' part streams over the permanent term from the old expiry.
  const int64_t start = kT0 + 86'400;
  // The prefix ends after the second time, so the arguments that follow are not compared. The new
  // term begins at the old expiry, not at the renewal's block time. From here on the local start
  // hides the fixture's start method.
  EXPECT_THAT(
      services_.calls,
      ::testing::Contains(::testing::StartsWith(fmt::format(
          "deferMinerFee({}, {}, {}, ", kIntent, start, start + kPermanentDurationSeconds))));
  EXPECT_THAT(services_.calls,
              ::testing::Contains(fmt::format("ArmPermanentSubsidy({}, {})", start, kIntent)));

  const math::Int userAfter = balance(account(1));
  // Sends the identical message again ten seconds later; only the state of the deal has changed.
  auto b3 = block(kT0 + 20, {Tx::of({account(1)}, renew)});
  ASSERT_TRUE(b3) << b3.error().text();
  const auto& again = b3->txs.at(0);
  EXPECT_FALSE(again.ok());
  EXPECT_EQ(again.codespace, "storage");
  EXPECT_EQ(again.code, 1103u);
  EXPECT_EQ(again.log,
            "deal is permanent and has no expiry to renew; use permanent_fund_top_up to add "
            "funds: intent is not in a valid state for this operation");
  // Refused before the fee: nothing was charged, and the deal is unchanged.
  EXPECT_EQ(balance(account(1)), userAfter);
  // Comparing the serialized records covers all fields at once, against the copy read before the
  // second attempt.
  EXPECT_EQ(intent()->SerializeAsString(), got->SerializeAsString());
}

}  // namespace
}  // namespace korvel::storage::testing
