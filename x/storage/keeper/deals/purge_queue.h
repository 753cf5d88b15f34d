#pragma once
// The purge queue: ended intents whose receipts and key envelopes still have to go. Each block
// retires a bounded share of them, turning every receipt into a delete task for its miner.
// Entry: 0x4c + intent id, value three big-endian 64-bit counters (receipts purged, delete
// tasks issued, envelopes deleted).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chain/context.h"
#include "korvel/storage/v1/session.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// Per-block budgets of the sweep.
inline constexpr int64_t kPurgeIntentsPerBlock = 16;
inline constexpr int64_t kPurgeReceiptsPerBlock = 128;
inline constexpr int64_t kPurgeEnvelopesPerBlock = 64;
// How long a miner has to confirm a purge's delete task: 7 days.
inline constexpr int64_t kPurgeDeleteTaskSeconds = 604'800;

struct PurgeProgress {
  uint64_t receipts = 0;
  uint64_t deleteTasks = 0;
  uint64_t envelopes = 0;
  bool operator==(const PurgeProgress&) const = default;
};

// An intent already queued keeps its entry and progress.
void EnqueueIntentPurge(const Keeper& keeper, const chain::Context& ctx, std::string_view intentId);
bool IntentPurgePending(const Keeper& keeper, const chain::Context& ctx, std::string_view intentId);
// A value that is not 24 bytes reads as zeros; a missing entry too.
PurgeProgress purgeProgress(const Keeper& keeper, const chain::Context& ctx,
                            std::string_view intentId);
// Queued ids in key order (ascending id), at most limit.
std::vector<std::string> pendingPurgeIntents(const Keeper& keeper, const chain::Context& ctx,
                                             int64_t limit);

template <class T>
struct Collected {
  std::vector<T> items;
  bool more = false;
};

// At most limit receipts in segment, then shard order; more when another one exists. A limit
// of 0 or less returns none with more set.
Result<Collected<v1::MinerReceipt>> collectIntentReceipts(const Keeper& keeper,
                                                          const chain::Context& ctx,
                                                          std::string_view intentId, int64_t limit);
Result<Collected<v1::KeyEnvelope>> collectIntentEnvelopes(const Keeper& keeper,
                                                          const chain::Context& ctx,
                                                          std::string_view intentId, int64_t limit);

// Deactivates the receipt's shard reference, files a delete task for its miner unless one of
// that id exists, and deletes the receipt; whether a task was issued.
Result<bool> purgeReceipt(const Keeper& keeper, const chain::Context& ctx,
                          const v1::MinerReceipt& receipt);

// One block's step over the queue.
Result<void> SweepIntentPurges(const Keeper& keeper, const chain::Context& ctx);

}  // namespace korvel::storage
