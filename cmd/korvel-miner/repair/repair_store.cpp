/*
 * Decides from what already sits at the shard's path whether to write, keep or refuse.
 * storeRepairShard reads that file first, and putReserved runs when it is missing or damaged, so
 * an identical copy costs no disk reservation.
 */
#include "cmd/korvel-miner/repair/repair_store.h"

#include <algorithm>

#include "cmd/korvel-miner/intake/upload_intake.h"
#include "util/files.h"
#include "util/os_error.h"
#include "util/quote.h"

namespace korvel::miner {

namespace {

Result<void> putReserved(const ShardStore& store, DiskGuard* guard, BytesView data,
                         const storage::v1::RepairTask& task) {
  // The reservation is a local, so it stays held until putShard has returned.
  DiskReservation reservation = tryReserve(guard, data.size());
  if (!reservation.accepted()) return fail(std::string(kDiskFullText));
  return store.putShard(task.intent_id(), task.shard_hash(), data);
}

}  // namespace

Result<void> storeRepairShard(const ShardStore& store, DiskGuard* guard, BytesView data,
                              const storage::v1::RepairTask& task) {
  const std::string path = store.shardPath(task.intent_id(), task.shard_hash());
  if (path.empty()) {
    return failf("refusing to store shard {} for intent {}", quote(task.shard_hash()),
                 quote(task.intent_id()));
  }
  auto existing = readFile(path);
  if (!existing) {
    // A missing file is the normal case. Other read errors stop here, because what is on disk is
    // then unknown.
    if (isNotExist(existing.error())) return putReserved(store, guard, data, task);
    return fail(wrapf(existing.error(), "read existing shard {} for intent {}", task.shard_hash(),
                      task.intent_id()));
  }
  if (std::ranges::equal(*existing, data)) return {};
  // The length is compared first, so a truncated file is found without hashing it.
  const bool damaged = static_cast<int64_t>(existing->size()) != task.shard_size() ||
                       !resolveShardHash(task.shard_hash(), *existing);
  if (damaged) return putReserved(store, guard, data, task);
  // The file on disk has the task's length and hash here, so it is kept and the differing new
  // bytes are turned away.
  return failf("refusing to overwrite different shard {} for intent {}", task.shard_hash(),
               task.intent_id());
}

}  // namespace korvel::miner
