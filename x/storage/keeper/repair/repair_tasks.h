#pragma once
// Repair task records (0x09) and their deadline index (0x47): one record per shard slot, whose
// index entry sits at the time the task next needs the sweep (its deadline, or an earlier claim
// deadline), plus the parameter reads every repair writer shares.

#include <cstdint>
#include <string>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/storage.pb.h"
#include "math/int.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// "open", "pending" or "claimed".
bool isLiveRepairTask(const v1::RepairTask& task);
// "%s:%d:%d" of intent id, segment and shard.
std::string repairTaskId(std::string_view intentId, int32_t segment, int32_t shard);
// When the sweep must next look at the task; 0 for none (not live, or no deadline).
int64_t repairIndexTime(const v1::RepairTask& task);

// Stores the record and moves its deadline-index entry with it.
Result<void> SetRepairTask(const Keeper& keeper, const chain::Context& ctx,
                           const v1::RepairTask& task);

// repair_deadline_seconds, values below 1 read as 259200.
Result<int64_t> repairDeadlineSeconds(const Keeper& keeper, const chain::Context& ctx);
// auto_repair_min_failures, 0 reads as 1.
Result<uint32_t> autoRepairMinFailures(const Keeper& keeper, const chain::Context& ctx);
// repair_reward when positive, else proof_reward when positive, else 0.
Result<math::Int> repairReward(const Keeper& keeper, const chain::Context& ctx);

// The receipt's shard hash, or its sector commitment when the hash is empty.
std::string expectedReceiptHash(const v1::MinerReceipt& receipt);

}  // namespace korvel::storage
