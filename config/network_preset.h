#pragma once
// Network presets: a chain id's EVM chain id (the chain id of the upload typed-data domain).

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::config {

inline constexpr std::string_view kTestnetChainID = "korvel-testnet";
inline constexpr std::string_view kMainnetChainID = "korvel-mainnet";

// The deployed networks' EVM chain ids.
inline constexpr uint64_t kTestnetEvmChainID = 70'361;
inline constexpr uint64_t kMainnetEvmChainID = 70'360;

struct NetworkPreset {
  uint64_t evmChainID = 0;  // 0: the chain id has no preset
  // Carried by the test-network preset only; nothing in this program reads them.
  std::array<std::string, 3> accounts;
  std::string amountWei;

  bool operator==(const NetworkPreset&) const = default;
};

// Surrounding white space is ignored; the match is exact and case-sensitive. Any other chain
// id gives the zero preset.
NetworkPreset ForChainID(std::string_view chainId);

}  // namespace korvel::config
