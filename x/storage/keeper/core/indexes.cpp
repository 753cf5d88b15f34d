/*
 * Maintains the secondary indexes and counters that let the keeper find intents, receipts,
 * challenges and repair tasks by something other than their own key. Index entries hold only keys:
 * a walk covers the entries under one first part, loads the record an entry points to and hands it
 * to a visitor, which returns true to stop. Entries can outlive or disagree with their records, so
 * the walks that load records skip missing ones, and some also compare the record with the
 * argument. Shard references and segment counts are counters instead, changed by read, modify and
 * write. The codecs at the top fix the stored byte layouts.
 */
#include "x/storage/keeper/core/indexes.h"

#include <limits>

#include "util/endian.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/core/text_fold.h"
#include "x/storage/types/limits.h"
#include "x/storage/types/record_codec.h"

namespace korvel::chain::collections {

// The slot is written in its key form with the shard number as the last part, so a change to the
// key layout also changes the values already stored.
Bytes ValueCodec<storage::ReceiptSlot>::encode(const storage::ReceiptSlot& v) {
  Bytes out;
  // Only an intent id holding 0x00 fails, and such a slot never reaches a stored key.
  (void)KeyCodec<storage::ReceiptSlot>::encode(out, v, true);
  return out;
}

Result<storage::ReceiptSlot> ValueCodec<storage::ReceiptSlot>::decode(BytesView raw) {
  return decodeKey<storage::ReceiptSlot>(raw);
}

// Total comes first, then active, four big-endian bytes each: {3, 2} becomes 00000003 00000002.
Bytes ValueCodec<storage::ShardRef>::encode(const storage::ShardRef& v) {
  Bytes out;
  putBE32(out, v.total);
  putBE32(out, v.active);
  return out;
}

Result<storage::ShardRef> ValueCodec<storage::ShardRef>::decode(BytesView raw) {
  // The exact length is checked first because the two loads take bare pointers and cannot check
  // bounds themselves.
  if (raw.size() != 8) return fail(wrapf(ErrEncoding, "shard ref of {} bytes, want 8", raw.size()));
  return storage::ShardRef{loadBE32(raw.data()), loadBE32(raw.data() + 4)};
}

Bytes ValueCodec<storage::SegmentReceiptCount>::encode(const storage::SegmentReceiptCount& v) {
  auto a = be32(v.value);
  return Bytes(a.begin(), a.end());
}

Result<storage::SegmentReceiptCount> ValueCodec<storage::SegmentReceiptCount>::decode(
    BytesView raw) {
  auto v = readBE32(raw);
  // The reader's message is kept but filed under ErrEncoding, the same kind of error a badly sized
  // shard reference gives.
  if (!v) return fail(wrap(ErrEncoding, v.error().text()));
  return storage::SegmentReceiptCount{*v};
}

}  // namespace korvel::chain::collections

