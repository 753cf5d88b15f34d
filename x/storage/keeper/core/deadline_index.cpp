/*
 * Keeps challenge deadlines in a time-ordered index and reads due entries from that index and the
 * repair one. Both readers go through dueEntries, which walks a key prefix from the earliest
 * deadline and stops at the first later one or at the block's limit. Reading removes nothing, so a
 * caller that does not drop the entries it handled meets them again.
 */
#include "x/storage/keeper/core/deadline_index.h"

#include "chain/store.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/deal_records.h"

namespace korvel::storage {

namespace {

std::vector<deadlineIndexEntry> dueEntries(const Keeper& keeper, const chain::Context& ctx,
                                           uint8_t prefix, int64_t now) {
  std::vector<deadlineIndexEntry> out;
  const Bytes start{prefix};
  auto it = chain::prefixIterator(keeper.store(ctx), start);
  // The limit counts entries taken, not keys visited: a key that does not parse is skipped without
  // using up a place.
  for (; it->valid() && out.size() < kDeadlineEntriesPerBlock; it->next()) {
    auto entry = parseTimeIndexKey(prefix, it->key());
    if (!entry) continue;
    // Keys sort by deadline, so nothing after this one can be due. A deadline equal to now is due
    // already.
    if (entry->dueUnix > now) break;
    out.push_back({Bytes(it->key().begin(), it->key().end()), std::move(entry->id)});
  }
  return out;
}

}  // namespace

void indexChallengeDeadline(const Keeper& keeper, const chain::Context& ctx,
                            const v1::Challenge& challenge) {
  // Leaves before either branch, so a record without a usable deadline or id neither adds nor
  // removes an entry.
  if (challenge.deadline_unix() <= 0 || challenge.challenge_id().empty()) return;
  Bytes key = challengeDeadlineKey(challenge.deadline_unix(), challenge.challenge_id());
  if (challenge.expired()) {
    // The key is rebuilt from the deadline the record holds now, so only the entry under that
    // deadline is removed.
    keeper.store(ctx).remove(key);
  } else {
    keeper.store(ctx).set(key, toBytes(challenge.challenge_id()));
  }
}

std::vector<deadlineIndexEntry> dueChallengeEntries(const Keeper& keeper,
                                                    const chain::Context& ctx, int64_t now) {
  return dueEntries(keeper, ctx, kChallengeDeadlinePrefix, now);
}

std::vector<std::string> dueRepairTaskEntries(const Keeper& keeper, const chain::Context& ctx,
                                              int64_t now) {
  std::vector<std::string> ids;
  for (auto& e : dueRepairTaskIndexEntries(keeper, ctx, now)) ids.push_back(e.id);
  return ids;
}

std::vector<deadlineIndexEntry> dueRepairTaskIndexEntries(const Keeper& keeper,
                                                          const chain::Context& ctx, int64_t now) {
  return dueEntries(keeper, ctx, kRepairDeadlinePrefix, now);
}

bool zeroRewardManualRepair(const v1::RepairTask& task) {
  if (task.reason() != kRepairUnavailableMiner && task.reason() != kRepairMissingShard) {
    return false;
  }
  // An absent reward counts as nothing, just as a written zero does.
  return amountOf(task.reward()).isZeroOrAbsent();
}

}  // namespace korvel::storage
