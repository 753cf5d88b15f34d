#pragma once
// Test fixture for the deal payments: the emission fixture with deals that carry receipts and
// tranches, miners that hold them, and the pools' pending release.

#include <map>
#include <string>

#include <fmt/format.h>

#include "x/storage/keeper/economy/economy_fixture.h"
#include "x/storage/keeper/economy/vesting.h"
#include "x/storage/keeper/payments/deal_release.h"
#include "x/storage/types/deal_records.h"

namespace korvel::storage::testing {

class PaymentsTest : public EconomyTest {
 protected:
  // A finalized deal whose receipts name the miners (one receipt each, shard order).
  v1::Intent dealWithReceipts(const std::string& id, const std::vector<std::string>& miners) {
    v1::Intent i = paidIntent(id, bech(0x70));
    putIntent(i);
    int32_t shard = 0;
    for (const auto& m : miners) {
      append(receiptOf(id, 0, shard, m, fmt::format("h{}{}", id, shard), 100));
      ++shard;
    }
    return *k().GetIntent(ctx(), id);
  }
  // Books shares on the intent over [start, end] and stores it.
  void defer(v1::Intent& intent, int64_t start, int64_t end,
             const std::map<std::string, math::Int>& shares) {
    auto d = deferMinerFee(k(), ctx(), intent, start, end, shares);
    ASSERT_TRUE(d) << d.error().text();
    putIntent(intent);
  }
  void setPending(const math::Int& pending) {
    v1::RewardPools p = pools();
    p.set_pending_miner_release(pending.toString());
    setPools(p);
  }
  math::Int vested(const std::string& miner) {
    auto r = MiningRewardsView(k(), ctx(), miner);
    EXPECT_TRUE(r) << r.error().text();
    return r ? amount(r->total_earned()) : math::Int();
  }
};

}  // namespace korvel::storage::testing
