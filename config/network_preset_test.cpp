/*
 * Checks that surrounding white space is dropped from a chain id and that the rest must match
 * exactly, with 0 standing for no preset.
 */
#include "config/network_preset.h"

#include <gtest/gtest.h>

namespace korvel::config {
namespace {

TEST(NetworkPreset, ChainIdsSelectPresets) {
  struct Case {
    std::string_view chainId;
    uint64_t evm;
  } cases[] = {
      {"korvel-testnet", kTestnetEvmChainID},
      {"  korvel-testnet\t\n", kTestnetEvmChainID},
      {"korvel-mainnet", kMainnetEvmChainID},
      {" korvel-mainnet ", kMainnetEvmChainID},
      {"KORVEL-TESTNET", 0},
      {"Korvel-mainnet", 0},
      {"korvel-testnet-2", 0},
      {"korvel testnet", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ForChainID(c.chainId).evmChainID, c.evm) << c.chainId;
  // If the two ids were equal, or one were 0, the table above could not tell its outcomes apart.
  EXPECT_NE(kTestnetEvmChainID, kMainnetEvmChainID);
  EXPECT_NE(kTestnetEvmChainID, 0u);
  EXPECT_EQ(ForChainID("other"), NetworkPreset{});
}

}  // namespace
}  // namespace korvel::config
