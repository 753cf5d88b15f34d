/*
 * Applies shard receipts to the store and keeps index entries, shard references, per-miner byte
 * counters and two network totals in step with them. Adding, replacing or deleting a receipt first
 * changes the shard reference, and that result decides whether stored bytes move along with used
 * bytes. Counter changes go through adjustMinerBytes at once, or gather in a ReceiptBatch that
 * applyReceiptBatch must write after the last receipt. Reward standing depends on the intent's
 * state, its expiry and whether the miner is the intent's own user. Counter arithmetic saturates
 * instead of wrapping.
 */
#include "x/storage/keeper/core/receipts.h"

#include <limits>
#include <map>
#include <set>

#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/core/text_fold.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/formulas.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {
namespace {

constexpr uint64_t kReceiptCounterMax = std::numeric_limits<uint64_t>::max();

// Comparing with the room left above b avoids the wrapping addition itself.
uint64_t satAdd(uint64_t a, uint64_t b) { return a > kReceiptCounterMax - b ? kReceiptCounterMax : a + b; }
uint64_t floorSub(uint64_t a, uint64_t b) { return b >= a ? 0 : a - b; }

// counter + delta, stopping at 0 and at the top.
uint64_t applyCounterDelta(uint64_t counter, int64_t delta) {
  if (delta >= 0) return satAdd(counter, static_cast<uint64_t>(delta));
  // -(delta + 1) + 1 is the magnitude without overflowing at the int64 minimum.
  return floorSub(counter, static_cast<uint64_t>(-(delta + 1)) + 1);
}

int64_t satAddSigned(int64_t a, int64_t b) {
  int64_t out = 0;
  // Two numbers overflow only when they share a sign, so the sign of b tells which end was passed.
  if (__builtin_add_overflow(a, b, &out)) {
    return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return out;
}

// The int64 minimum has no positive counterpart, so it becomes the maximum, one short of its true
// magnitude.
int64_t negate(int64_t v) {
  return v == std::numeric_limits<int64_t>::min() ? std::numeric_limits<int64_t>::max() : -v;
}

// Zero and negative amounts weigh nothing, and an amount too large for uint64 becomes the maximum.
uint64_t toWeight(const math::Int& v) {
  if (!v.isPositive()) return 0;
  return v.toUint64().value_or(kReceiptCounterMax);
}

// Signature and commit time are left out, so a resubmission differing only there is a no-op. The
// hash is compared exactly: the same shard spelled in another case takes the replacement path.
bool sameReceipt(const v1::MinerReceipt& a, const v1::MinerReceipt& b) {
  return a.shard_hash() == b.shard_hash() && a.miner_address() == b.miner_address() &&
         a.shard_size() == b.shard_size() && a.shard_cid() == b.shard_cid();
}

// Conditions (2) to (4) of the reward rule on a record or a header.
bool intentLive(const v1::Intent& intent, int64_t now) {
  // An expiry of zero or less means none. An intent expiring exactly at now is already dead, since
  // the comparison is strict.
  return intent.status() == kIntentFinalized && intent.storage_status() == kStorageActive &&
         (intent.expires_at_unix() <= 0 || intent.expires_at_unix() > now);
}

}  // namespace

// One failure in a row is enough to drop a miner from this total, while auditCandidateWeight
// ignores the failure count.
uint64_t networkMinerWeight(const v1::Miner& miner, const v1::Params& params) {
  if (miner.status() != kMinerActive || miner.consecutive_failures() != 0) return 0;
  return toWeight(RewardWeightBytes(miner, params).weight);
}

uint64_t auditCandidateWeight(const v1::Miner& miner, const v1::Params& params) {
  if ((miner.status() != kMinerActive && miner.status() != kMinerDegraded) ||
      miner.stored_bytes() == 0) {
    return 0;
  }
  // The floor of 1 keeps a miner that stores something in the audit total even when its reward
  // weight comes to 0.
  return std::max<uint64_t>(1, toWeight(RewardWeightBytes(miner, params).weight));
}

// --- reward standing ---

RewardStanding Keeper::intentForRewards(const chain::Context& ctx,
                                        std::string_view intentId) const {
  RewardStanding s;
  auto header = GetIntentHeader(ctx, intentId);
  if (!header) return s;
  s.found = true;
  // Computed before the header is moved into the result. A missing intent returns earlier with the
  // defaults.
  s.counts = intentLive(*header, ctx.blockTimeUnix());
  s.header = std::move(*header);
  return s;
}

bool Keeper::receiptCountsForRewards(const chain::Context& ctx,
                                     const v1::MinerReceipt& receipt) const {
  RewardStanding s = intentForRewards(ctx, receipt.intent_id());
  if (!s.counts) return false;
  return receiptCountsForRewardsFromIntent(ctx, s.header, receipt);
}

bool Keeper::receiptCountsForRewardsFromIntent(const chain::Context& ctx, const v1::Intent& intent,
                                               const v1::MinerReceipt& receipt) const {
  // Owners earn nothing for storing their own data. Folding case stops a different spelling of the
  // owner's address from passing as another miner.
  return intentLive(intent, ctx.blockTimeUnix()) &&
         !equalFold(receipt.miner_address(), intent.user());
}

// --- receipts ---

Result<void> Keeper::AppendReceipt(const chain::Context& ctx,
                                   const v1::MinerReceipt& receipt) const {
  // Without an intent the stored header decides the reward standing, and without a batch the
  // counters are written at once.
  return appendReceipt(ctx, receipt, nullptr, nullptr);
}

Result<void> Keeper::appendReceipt(const chain::Context& ctx, const v1::MinerReceipt& receipt,
                                   const v1::Intent* intent, ReceiptBatch* batch) const {
  // Encoding comes first, so a receipt that cannot be encoded fails with the store unchanged.
  auto encoded = encodeStored(receipt);
  if (!encoded) return fail(encoded.error());
  const ReceiptSlot slot = ReceiptSlot::of(receipt);
  // Refuse a slot the index keys cannot hold before anything is written.
  if (auto k = coll::encodeKey(slot); !k) return fail(k.error());

  // A caller that passes its intent has the rule judged on that copy, not on the stored header.
  const bool counts = intent != nullptr ? receiptCountsForRewardsFromIntent(ctx, *intent, receipt)
                                        : receiptCountsForRewards(ctx, receipt);
  const Bytes key = receiptKey(receipt.intent_id(), receipt.segment_index(), receipt.shard_index());
  const int64_t size = receipt.shard_size();

  auto stored = store(ctx).get(key);
  bool newSlot = false;
  // A slot gets its ordinal and segment count when first filled. A replacement skips this branch,
  // so it keeps the old ordinal and is not counted twice.
  if (!stored) {
    newSlot = true;
    auto ordinal = idx_.receiptSequence.next(ctx);
    if (!ordinal) return fail(ordinal.error());
    if (auto r = idx_.receiptsByOrdinal.set(ctx, *ordinal, slot); !r) return r;
    if (auto r = idx_.receiptOrdinals.set(ctx, slot, *ordinal); !r) return r;
    if (auto r = addReceiptSegment(ctx, slot.intentId, slot.segment); !r) return fail(r.error());
  } else {
    v1::MinerReceipt previous;
    if (decodeRecord(*stored, previous)) {
      // Nothing has been written at this point, so a repeated receipt leaves the counters and
      // indexes as they were.
      if (sameReceipt(previous, receipt)) return {};
      // A replacement: the previous holder gives the slot up at once.
      auto ended = removeShardRef(ctx, previous.miner_address(), previous.intent_id(),
                                  previous.shard_hash(), true);
      if (!ended) return fail(ended.error());
      // Stored bytes fall only if the removed reference was what made the shard count. If the
      // miner holds the same shard in another slot, just used bytes fall.
      const int64_t prevStored = *ended ? negate(previous.shard_size()) : 0;
      // Index entries are removed only where their key changes. The by-intent entry is keyed by
      // the slot alone and stays valid.
      if (previous.miner_address() != receipt.miner_address()) {
        if (auto r = idx_.receiptsByMiner.remove(ctx, {previous.miner_address(), slot}); !r) {
          return r;
        }
      }
      if (previous.shard_hash() != receipt.shard_hash()) {
        if (auto r = idx_.receiptsByShard.remove(ctx, {previous.shard_hash(), slot}); !r) return r;
      }
      // The previous holder's loss is written at once even during a batch, because ReceiptBatch is
      // used for the new receipt's gains and releases.
      if (auto r = adjustMinerBytes(ctx, previous.miner_address(), negate(previous.shard_size()),
                                    prevStored);
          !r) {
        return r;
      }
    }
    // An undecodable record is overwritten with nothing to undo.
  }

  // A reservation is released once per slot, by its first receipt. Releasing again on a
  // replacement would eat into bytes the new miner has reserved for other slots.
  if (newSlot) {
    auto reserved = idx_.reservedIntents.has(ctx, receipt.intent_id());
    if (!reserved) return fail(reserved.error());
    if (*reserved) {
      if (batch != nullptr) {
        if (size != 0) {
          // A miner's first entry starts at 0, so three receipts of 100 bytes leave -300 here.
          auto& r = batch->reserved[receipt.miner_address()];
          r = satAddSigned(r, negate(size));
        }
      } else if (auto r = releaseMinerReservation(ctx, receipt.miner_address(), size); !r) {
        return r;
      }
    }
  }

  store(ctx).set(key, *encoded);
  // Recorded even for a receipt of size 0, so that applyReceiptBatch still clears the miner's
  // delivery failures.
  if (batch != nullptr) batch->delivered.insert(receipt.miner_address());
  if (auto r = indexReceipt(ctx, receipt); !r) return r;
  // This must follow the removal of the previous reference. If a miner's sole counting slot for a
  // shard is replaced by the same shard at 150 bytes instead of 100, stored bytes go down 100 and
  // then up 150.
  auto became =
      addShardRef(ctx, receipt.miner_address(), receipt.intent_id(), receipt.shard_hash(), counts);
  if (!became) return fail(became.error());
  const int64_t storedDelta = *became ? size : 0;
  // ReceiptBatch has no stored deltas, so a stored gain is written now. The used delta goes with
  // it and must not enter the batch too, or it would count twice.
  if (batch == nullptr || storedDelta != 0) {
    return adjustMinerBytes(ctx, receipt.miner_address(), size, storedDelta);
  }
  if (size != 0) {
    auto& u = batch->used[receipt.miner_address()];
    u = satAddSigned(u, size);
  }
  return {};
}

// Call this once, after the last appendReceipt of the batch. The batch is not emptied, so a second
// call would add the same deltas again.
Result<void> Keeper::applyReceiptBatch(const chain::Context& ctx, const ReceiptBatch* batch) const {
  if (batch == nullptr) return {};
  // A miner may appear in any of the three collections. The ordered set joins them, giving one
  // write per miner in address order.
  std::set<std::string> miners(batch->delivered.begin(), batch->delivered.end());
  for (const auto& [m, _] : batch->used) miners.insert(m);
  for (const auto& [m, _] : batch->reserved) miners.insert(m);
  for (const std::string& address : miners) {
    auto u = batch->used.find(address);
    auto r = batch->reserved.find(address);
    const int64_t du = u == batch->used.end() ? 0 : u->second;
    const int64_t dr = r == batch->reserved.end() ? 0 : r->second;
    const bool delivered = batch->delivered.contains(address);
    if (du == 0 && dr == 0 && !delivered) continue;
    auto miner = GetMiner(ctx, address);
    // A miner without a record is skipped, and the others are still applied.
    if (!miner) continue;
    miner->set_used_bytes(applyCounterDelta(miner->used_bytes(), du));
    // A release larger than what is reserved stops at 0: 200 reserved with a delta of -300 gives
    // 0.
    miner->set_reserved_bytes(applyCounterDelta(miner->reserved_bytes(), dr));
    if (delivered) {
      miner->set_delivery_failures(0);
      miner->set_last_delivery_failure_at_unix(0);
      miner->set_delivery_suspend_until_unix(0);
    }
    if (auto w = SetMiner(ctx, *miner); !w) return w;
  }
  return {};
}

std::optional<v1::MinerReceipt> Keeper::GetReceipt(const chain::Context& ctx,
                                                   std::string_view intentId, int32_t segmentIndex,
                                                   int32_t shardIndex) const {
  auto raw = store(ctx).get(receiptKey(intentId, segmentIndex, shardIndex));
  // A missing record and an undecodable one look the same to the caller.
  if (!raw) return std::nullopt;
  v1::MinerReceipt receipt;
  if (!decodeRecord(*raw, receipt)) return std::nullopt;
  return receipt;
}

// Presence is tested by slot, but the hash, miner and size used for the undo come from the
// argument, so it must match the stored record. An empty slot yields false without an error.
Result<bool> Keeper::DeleteReceipt(const chain::Context& ctx,
                                   const v1::MinerReceipt& receipt) const {
  const Bytes key = receiptKey(receipt.intent_id(), receipt.segment_index(), receipt.shard_index());
  if (!store(ctx).has(key)) return false;
  const ReceiptSlot slot = ReceiptSlot::of(receipt);
  auto ended =
      removeShardRef(ctx, receipt.miner_address(), receipt.intent_id(), receipt.shard_hash(), true);
  if (!ended) return fail(ended.error());
  store(ctx).remove(key);
  if (auto r = idx_.receiptsByIntent.remove(ctx, slot); !r) return fail(r.error());
  if (auto r = idx_.receiptsByShard.remove(ctx, {receipt.shard_hash(), slot}); !r) {
    return fail(r.error());
  }
  if (auto r = idx_.receiptsByMiner.remove(ctx, {receipt.miner_address(), slot}); !r) {
    return fail(r.error());
  }
  auto ordinal = idx_.receiptOrdinals.get(ctx, slot);
  // A missing ordinal is accepted: a receipt written over undecodable bytes never got one.
  if (ordinal) {
    if (auto r = idx_.receiptsByOrdinal.remove(ctx, *ordinal); !r) return fail(r.error());
    if (auto r = idx_.receiptOrdinals.remove(ctx, slot); !r) return fail(r.error());
  } else if (!ordinal.error().is(coll::ErrNotFound)) {
    return fail(ordinal.error());
  }
  if (auto r = removeReceiptSegment(ctx, slot.intentId, slot.segment); !r) return fail(r.error());
  const int64_t size = receipt.shard_size();
  // Used bytes fall by the full size, stored bytes only when the shard stopped counting for this
  // miner.
  if (auto r =
          adjustMinerBytes(ctx, receipt.miner_address(), negate(size), *ended ? negate(size) : 0);
      !r) {
    return fail(r.error());
  }
  return true;
}

void Keeper::IterateReceipts(const chain::Context& ctx, const Visit<v1::MinerReceipt>& fn) const {
  const uint8_t p[] = {kReceiptPrefix};
  for (auto it = chain::prefixIterator(store(ctx), p); it->valid(); it->next()) {
    v1::MinerReceipt receipt;
    // Undecodable records are passed over. The visitor returns true to stop the walk.
    if (!decodeRecord(it->value(), receipt)) continue;
    if (fn(receipt)) return;
  }
}

Result<void> Keeper::clearDeliveryHealth(const chain::Context& ctx, std::string_view miner) const {
  auto m = GetMiner(ctx, miner);
  // An unknown miner counts as success, so callers need not check for it first.
  if (!m) return {};
  m->set_delivery_failures(0);
  m->set_last_delivery_failure_at_unix(0);
  m->set_delivery_suspend_until_unix(0);
  return SetMiner(ctx, *m);
}

// --- miner byte counters ---

Result<void> Keeper::adjustMinerBytes(const chain::Context& ctx, std::string_view address,
                                      int64_t usedDelta, int64_t storedDelta) const {
  // With nothing to change, the miner is neither read nor rewritten.
  if (address.empty() || (usedDelta == 0 && storedDelta == 0)) return {};
  auto miner = GetMiner(ctx, address);
  if (!miner) return {};
  miner->set_used_bytes(applyCounterDelta(miner->used_bytes(), usedDelta));
  miner->set_stored_bytes(applyCounterDelta(miner->stored_bytes(), storedDelta));
  // A draining miner that gains stored bytes has that much more to move, so a target of 1000
  // becomes 1120 after a gain of 120. Losses leave the target alone.
  if (storedDelta > 0 && miner->drain().active()) {
    auto* drain = miner->mutable_drain();
    drain->set_target_bytes(satAdd(drain->target_bytes(), static_cast<uint64_t>(storedDelta)));
  }
  // The penalty is dropped only when both counters are 0, so this check must come after both
  // updates.
  if (miner->used_bytes() == 0 && miner->stored_bytes() == 0) {
    miner->set_capacity_penalty_bytes(0);
  }
  // Recovery needs a call that takes stored bytes away and leaves none. A miner slashed before
  // must also meet the serving floor, otherwise it stays degraded.
  if (storedDelta < 0 && miner->stored_bytes() == 0 && miner->status() == kMinerDegraded) {
    auto params = GetParams(ctx);
    if (!params) return fail(params.error());
    if (miner->last_slash_at_unix() == 0 || MinerMeetsServingFloor(*miner, *params)) {
      miner->set_status(std::string(kMinerActive));
      // Without this reset the miner would be active again yet still weigh 0 in
      // networkMinerWeight.
      miner->set_consecutive_failures(0);
    }
  }
  return SetMiner(ctx, *miner);
}

// Switches an intent's shard references on or off and moves stored bytes to match. Used bytes
// stay, because the receipts themselves remain.
Result<void> Keeper::adjustIntentStoredBytes(const chain::Context& ctx, std::string_view intentId,
                                             bool on) const {
  auto intent = GetIntent(ctx, intentId);
  std::vector<v1::MinerReceipt> receipts;
  // Receipts are collected first, so the walk is over before any reference is written.
  if (auto r = IterateIntentReceipts(ctx, intentId,
                                     [&](const v1::MinerReceipt& rc) {
                                       receipts.push_back(rc);
                                       return false;
                                     });
      !r) {
    return r;
  }
  std::map<std::string, int64_t> sums;
  for (const auto& rc : receipts) {
    // Owner receipts are skipped only when switching on. Switching off visits them too, which
    // changes nothing if they were inactive.
    if (on && intent && equalFold(rc.miner_address(), intent->user())) continue;
    auto change = setShardRefActive(ctx, rc.miner_address(), intentId, rc.shard_hash(), on);
    if (!change) return fail(change.error());
    // No change means the reference was already in the wanted state, as with a second slot of the
    // same shard or a repeated call. This is what counts each shard once.
    if (*change == 0) continue;
    int64_t& sum = sums[rc.miner_address()];
    sum = satAddSigned(sum, *change > 0 ? rc.shard_size() : negate(rc.shard_size()));
  }
  // Summing first gives each miner a single counter write, in address order.
  for (const auto& [miner, sum] : sums) {
    if (auto r = adjustMinerBytes(ctx, miner, 0, sum); !r) return r;
  }
  return {};
}

// --- network totals ---

std::optional<uint64_t> Keeper::aggregate(const chain::Context& ctx, uint8_t key) const {
  auto raw = store(ctx).get(singletonKey(key));
  // A value that is not exactly 8 bytes long is treated as absent.
  if (!raw || raw->size() != 8) return std::nullopt;
  return loadBE64(raw->data());
}

void Keeper::setAggregate(const chain::Context& ctx, uint8_t key, uint64_t value) const {
  store(ctx).set(singletonKey(key), be64(value));
}

void Keeper::adjustAggregate(const chain::Context& ctx, uint8_t key, uint64_t previous,
                             uint64_t next) const {
  auto value = aggregate(ctx, key);
  // An absent total stays absent, since starting it from one miner's change would give a partial
  // sum. RebuildMinerAggregates creates it.
  if (!value) return;
  // The old weight leaves before the new one enters: a total of 500 with a miner going from 200 to
  // 250 gives 550.
  setAggregate(ctx, key, satAdd(floorSub(*value, previous), next));
}

// The previous weight must be computed with the params under which it was added, or the
// subtraction will not cancel it. A new miner has nothing to subtract.
void Keeper::adjustMinerAggregates(const chain::Context& ctx, bool hadPrevious,
                                   const v1::Params& params, const v1::Miner& previous,
                                   const v1::Miner& next) const {
  adjustAggregate(ctx, kNetworkStoredWeightKey,
                  hadPrevious ? networkMinerWeight(previous, params) : 0,
                  networkMinerWeight(next, params));
  adjustAggregate(ctx, kAuditWeightKey, hadPrevious ? auditCandidateWeight(previous, params) : 0,
                  auditCandidateWeight(next, params));
}

// Recomputes both totals from all miners and overwrites what was there, so it needs no earlier
// value and suits a change of params.
void Keeper::RebuildMinerAggregates(const chain::Context& ctx, const v1::Params& params) const {
  uint64_t network = 0;
  uint64_t audit = 0;
  IterateMiners(ctx, [&](const v1::Miner& m) {
    network = satAdd(network, networkMinerWeight(m, params));
    audit = satAdd(audit, auditCandidateWeight(m, params));
    return false;
  });
  setAggregate(ctx, kNetworkStoredWeightKey, network);
  setAggregate(ctx, kAuditWeightKey, audit);
}

}  // namespace korvel::storage