namespace korvel::storage {
namespace {

Bytes one(uint8_t b) { return Bytes{b}; }

}  // namespace

// Receipts carry signed indexes and slots unsigned ones. A negative index wraps, -1 to 4294967295,
// and the cast back when the receipt key is built restores it, so the round trip loses nothing.
ReceiptSlot ReceiptSlot::of(const v1::MinerReceipt& r) {
  return ReceiptSlot{r.intent_id(), static_cast<uint32_t>(r.segment_index()),
                     static_cast<uint32_t>(r.shard_index())};
}

// A collection sees only keys under the prefix it is given here. Changing a prefix hides the
// entries already stored under the old one, and sharing a prefix would mix two collections.
Indexes::Indexes(const chain::StoreKey& store)
    : intentsByUser(store, one(kIntentsByUserPrefix), "intentsByUser"),
      intentsByFileRoot(store, one(kIntentsByFileRootPrefix), "intentsByFileRoot"),
      receiptsByIntent(store, one(kReceiptsByIntentPrefix), "receiptsByIntent"),
      challengesByEpoch(store, one(kChallengesByEpochPrefix), "challengesByEpoch"),
      challengesByMiner(store, one(kChallengesByMinerPrefix), "challengesByMiner"),
      receiptsByShard(store, one(kReceiptsByShardPrefix), "receiptsByShard"),
      receiptsByMiner(store, one(kReceiptsByMinerPrefix), "receiptsByMiner"),
      receiptsByOrdinal(store, one(kReceiptsByOrdinalPrefix), "receiptsByOrdinal"),
      receiptSequence(store, one(kReceiptSequenceKey), "receiptSequence"),
      receiptOrdinals(store, one(kReceiptOrdinalsPrefix), "receiptOrdinals"),
      receiptSegments(store, one(kReceiptSegmentsPrefix), "receiptSegments"),
      minerShardRefs(store, one(kMinerShardRefsPrefix), "minerShardRefs"),
      reservedIntents(store, one(kReservedIntentsPrefix), "reservedIntents"),
      drainingMiners(store, one(kDrainingMinersPrefix), "drainingMiners"),
      drainTasksByMiner(store, one(kDrainTasksByMinerPrefix), "drainTasksByMiner"),
      envelopesByIntent(store, one(kEnvelopesByIntentPrefix), "envelopesByIntent"),
      envelopesByShare(store, one(kEnvelopesBySharePrefix), "envelopesByShare") {}

// Shard references apply this on both read and write, so " H " and "h" meet in one counter. The
// receiptsByShard index does not: it keeps the hash as the receipt spells it.
std::string normalizeShardHash(std::string_view shardHash) {
  return lowerText(trimSpace(shardHash));
}

// --- maintenance ---

Result<void> Keeper::indexIntent(const chain::Context& ctx, const v1::Intent& intent) const {
  if (auto r = idx_.intentsByUser.set(ctx, {intent.user(), intent.intent_id()}); !r) return r;
  return idx_.intentsByFileRoot.set(ctx, {intent.file_root(), intent.intent_id()});
}

Result<void> Keeper::removeIntentIndexes(const chain::Context& ctx,
                                         const v1::Intent& intent) const {
  // The keys are rebuilt from the intent passed in, so it must carry the user and file root it was
  // indexed with; after a change to either, the old entry would not be found.
  if (auto r = idx_.intentsByUser.remove(ctx, {intent.user(), intent.intent_id()}); !r) return r;
  return idx_.intentsByFileRoot.remove(ctx, {intent.file_root(), intent.intent_id()});
}

// Files the same slot under intent, miner and shard hash. The slot is enough to rebuild the
// receipt's primary key, so no receipt data is copied into the indexes. Ordinals and segment
// counts are kept elsewhere and are not updated by this call.
Result<void> Keeper::indexReceipt(const chain::Context& ctx,
                                  const v1::MinerReceipt& receipt) const {
  const ReceiptSlot slot = ReceiptSlot::of(receipt);
  if (auto r = idx_.receiptsByIntent.set(ctx, slot); !r) return r;
  if (auto r = idx_.receiptsByMiner.set(ctx, {receipt.miner_address(), slot}); !r) return r;
  return idx_.receiptsByShard.set(ctx, {receipt.shard_hash(), slot});
}

// Adds entries for the current epoch and miner and removes none. When a challenge moves to another
// epoch, both entries exist and iterateChallengesFrom filters out the old one.
Result<void> Keeper::indexChallenge(const chain::Context& ctx,
                                    const v1::Challenge& challenge) const {
  if (auto r = idx_.challengesByEpoch.set(ctx, {challenge.epoch_id(), challenge.challenge_id()});
      !r) {
    return r;
  }
  return idx_.challengesByMiner.set(ctx, {challenge.miner_address(), challenge.challenge_id()});
}

// --- shard references ---

Result<std::optional<ShardRef>> Keeper::getMinerShardRef(const chain::Context& ctx,
                                                         std::string_view miner,
                                                         std::string_view intentId,
                                                         std::string_view shardHash) const {
  auto ref = idx_.minerShardRefs.get(
      ctx, {std::string(miner), std::string(intentId), normalizeShardHash(shardHash)});
  if (!ref) {
    // An absent reference is a normal answer and gives an empty optional. Other errors, such as a
    // key part that cannot be encoded or a value of the wrong length, are passed on so that
    // callers do not mistake them for zero counts.
    if (ref.error().is(coll::ErrNotFound)) return std::optional<ShardRef>();
    return fail(ref.error());
  }
  return std::optional<ShardRef>(*ref);
}

Result<void> Keeper::setMinerShardRef(const chain::Context& ctx, std::string_view miner,
                                      std::string_view intentId, std::string_view shardHash,
                                      const ShardRef& ref) const {
  ShardRefKey key{std::string(miner), std::string(intentId), normalizeShardHash(shardHash)};
  // A pair of zeros is deleted rather than written, which keeps absence as the single form of "no
  // references". Removing the last slot relies on this to leave no key behind.
  if (ref.total == 0 && ref.active == 0) return idx_.minerShardRefs.remove(ctx, key);
  return idx_.minerShardRefs.set(ctx, key, ref);
}

// Counts one more slot. The result is true only when this call takes active from 0 to 1: {1, 0}
// with counts set becomes {2, 1} and gives true, and the next such call gives {3, 2} and false.
Result<bool> Keeper::addShardRef(const chain::Context& ctx, std::string_view miner,
                                 std::string_view intentId, std::string_view shardHash,
                                 bool counts) const {
  auto found = getMinerShardRef(ctx, miner, intentId, shardHash);
  if (!found) return fail(found.error());
  ShardRef ref = found->value_or(ShardRef{});
  // Checked before the addition, since total would otherwise wrap to 0 and the reference could be
  // deleted. Nothing has been written when this fails.
  if (ref.total == std::numeric_limits<uint32_t>::max()) {
    return failf("shard ref overflow for {}/{}", miner, shardHash);
  }
  const uint32_t oldActive = ref.active;
  ref.total += 1;
  // The sum is made in 64 bits so that it cannot wrap before it is capped at total.
  ref.active = std::min<uint64_t>(ref.total, uint64_t{ref.active} + (counts ? 1 : 0));
  if (auto r = setMinerShardRef(ctx, miner, intentId, shardHash, ref); !r) return fail(r.error());
  return counts && oldActive == 0;
}

// Counts one slot less, and one activation less if asked. The result is true only when a requested
// deactivation takes active from 1 to 0: {3, 1} becomes {2, 0} and gives true, while {3, 2}
// becomes {2, 1} and gives false.
Result<bool> Keeper::removeShardRef(const chain::Context& ctx, std::string_view miner,
                                    std::string_view intentId, std::string_view shardHash,
                                    bool deactivate) const {
  auto found = getMinerShardRef(ctx, miner, intentId, shardHash);
  if (!found) return fail(found.error());
  if (!*found) return false;
  ShardRef ref = **found;
  const uint32_t oldActive = ref.active;
  // Both decrements are guarded because the counts are unsigned and 0 - 1 would wrap to the
  // largest value.
  if (ref.total > 0) ref.total -= 1;
  if (deactivate && ref.active > 0) ref.active -= 1;
  // Total may have dropped below active when no deactivation was asked for: {2, 2} becomes total
  // 1, so active is lowered to 1 as well.
  ref.active = std::min(ref.active, ref.total);
  if (auto r = setMinerShardRef(ctx, miner, intentId, shardHash, ref); !r) return fail(r.error());
  return deactivate && oldActive == 1;
}

// Switches one activation on or off without changing total. The result is the change in whether
// the reference is active at all: 1 when active leaves 0, -1 when it returns to 0, and 0
// otherwise. From {3, 2}, switching off twice gives 0 and then -1.
Result<int> Keeper::setShardRefActive(const chain::Context& ctx, std::string_view miner,
                                      std::string_view intentId, std::string_view shardHash,
                                      bool on) const {
  auto found = getMinerShardRef(ctx, miner, intentId, shardHash);
  if (!found) return fail(found.error());
  if (!*found) return 0;
  ShardRef ref = **found;
  int change = 0;
  if (on) {
    change = ref.active == 0 ? 1 : 0;
    // With all slots active the cap leaves the count as it was: {3, 3} stays {3, 3} and the result
    // is 0.
    ref.active = std::min<uint64_t>(ref.total, uint64_t{ref.active} + 1);
  } else {
    // Returning here avoids both an unsigned wrap and a needless write.
    if (ref.active == 0) return 0;
    change = ref.active == 1 ? -1 : 0;
    ref.active -= 1;
  }
  if (auto r = setMinerShardRef(ctx, miner, intentId, shardHash, ref); !r) return fail(r.error());
  return change;
}

// --- segment counts ---

bool Keeper::segmentHasReceipt(const chain::Context& ctx, std::string_view intentId,
                               uint32_t segment) const {
  auto n = idx_.receiptSegments.get(ctx, {std::string(intentId), segment});
  // A read error counts as no receipt, because a bool cannot carry it. The two update methods
  // below report the same error instead.
  return n && n->value > 0;
}

// Returns true for the first receipt of the segment, when the count was absent or 0, so that a
// caller can tell a newly covered segment from one that already had receipts.
Result<bool> Keeper::addReceiptSegment(const chain::Context& ctx, std::string_view intentId,
                                       uint32_t segment) const {
  SegmentKey key{std::string(intentId), segment};
  uint32_t count = 0;
  if (auto n = idx_.receiptSegments.get(ctx, key)) {
    // A missing key leaves count at 0. A value that does not decode stops the update instead of
    // being overwritten with 1.
    count = n->value;
  } else if (!n.error().is(coll::ErrNotFound)) {
    return fail(n.error());
  }
  // A segment holds at most 64 shard slots; the cap only keeps the counter from wrapping.
  const uint32_t next = count == std::numeric_limits<uint32_t>::max() ? count : count + 1;
  if (auto r = idx_.receiptSegments.set(ctx, key, {next}); !r) return fail(r.error());
  return count == 0;
}

Result<void> Keeper::removeReceiptSegment(const chain::Context& ctx, std::string_view intentId,
                                          uint32_t segment) const {
  SegmentKey key{std::string(intentId), segment};
  auto n = idx_.receiptSegments.get(ctx, key);
  if (!n) {
    // Removing from a segment with no count succeeds and writes nothing, so a repeated removal
    // does no harm.
    if (n.error().is(coll::ErrNotFound)) return {};
    return fail(n.error());
  }
  // A count of 2 is stored as 1; a count of 1 deletes the key, so an empty segment leaves no zero
  // entry.
  if (n->value > 1) return idx_.receiptSegments.set(ctx, key, {n->value - 1});
  return idx_.receiptSegments.remove(ctx, key);
}

// Gives nothing both for a missing receipt and for one that does not decode. The miner and shard
// walks therefore pass over damaged records, while IterateIntentReceipts reads the store itself in
// order to report them.
std::optional<v1::MinerReceipt> Keeper::getReceiptFromKey(const chain::Context& ctx,
                                                          const ReceiptSlot& slot) const {
  auto raw = store(ctx).get(receiptKey(slot.intentId, static_cast<int32_t>(slot.segment),
                                       static_cast<int32_t>(slot.shard)));
  if (!raw) return std::nullopt;
  v1::MinerReceipt receipt;
  if (!decodeRecord(*raw, receipt)) return std::nullopt;
  return receipt;
}

// --- walks ---

Result<void> Keeper::IterateUserIntents(const chain::Context& ctx, std::string_view user,
                                        const Visit<v1::Intent>& fn) const {
  auto range = idx_.intentsByUser.prefixRange(std::string(user));
  if (!range) return fail(range.error());
  return idx_.intentsByUser.walk(ctx, *range, [&](const UserIntentKey& k) {
    auto intent = GetIntent(ctx, k.second);
    // Returning false continues the walk, so an entry without a loadable intent is passed over.
    // The visitor's own result decides whether a loaded one ends it.
    return intent ? fn(*intent) : false;
  });
}

// Collects ids from the index alone, in key order. No intent is loaded, so an id is listed even if
// its record is gone.
Result<std::vector<std::string>> Keeper::IntentsByFileRoot(const chain::Context& ctx,
                                                           std::string_view fileRoot) const {
  std::vector<std::string> ids;
  auto range = idx_.intentsByFileRoot.prefixRange(std::string(fileRoot));
  if (!range) return fail(range.error());
  auto r = idx_.intentsByFileRoot.walk(ctx, *range, [&](const RootIntentKey& k) {
    ids.push_back(k.second);
    return false;
  });
  if (!r) return fail(r.error());
  return ids;
}

Result<void> Keeper::IterateIntentReceipts(const chain::Context& ctx, std::string_view intentId,
                                           const Visit<v1::MinerReceipt>& fn) const {
  // The slot is a struct key rather than a pair, so the range is built by encoding just its
  // leading part. Segment and shard are big-endian and sort by number: shard 2 comes before shard
  // 300, and both before segment 1.
  auto range = rangeOf(std::string(intentId));
  if (!range) return fail(range.error());
  return idx_.receiptsByIntent.walk(ctx, *range, [&](const ReceiptSlot& slot) -> Result<bool> {
    auto raw = store(ctx).get(receiptKey(slot.intentId, static_cast<int32_t>(slot.segment),
                                         static_cast<int32_t>(slot.shard)));
    if (!raw) return false;
    v1::MinerReceipt receipt;
    // A receipt that is present but does not decode ends the walk with an error, so a caller that
    // gets success has not silently missed damaged data.
    if (auto d = decodeRecord(*raw, receipt); !d) return fail(d.error());
    return fn(receipt);
  });
}

// Shared by the epoch and miner walks, whose keys have the same shape. The byEpoch flag must match
// the set passed in, since it picks the field that is compared with arg.
Result<void> Keeper::iterateChallengesFrom(
    const chain::Context& ctx, const coll::KeySet<std::pair<std::string, std::string>>& set,
    std::string_view arg, bool byEpoch, const Visit<v1::Challenge>& fn) const {
  auto range = set.prefixRange(std::string(arg));
  if (!range) return fail(range.error());
  return set.walk(ctx, *range, [&](const std::pair<std::string, std::string>& k) {
    auto challenge = GetChallenge(ctx, k.second);
    if (!challenge) return false;
    // A challenge re-stored elsewhere leaves its old entry behind until pruning.
    if ((byEpoch ? challenge->epoch_id() : challenge->miner_address()) != arg) return false;
    return fn(*challenge);
  });
}

Result<void> Keeper::IterateChallengesByEpoch(const chain::Context& ctx, std::string_view epochId,
                                              const Visit<v1::Challenge>& fn) const {
  return iterateChallengesFrom(ctx, idx_.challengesByEpoch, epochId, true, fn);
}

Result<void> Keeper::IterateChallengesByMiner(const chain::Context& ctx, std::string_view miner,
                                              const Visit<v1::Challenge>& fn) const {
  return iterateChallengesFrom(ctx, idx_.challengesByMiner, miner, false, fn);
}

Result<void> Keeper::iterateSlotReceipts(
    const chain::Context& ctx, const coll::KeySet<std::pair<std::string, ReceiptSlot>>& set,
    std::string_view arg, bool byShard, const Visit<v1::MinerReceipt>& fn) const {
  auto range = set.prefixRange(std::string(arg));
  if (!range) return fail(range.error());
  return set.walk(ctx, *range, [&](const std::pair<std::string, ReceiptSlot>& k) {
    auto receipt = getReceiptFromKey(ctx, k.second);
    if (!receipt) return false;
    // The slot may now hold a receipt of another miner or shard hash, so the loaded record
    // decides. The comparison is exact: a hash in another letter case does not match.
    if ((byShard ? receipt->shard_hash() : receipt->miner_address()) != arg) return false;
    return fn(*receipt);
  });
}

Result<void> Keeper::IterateShardReceipts(const chain::Context& ctx, std::string_view shardHash,
                                          const Visit<v1::MinerReceipt>& fn) const {
  return iterateSlotReceipts(ctx, idx_.receiptsByShard, shardHash, true, fn);
}

Result<void> Keeper::IterateMinerReceipts(const chain::Context& ctx, std::string_view miner,
                                          const Visit<v1::MinerReceipt>& fn) const {
  return iterateSlotReceipts(ctx, idx_.receiptsByMiner, miner, false, fn);
}

// The task's own fields are not compared with the miner here; an entry in the index is enough for
// its task to be visited.
Result<void> Keeper::iterateDrainTasks(const chain::Context& ctx, std::string_view miner,
                                       const Visit<v1::RepairTask>& fn) const {
  auto range = idx_.drainTasksByMiner.prefixRange(std::string(miner));
  if (!range) return fail(range.error());
  return idx_.drainTasksByMiner.walk(ctx, *range, [&](const DrainTaskKey& k) {
    auto task = GetRepairTask(ctx, k.second);
    return task ? fn(*task) : false;
  });
}

}  // namespace korvel::storage
