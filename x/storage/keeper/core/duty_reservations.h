#pragma once
// The host's count of a signer's pending fee-free duty transactions (0x63 + signer, 4 bytes
// big-endian). It only grows here: the host releases a reservation once the transaction is
// included or dropped, by running this against state it discards at each block.

#include <cstdint>
#include <string_view>

#include "chain/context.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

inline constexpr uint32_t kMaxPendingFreeDutyTxs = 2;

// A value of any length but 4 reads as 0.
uint32_t pendingFreeDutyTxs(const Keeper& keeper, const chain::Context& ctx,
                            std::string_view signer);

// Counts one more pending transaction for the signer (its text is the key, unchanged), or
// refuses with 1122 at the limit or for an empty signer, writing nothing.
Result<void> ReservePendingFreeDutyTx(const Keeper& keeper, const chain::Context& ctx,
                                      std::string_view signer);

}  // namespace korvel::storage
