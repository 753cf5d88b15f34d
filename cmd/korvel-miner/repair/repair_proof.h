#pragma once
// The completion of a repair task: the leaf the chain drew at claim time, its bytes and its
// Merkle path up to the task's shard hash, checked here with the chain's own rule before the
// message is ever sent.

#include <cstdint>

#include "korvel/storage/v1/storage.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::miner {

inline constexpr int64_t kRepairMinLeafSize = 1024;
inline constexpr int64_t kRepairMaxLeafSize = 1'048'576;
inline constexpr int64_t kRepairMaxLeaves = 1'048'576;
inline constexpr size_t kRepairMaxPathEntries = 20;

// The MsgCompleteRepair for task (as re-read after the claim) over the shard's bytes, signed
// by signerBech32.
Result<::korvel::storage::v1::MsgCompleteRepair> msgCompleteRepair(
    const ::korvel::storage::v1::RepairTask& task, BytesView data, const std::string& signerBech32);

}  // namespace korvel::miner
