#pragma once
// Committing the miners' signed receipts of an intent, in batches: each receipt is held against
// the intent's geometry, its committed segment root, the miner's record and signature and the
// placement, then stored with its byte accounting; the intent moves to "committing" and, once
// every segment holds a receipt, to "uploaded" / "committed".

#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

inline constexpr std::string_view kStorageCommitted = "committed";

// Fixed limits of a committed receipt.
inline constexpr int kMaxReceiptMerklePath = 8;
inline constexpr int64_t kMaxReceiptLeafSize = 4096;
inline constexpr int64_t kMaxReceiptLeaves = 1'048'576;

// A message naming a session must name the intent's: 1101 otherwise.
Result<void> checkSessionBinding(const v1::Intent& intent, std::string_view sessionId);

// Texts of hex values equal after dropping one "0x" from each, ignoring letter case.
bool equalHex(std::string_view a, std::string_view b);

// The spelling a computed root has: one leading "0x" dropped, ASCII letters in lower case.
std::string canonicalHex(std::string_view text);

// The whole handler; on any error the host discards the message's writes, fee included.
Result<v1::MsgBatchCommitResponse> BatchCommit(const Keeper& keeper, const chain::Context& ctx,
                                               const v1::MsgBatchCommit& msg);
// The exported twin the host calls; the same handler.
Result<v1::MsgBatchCommitResponse> BatchCommitAs(const Keeper& keeper, const chain::Context& ctx,
                                                 const v1::MsgBatchCommit& msg);

}  // namespace korvel::storage
