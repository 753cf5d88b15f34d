#pragma once
// Opening a storage deal: MsgCreateIntent validated, priced and paid (from the signer's account
// or a prepaid upload session), the intent id allocated, every shard placed on a miner, the
// miners' capacity reserved and the intent stored "pending" / "awaiting_upload".

#include <cstdint>
#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// The fixed shape of every intent.
inline constexpr int64_t kIntentDataShards = 4;
inline constexpr int64_t kIntentParityShards = 2;
inline constexpr int64_t kIntentShardsPerSegment = kIntentDataShards + kIntentParityShards;
inline constexpr int64_t kMaxIntentSegments = 150;
// What one finalization can sweep.
inline constexpr int64_t kMaxIntentReceipts = 900;
// Larger shards cannot be proven.
inline constexpr int64_t kMaxSegmentSizeBytes = int64_t{1} << 34;
inline constexpr int64_t kDefaultUploadWindowSeconds = 86'400;
inline constexpr int64_t kMaxUploadWindowSeconds = 2'592'000;

inline constexpr std::string_view kStorageAwaitingUpload = "awaiting_upload";

// The whole handler: the first failing check ends it with its error; the host discards the
// message's writes on any error, coin moves and session draws included.
Result<v1::MsgCreateIntentResponse> CreateIntentAs(const Keeper& keeper, const chain::Context& ctx,
                                                   const v1::MsgCreateIntent& msg);

}  // namespace korvel::storage
