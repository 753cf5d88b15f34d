#include "config/network_preset.h"
#include "util/trim.h"

namespace korvel::config {

NetworkPreset ForChainID(std::string_view chainId) {
  const std::string_view id = trimAsciiSpace(chainId);
  // The test network's three accounts and its amount are deployment values that nothing in
  // this program reads.
  if (id == kTestnetChainID) return NetworkPreset{kTestnetEvmChainID, {}, std::string(1, '0')};
  if (id == kMainnetChainID) return NetworkPreset{kMainnetEvmChainID, {}, {}};
  return NetworkPreset{};
}

}  // namespace korvel::config
