#pragma once
// The end-of-block sweep "miner-drain-schedule": for each draining miner whose round is due, in
// address order, expire its orphaned drain tasks, then walk its receipts from the saved cursor
// and turn them into paid "miner_drain" tasks while escrow, the in-flight cap, the per-round
// cap and the block's budget of 256 new tasks allow.

#include <cstdint>
#include <string>
#include <string_view>

#include "chain/context.h"
#include "math/int.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

inline constexpr uint32_t kDrainTasksPerBlock = 256;
inline constexpr uint32_t kDrainReceiptsPerRound = 4096;
inline constexpr uint8_t kDrainCursorTag = 0x2c;

Result<void> SweepMinerDrains(const Keeper& keeper, const chain::Context& ctx, int64_t now);
// One miner's round; the tasks it created.
Result<uint32_t> scheduleMinerDrainBudget(const Keeper& keeper, const chain::Context& ctx,
                                          std::string_view miner, int64_t now, uint32_t budget);
// Expires the miner's live drain tasks whose slot it no longer holds or whose deal is not live.
Result<void> pruneOrphanDrainTasks(const Keeper& keeper, const chain::Context& ctx,
                                   std::string_view miner, int64_t now);

struct DrainCommitments {
  math::Int committed;  // rewards of the live drain tasks
  uint32_t live = 0;
};
Result<DrainCommitments> liveDrainCommitments(const Keeper& keeper, const chain::Context& ctx,
                                              std::string_view miner);
// Finalized, storage active and not past its expiry.
bool drainIntentLive(const Keeper& keeper, const chain::Context& ctx, std::string_view intentId,
                     int64_t now);

// Standard padded base64 of 0x2c + the key bytes; empty for empty bytes.
std::string encodeDrainCursor(BytesView keyBytes);
// The key bytes the cursor names, or empty when the cursor is unusable or names another miner.
Bytes drainCursorKey(const Keeper& keeper, std::string_view cursor, std::string_view miner);

}  // namespace korvel::storage
