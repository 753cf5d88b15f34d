#pragma once
// The narrow read other modules hold of the multisig module: who the members of a wallet
// address are and how many must approve. The moderation module reads its committee this way.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chain/context.h"

namespace korvel::multisig {

struct WalletMembersAnswer {
  std::vector<std::string> members;  // in stored order
  uint32_t threshold = 0;
  bool found = false;  // false: the address is no multisig wallet
  bool operator==(const WalletMembersAnswer&) const = default;
};

class WalletMembersReader {
 public:
  virtual ~WalletMembersReader() = default;
  virtual WalletMembersAnswer WalletMembers(const chain::Context& ctx,
                                            std::string_view walletAddress) const = 0;
};

}  // namespace korvel::multisig
