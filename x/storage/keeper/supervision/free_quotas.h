#pragma once
// Per-miner, per-epoch counters of fee-free proof attempts (0x50) and announcements (0x5d). The
// host's admission layer budgets and consumes them; no handler of the module does. A record
// counts only for the epoch it names, so the first consume of a new epoch starts over at 1.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/params.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

struct FreeQuotaBudget {
  uint32_t used = 0;
  uint32_t limit = 0;
  bool operator==(const FreeQuotaBudget&) const = default;
};

struct FreeAttemptRecord {
  std::string epochId;
  uint32_t count = 0;
};

// The open epoch's id, or "epoch_1" before any epoch record names one.
std::string currentFreeQuotaEpoch(const Keeper& keeper, const chain::Context& ctx);

// min(max_free_announces_per_epoch, floor(stake-capped capacity / free weight) + 1); 0 when the
// maximum is 0, and q + 1 counts as 1 when the free weight is 0.
uint32_t freeAnnounceLimit(const v1::Miner& miner, const v1::Params& params);

// Absent or undecodable: nothing.
std::optional<FreeAttemptRecord> getFreeProofAttempt(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     std::string_view miner);
std::optional<FreeAttemptRecord> getFreeAnnounceAttempt(const Keeper& keeper,
                                                        const chain::Context& ctx,
                                                        std::string_view miner);
Result<void> setFreeProofAttempt(const Keeper& keeper, const chain::Context& ctx,
                                 std::string_view miner, std::string_view epochId, uint32_t count);
Result<void> setFreeAnnounceAttempt(const Keeper& keeper, const chain::Context& ctx,
                                    std::string_view miner, std::string_view epochId,
                                    uint32_t count);

// Never fails: a parameter read error gives {0, 0}.
FreeQuotaBudget FreeProofAttemptBudget(const Keeper& keeper, const chain::Context& ctx,
                                       std::string_view miner);
// 1116 once the epoch's limit is used; a limit of 0 or an empty address counts nothing.
Result<void> ConsumeFreeProofAttempt(const Keeper& keeper, const chain::Context& ctx,
                                     std::string_view miner);

// Never fails: a parameter read error or a missing miner gives {0, 0}.
FreeQuotaBudget FreeAnnounceAttemptBudget(const Keeper& keeper, const chain::Context& ctx,
                                          std::string_view miner);
// 1106 for an unknown miner, 1121 once its limit is used; a maximum of 0 or an empty address
// counts nothing.
Result<void> ConsumeFreeAnnounceAttempt(const Keeper& keeper, const chain::Context& ctx,
                                        std::string_view miner);

}  // namespace korvel::storage
