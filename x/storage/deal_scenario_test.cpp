// A deal closed through a real transaction on the chain test host: the owner finalizes a
// covered intent it overpaid, and the overpayment comes back in the same block.
#include <string>
#include <vector>

#include <fmt/format.h>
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
namespace {

using ::korvel::testing::Tx;

constexpr int64_t kT0 = kGenesisTime + 10;
const std::string kIntent = "intent_scenario";

class DealScenario : public StorageModuleTest {
 protected:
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
  const math::Int price = RequiredFee(params, 1000, 86'400);
  const math::Int fee = amountOf(params.service_fees().finalize()).value();
  ASSERT_TRUE(host_.fund(account(1), chain::Coins::of(std::string(kDenom), fee + 1000)));
  ASSERT_TRUE(host_.fund(chain::moduleAddress("storage"),
                         chain::Coins::of(std::string(kDenom), price + 700)));
  write([&](chain::Context& ctx) -> Result<void> {
    for (uint8_t m = 0x11; m <= 0x14; ++m) {
      if (auto r = keeper_.SetMiner(ctx, activeMiner(bech(m))); !r) return r;
    }
    v1::Intent i;
    i.set_intent_id(kIntent);
    i.set_user(bech(1));
    i.set_file_root("root");
    i.set_file_size(1000);
    i.set_segment_size(1000);
    i.set_status(std::string(kIntentUploaded));
    i.set_committed_segments(1);
    i.mutable_policy()->set_duration_seconds(86'400);
    i.set_locked_fee((price + 700).toString());
    if (auto r = keeper_.SetIntent(ctx, i); !r) return r;
    for (int shard = 0; shard < 4; ++shard) {
      auto r = keeper_.AppendReceipt(ctx, receiptOf(kIntent, 0, shard, bech(0x11 + shard),
                                                    fmt::format("{:064x}", shard + 1), 250));
      if (!r) return r;
    }
    return {};
  });
  services_.calls.clear();
  const math::Int before = balance(account(1));

  v1::MsgFinalizeDeal msg;
  msg.set_signer(bech(1));
  msg.set_intent_id(kIntent);
  auto b = block(kT0, {Tx::of({account(1)}, msg)});
  ASSERT_TRUE(b) << b.error().text();
  const auto& tx = b->txs.at(0);
  ASSERT_TRUE(tx.ok()) << tx.log;

  EXPECT_EQ(balance(account(1)), before - fee + 700);
  auto got = intent();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status(), kIntentFinalized);
  EXPECT_EQ(got->refunded_fee(), "700");
  EXPECT_EQ(got->locked_fee(), "0");
  auto resp = tx.response<v1::MsgFinalizeDealResponse>(0);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->refunded_fee(), "700");
  EXPECT_EQ(resp->paid_fee(), price.toString());

  const chain::Event* finalize = nullptr;
  for (const auto& e : tx.events) {
    if (e.type == "korvel.storage.finalize_deal") finalize = &e;
  }
  ASSERT_NE(finalize, nullptr);
  EXPECT_EQ(finalize->attributes, (std::vector<chain::Attribute>{{"intent_id", kIntent},
                                                                 {"user", bech(1)},
                                                                 {"paid_fee", price.toString()},
                                                                 {"refunded_fee", "700"}}));
  // The refund is paid before the fee is divided.
  std::vector<std::string> fees;
  for (const auto& c : services_.calls) {
    if (c.starts_with("payOutInt") || c.starts_with("payFee") || c.starts_with("minerShares") ||
        c.starts_with("deferMinerFee") || c.starts_with("ArmPermanentSubsidy")) {
      fees.push_back(c.substr(0, c.find('(')));
    }
  }
  EXPECT_EQ(fees, (std::vector<std::string>{"payOutInt", "payFeeBeneficiaries", "minerShares",
                                            "deferMinerFee", "ArmPermanentSubsidy"}));
}

}  // namespace
}  // namespace korvel::storage::testing
