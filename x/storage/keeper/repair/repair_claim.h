#pragma once
// Claiming a repair task: the claim rules (drain tasks add placement rules of their own), the
// one-hour claim window, and the leaf the claimant must later prove it holds.

#include <cstdint>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/storage.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

inline constexpr size_t kRepairMaxMerklePath = 20;
inline constexpr int kDrainMaxShardsPerSegment = 2;
inline constexpr int kDrainMinMinersPerSegment = 3;

Result<v1::MsgClaimRepairResponse> ClaimRepair(const Keeper& keeper, const chain::Context& ctx,
                                               const v1::MsgClaimRepair& msg);
// The same handling, for the host application.
Result<v1::MsgClaimRepairResponse> ClaimRepairAs(const Keeper& keeper, const chain::Context& ctx,
                                                 const v1::MsgClaimRepair& msg);

// A drain task goes only to another registered, eligible, non-draining miner with room for it.
Result<void> validateDrainClaim(const Keeper& keeper, const chain::Context& ctx,
                                std::string_view claimant, const v1::RepairTask& task);
// After the hand-over the claimant holds at most 2 shards of the segment and the segment keeps
// at least 3 distinct miners.
Result<void> checkDrainSegment(const Keeper& keeper, const chain::Context& ctx,
                               std::string_view claimant, const v1::RepairTask& task);

// The task's own leaf size, else the slot receipt's, else 0.
int32_t repairLeafSize(const Keeper& keeper, const chain::Context& ctx, const v1::RepairTask& task);
// The ASCII codes of the first 8 characters of HashBytes(text), big-endian.
uint64_t hashStringSeed(std::string_view text);
// Sets proof_leaf_size and draws proof_leaf_index from task id, assignee and claim deadline.
void drawRepairProofLeaf(const Keeper& keeper, const chain::Context& ctx, v1::RepairTask& task);

}  // namespace korvel::storage
