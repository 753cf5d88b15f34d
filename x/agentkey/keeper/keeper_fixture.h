#pragma once
// Test fixture: a chain test host with the agent-key store mounted and a keeper over it (bank
// wired), the process registry and hooks emptied around each test, one block open at a
// settable time; and helpers that write keys and allowances the way registration would.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/address.h"
#include "testing/chain_host/chain_host.h"
#include "x/agentkey/keeper/allowances.h"
#include "x/agentkey/keeper/keeper.h"
#include "x/agentkey/types/records.h"
#include "x/agentkey/types/spend_registry.h"

namespace korvel::agentkey::testing {

inline constexpr int64_t kDay = 86400;
// 2023-11-14 22:13:20 UTC.
inline constexpr int64_t kT0 = 1'700'000'000;

inline Bytes account(uint8_t fill) { return Bytes(20, fill); }
inline std::string bech(uint8_t fill) { return chain::accAddressToBech32(account(fill)); }

inline v1::AgentKey keyOf(const std::string& agent, const std::string& master,
                          std::vector<std::string> permissions, uint64_t ordinal = 1) {
  v1::AgentKey k;
  k.set_address(agent);
  k.set_master(master);
  k.set_status(std::string(kStatusActive));
  for (auto& p : permissions) k.add_permissions(p);
  k.set_ordinal(ordinal);
  return k;
}

class AgentKeyKeeperTest : public ::testing::Test {
 protected:
  AgentKeyKeeperTest()
      : storeKey_(host_.storeKey("agentkey")),
        keeper_(storeKey_, PlatformKeepers{.accounts = &host_.accounts(), .bank = &host_.bank()},
                bech(0xa0), "akvl") {
    AgentKeyWiring::ResetProcess();
    host_.accounts().addModuleAccount("feepool");
    auto r = host_.initChain();
    EXPECT_TRUE(r) << r.error().text();
    open(kT0);
  }
  ~AgentKeyKeeperTest() override {
    if (host_.blockOpen()) host_.commit();
    AgentKeyWiring::ResetProcess();
  }

  void open(int64_t timeUnix) {
    if (host_.blockOpen()) host_.commit();
    auto r = host_.beginBlock({.timeUnix = timeUnix});
    ASSERT_TRUE(r) << r.error().text();
  }
  chain::Context ctx() { return host_.blockContext(); }

  void putKey(const v1::AgentKey& key, int64_t total = -1, int64_t daily = -1) {
    ASSERT_TRUE(keeper_.SetKey(ctx(), key));
    auto a = CreateAllowance(keeper_, ctx(), key, total, daily);
    ASSERT_TRUE(a) << a.error().text();
  }
  v1::Allowance allowance(const std::string& agent) {
    auto a = GetAllowance(keeper_, ctx(), agent);
    EXPECT_TRUE(a.has_value()) << agent;
    return a.value_or(v1::Allowance{});
  }

  ::korvel::testing::ChainHost host_;
  const chain::StoreKey& storeKey_;
  Keeper keeper_;
};

}  // namespace korvel::agentkey::testing
