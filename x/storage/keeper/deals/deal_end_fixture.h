#pragma once
// Test fixture for the ends of an intent's life: the keeper fixture with the recording services
// wired, cancellation parameters that give small fees, and helpers for balances and intents
// holding receipts.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/address.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/recording_services.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/params.h"

namespace korvel::storage::testing {

class DealEndTest : public KeeperTest {
 protected:
  static constexpr int64_t kRetention = 1000;
  static constexpr int64_t kShardSize = 250;

  DealEndTest() : rs_(keeper_) {
    keeper_.SetNeighbourServices(rs_.all());
    v1::Params p = DefaultParams();
    p.set_min_cancellation_fee("100");
    p.set_cancellation_fee_bps(1000);
    p.set_voluntary_cancellation_fee_bps(2000);
    p.set_expired_retention_seconds(kRetention);
    auto r = k().SetParams(ctx(), p);
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_TRUE(host_.fund(chain::moduleAddress("storage"), coins(1'000'000)));
    miners_ = {bech(1), bech(2), bech(3)};
    std::sort(miners_.begin(), miners_.end());
    for (const auto& m : miners_) putMiner(activeMiner(m));
  }

  // Small prices for the owner's renew, terminate and settle messages, and a user who can pay
  // them.
  static constexpr int64_t kRenewFee = 7;
  static constexpr int64_t kTerminateFee = 5;
  static constexpr int64_t kSettleFee = 3;
  v1::Params useSmallDealFees() {
    v1::Params p = *k().GetParams(ctx());
    p.set_base_fee_per_byte_per_day("1");
    p.set_fixed_fee_per_intent("100");
    p.mutable_service_fees()->set_renew(std::to_string(kRenewFee));
    p.mutable_service_fees()->set_terminate(std::to_string(kTerminateFee));
    p.mutable_service_fees()->set_settle(std::to_string(kSettleFee));
    auto r = k().SetParams(ctx(), p);
    EXPECT_TRUE(r) << r.error().text();
    EXPECT_TRUE(host_.fund(*chain::accAddressFromBech32(user_),
                           chain::Coins::of(std::string(kDenom), math::Int(int64_t{1} << 40))));
    return *k().GetParams(ctx());
  }

  static chain::Coins coins(int64_t n) {
    return chain::Coins::of(std::string(kDenom), math::Int(n));
  }
  math::Int balance(const std::string& bech32) {
    return host_.bank().GetBalance(ctx(), *chain::accAddressFromBech32(bech32), kDenom).amount;
  }
  math::Int moduleBalance() {
    return host_.bank().GetBalance(ctx(), chain::moduleAddress("storage"), kDenom).amount;
  }

  // An unfinalized intent of the user with an upload deadline, holding holders[i] receipts of
  // miners_[i] (shards of segment 0, then segment 1, ...).
  v1::Intent unfinalized(const std::string& id, int64_t locked, std::vector<int> holders,
                         int64_t deadline = kGenesisTime + 100) {
    v1::Intent i;
    i.set_intent_id(id);
    i.set_user(user_);
    i.set_file_root("root-" + id);
    i.set_file_size(1000);
    i.set_segment_size(1000);
    i.set_status(std::string(kIntentCommitting));
    i.set_storage_status("awaiting_upload");
    i.set_locked_fee(std::to_string(locked));
    i.set_deadline_unix(deadline);
    return withReceipts(i, holders);
  }
  // A paid term deal of the user (duration seconds, expiring at expiresAt) holding holders[i]
  // receipts of miners_[i], which count as stored data.
  v1::Intent paid(const std::string& id, std::vector<int> holders, int64_t expiresAt,
                  int64_t duration = 86'400) {
    v1::Intent i = paidIntent(id, user_);
    i.mutable_policy()->set_duration_seconds(duration);
    i.set_expires_at_unix(expiresAt);
    i.set_paid_fee("1000");
    i.set_locked_fee("0");
    return withReceipts(i, holders);
  }
  // Stores the intent, then holders[i] receipts of miners_[i] (shards of segment 0, then
  // segment 1, ...); the intent as stored.
  v1::Intent withReceipts(const v1::Intent& intent, const std::vector<int>& holders) {
    putIntent(intent);
    const std::string& id = intent.intent_id();
    int slot = 0;
    for (size_t m = 0; m < holders.size(); ++m) {
      for (int n = 0; n < holders[m]; ++n, ++slot) {
        append(receiptOf(id, slot / 6, slot % 6, miners_[m], hashOf(id, slot), kShardSize));
      }
    }
    return *k().GetIntent(ctx(), id);
  }
  static std::string hashOf(const std::string& id, int slot) {
    return fmt::format("{:064x}", std::hash<std::string>{}(id) ^ static_cast<size_t>(slot + 1));
  }

  std::vector<chain::Event> events(std::string_view type) {
    std::vector<chain::Event> out;
    for (const auto& e : ctx().events().events()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  static std::vector<std::pair<std::string, std::string>> attrs(const chain::Event& e) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& a : e.attributes) out.emplace_back(a.key, a.value);
    return out;
  }
  std::vector<std::string> callsNamed(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& c : rs_.calls) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }

  RecordingServices rs_;
  std::vector<std::string> miners_;
  const std::string user_ = bech(0x51);
};

}  // namespace korvel::storage::testing
