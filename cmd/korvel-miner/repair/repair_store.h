#pragma once
// Puts a repaired shard into the local store. A good copy already there is kept; a damaged one
// (wrong length, or bytes that do not hash to the task's shard hash) is replaced through the
// store's durable write, since a miner holding a damaged copy could otherwise never complete
// the repair it claimed. New bytes pass through the disk guard's reservation, as uploads do.

#include "cmd/korvel-miner/store/disk_guard.h"
#include "cmd/korvel-miner/store/shard_store.h"
#include "korvel/storage/v1/storage.pb.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::miner {

// guard may be null (no reserve to keep).
Result<void> storeRepairShard(const ShardStore& store, DiskGuard* guard, BytesView data,
                              const storage::v1::RepairTask& task);

}  // namespace korvel::miner
