#pragma once
// Test fixture for the emission side: the keeper fixture with the module accounts the release
// and the genesis tokenomics move coins between, the recorded neighbour services, and readers
// of the pools, balances, events and log lines.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/accounts.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/recording_services.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/params.h"

namespace korvel::storage::testing {

// The log lines with that message, in order.
inline std::vector<chain::LogRecord> logLines(const chain::MemoryLogSink& sink,
                                              std::string_view message) {
  std::vector<chain::LogRecord> out;
  for (const auto& r : sink.records()) {
    if (r.message == message) out.push_back(r);
  }
  return out;
}
// A line's value under key, or "<none>".
inline std::string logField(const chain::LogRecord& r, std::string_view key) {
  for (const auto& [k, v] : r.fields) {
    if (k == key) return v;
  }
  return "<none>";
}

// A miner the epoch distribution weighs: active, storing, proven, with stake behind its bytes.
inline v1::Miner weighedMiner(const std::string& address) {
  v1::Miner m = activeMiner(address);
  m.set_stored_bytes(1'000'000);
  m.set_used_bytes(1'000'000);
  m.set_proof_success(4);
  m.set_challenges_assigned(4);
  m.set_stake("1000000000000000000000");
  return m;
}

class EconomyTest : public KeeperTest {
 protected:
  EconomyTest() {
    host_.accounts().addModuleAccount("supply", {chain::Permission::Minter});
    host_.accounts().addModuleAccount("fee_collector");
    keeper_.SetNeighbourServices(rs_.all());
  }

  void setParams(const v1::Params& p) {
    auto r = k().SetParams(ctx(), p);
    ASSERT_TRUE(r) << r.error().text();
  }
  template <class F>
  void setParamsWith(F fn) {
    v1::Params p = DefaultParams();
    fn(p);
    setParams(p);
  }
  v1::RewardPools pools() {
    auto p = k().GetRewardPools(ctx());
    EXPECT_TRUE(p) << p.error().text();
    return p.value_or(v1::RewardPools{});
  }
  void setPools(const v1::RewardPools& p) {
    auto r = k().SetRewardPools(ctx(), p);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Funds the module account "storage" with new coins.
  void fundStorage(const math::Int& amount) {
    auto r = host_.fund(host_.accounts().GetModuleAddress("storage"),
                        chain::Coins::of(std::string(kDenom), amount));
    ASSERT_TRUE(r) << r.error().text();
  }
  math::Int balance(BytesView address) {
    return host_.bank().GetBalance(ctx(), address, kDenom).amount;
  }
  math::Int moduleBalance(std::string_view module) {
    return balance(host_.accounts().GetModuleAddress(module));
  }
  math::Int supply() { return host_.bank().GetSupply(ctx(), kDenom).amount; }

  std::vector<chain::Event> events(std::string_view type) {
    std::vector<chain::Event> out;
    for (const auto& e : ctx().events().events()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  std::vector<chain::Event> storageEvents() {
    std::vector<chain::Event> out;
    for (const auto& e : ctx().events().events()) {
      if (e.type.starts_with("korvel.storage.")) out.push_back(e);
    }
    return out;
  }
  void clearEvents() { (void)ctx().events().take(); }
  std::vector<chain::LogRecord> logs(std::string_view message) {
    return logLines(host_.logs(), message);
  }
  static std::string field(const chain::LogRecord& r, std::string_view key) {
    return logField(r, key);
  }
  static std::string attr(const chain::Event& e, std::string_view key) {
    const std::string* v = e.find(key);
    return v ? *v : "<none>";
  }
  static math::Int wei(std::string_view text) { return *math::Int::fromString(text); }
  static math::Int amount(const std::string& text) { return amountOf(text).value(); }

  RecordingServices rs_{keeper_};
};

}  // namespace korvel::storage::testing
