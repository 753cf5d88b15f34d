#pragma once
// Module-wide limits, fixed at build.

#include <cstdint>

namespace korvel::multisig {

// The most wallets the module holds.
inline constexpr uint64_t kMaxWallets = 100000;
// The most wallets one account may be a member of.
inline constexpr uint64_t kMaxWalletsPerMember = 32;
// Genesis wallets are held to a tighter member range than created ones.
inline constexpr uint64_t kGenesisMinMembers = 2;
inline constexpr uint64_t kGenesisMaxMembers = 16;
inline constexpr uint32_t kGenesisMinThreshold = 2;

}  // namespace korvel::multisig
