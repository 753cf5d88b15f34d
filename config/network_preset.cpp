#include "config/network_preset.h"

namespace korvel::config {

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

NetworkPreset ForChainID(std::string_view chainId) {
  const std::string_view id = trimSpace(chainId);
  // The test network's three accounts and its amount are deployment values that nothing in
  // this program reads.
  if (id == kTestnetChainID) return NetworkPreset{kTestnetEvmChainID, {}, std::string(1, '0')};
  if (id == kMainnetChainID) return NetworkPreset{kMainnetEvmChainID, {}, {}};
  return NetworkPreset{};
}

}  // namespace korvel::config
