/*
 * Keeps the data derived from intents in step with them and judges whether an intent's segments
 * are well planned and well covered. Each intent write passes its previous and next state to
 * syncIntentMeta, which moves the time-ordered entries for upload deadline and billing expiry and
 * feeds the owner's pending counters through adjustPendingUsage. The counters saturate instead of
 * wrapping. The segment count computed from file and segment size is the common base of the plan
 * check, the receipt capacity and requireSegmentCoverage, which reads an intent's receipts and
 * compares them with the miners available and assigned.
 */
#include "x/storage/keeper/core/intent_indexes.h"

#include <algorithm>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "chain/errors.h"
#include "util/endian.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/eligibility.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

// Room for products and sums of 64-bit sizes.
__extension__ typedef __int128 Wide;

constexpr uint64_t kMaxU64 = std::numeric_limits<uint64_t>::max();
constexpr int64_t kMaxI64 = std::numeric_limits<int64_t>::max();

// Adds a signed delta to an unsigned counter, stopping at 0 and at the uint64 maximum: 10 with -50
// gives 0.
uint64_t applyDelta(uint64_t counter, int64_t delta) {
  if (delta >= 0) {
    const uint64_t d = static_cast<uint64_t>(delta);
    return counter > kMaxU64 - d ? kMaxU64 : counter + d;
  }
  // The lowest int64 has no positive counterpart, so one is added before negating and given back
  // after the cast: -50 becomes 49, then 50.
  const uint64_t d = static_cast<uint64_t>(-(delta + 1)) + 1;
  return d >= counter ? 0 : counter - d;
}

// Brings a difference of two int64 sizes back into int64 range; such a difference can need 65
// bits.
int64_t clampDelta(Wide v) {
  if (v > kMaxI64) return kMaxI64;
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// An absent counter and one that is not exactly 8 bytes long both read as 0.
uint64_t readCounter(const chain::KVStore& store, const Bytes& key) {
  auto raw = store.get(key);
  if (!raw || raw->size() != 8) return 0;
  return loadBE64(raw->data());
}

}  // namespace

bool isUnfinalized(std::string_view status) { return HoldsCapacityReservation(status); }

bool countsAsPending(const v1::Intent& intent) {
  return isUnfinalized(intent.status()) && !intent.user().empty();
}

// Subtracting 1 first rounds up without the overflow that adding the segment size could cause:
// 2500 bytes in segments of 1000 give 2499/1000 + 1 = 3.
int64_t intentSegmentCount(const v1::Intent& intent) {
  if (intent.file_size() <= 0 || intent.segment_size() <= 0) return 0;
  return (intent.file_size() - 1) / intent.segment_size() + 1;
}

std::string eligibleMinerLabel(int64_t count, bool capped) {
  return capped ? fmt::format("at least {}", count) : fmt::format("{}", count);
}

// An empty plan passes. Otherwise the entries may come in any order, but with the count equal to
// the expected number, each index in range and none repeated, every segment is named exactly once.
Result<void> validateSegmentPlan(const v1::Intent& intent) {
  const auto& plan = intent.segments();
  if (plan.empty()) return {};
  const int64_t expected = intentSegmentCount(intent);
  if (expected <= 0 || plan.size() != expected) {
    return fail(chain::wrapf(ErrInvalidRequest, "segment plan has {} entries, want {}", plan.size(),
                             expected));
  }
  // Entries of a decoded list are never absent, so the nil-entry refusal cannot arise here.
  std::set<int32_t> seen;
  for (const auto& entry : plan) {
    if (entry.index() < 0 || entry.index() >= expected) {
      return fail(
          chain::wrapf(ErrInvalidRequest, "segment plan index {} out of range", entry.index()));
    }
    if (!seen.insert(entry.index()).second) {
      return fail(chain::wrapf(ErrInvalidRequest, "segment plan repeats index {}", entry.index()));
    }
    if (entry.root().empty()) {
      return fail(chain::wrapf(ErrInvalidRequest, "segment plan {} has no root", entry.index()));
    }
  }
  return {};
}

ReceiptCapacity intentReceiptCapacity(int64_t dataShards, int64_t parityShards,
                                      const v1::Intent& intent) {
  if (dataShards <= 0 || parityShards < 0 || dataShards + parityShards > 64) return {};
  int64_t segments = 0;
  if (intent.file_size() >= 1 && intent.segment_size() >= 1) {
    segments = (intent.file_size() - 1) / intent.segment_size() + 1;
  }
  if (segments < 1 || segments > 150) return {};
  Wide capacity = 0;
  // For 1,000,000 bytes in segments of 262,144 with 4+2 shards, three segments have shards of
  // 65,536 bytes and the last, 213,568 bytes long, has shards of 53,392. Six shards each make 6 *
  // 250,000 = 1,500,000 bytes.
  for (int64_t i = 0; i < segments; ++i) {
    const Wide length = std::min<Wide>(
        intent.file_size() - static_cast<Wide>(intent.segment_size()) * i, intent.segment_size());
    const Wide shard = length <= 0 ? 0 : (length + dataShards - 1) / dataShards;
    if (shard == 0) return {};
    capacity += (dataShards + parityShards) * shard;
  }
  return {segments, capacity > kMaxI64 ? kMaxI64 : static_cast<int64_t>(capacity), true};
}

// --- keeper operations ---

int64_t Keeper::retentionDeleteAt(const chain::Context& ctx, const v1::Intent& intent) const {
  auto params = GetParams(ctx);
  if (!params) return 0;
  const int64_t retention = params->expired_retention_seconds();
  if (retention <= 0 || intent.expires_at_unix() <= 0) return 0;
  // Both positive: only the top can be passed.
  return intent.expires_at_unix() > kMaxI64 - retention ? kMaxI64
                                                        : intent.expires_at_unix() + retention;
}

Result<void> Keeper::syncIntentMeta(const chain::Context& ctx, bool hadPrevious,
                                    const v1::Intent& previous, const v1::Intent& next) const {
  chain::KVStore& kv = store(ctx);
  // Old entries go first. If a time is unchanged, old and new keys are equal, and removing after
  // writing would delete the entry just made.
  if (hadPrevious) {
    if (countsAsPending(previous) && previous.deadline_unix() > 0) {
      kv.remove(uploadDeadlineKey(previous.deadline_unix(), previous.intent_id()));
    }
    // Looks at the expiry time alone, not at the status, so the entry goes whatever state the
    // previous record was in; it is written again below if the next state still qualifies.
    if (previous.expires_at_unix() > 0) {
      kv.remove(billingExpiryKey(previous.expires_at_unix(), previous.intent_id()));
    }
    // Retention entries are removed here but not written; whoever expires the storage has to file
    // them.
    if (previous.storage_status() == kStorageExpired) {
      if (int64_t at = retentionDeleteAt(ctx, previous); at > 0) {
        kv.remove(retentionKey(at, previous.intent_id()));
      }
    }
  }
  const Bytes marker{0x01};
  if (countsAsPending(next) && next.deadline_unix() > 0) {
    kv.set(uploadDeadlineKey(next.deadline_unix(), next.intent_id()), marker);
  }
  if (next.status() == kIntentFinalized && next.storage_status() == kStorageActive &&
      next.expires_at_unix() > 0) {
    kv.set(billingExpiryKey(next.expires_at_unix(), next.intent_id()), marker);
  }

  const bool prevCounted = hadPrevious && countsAsPending(previous);
  const bool nextCounted = countsAsPending(next);
  // An intent that isn't counted contributes 0 bytes, so entering and leaving the pending state
  // need no separate cases below.
  const int64_t prevBytes = prevCounted ? previous.file_size() : 0;
  const int64_t nextBytes = nextCounted ? next.file_size() : 0;
  // With the same owner one net change is enough: finalizing a 500-byte pending intent gives -1
  // and -500, while a move from pending to committing gives 0 and 0 and writes nothing.
  if (hadPrevious && previous.user() == next.user()) {
    return adjustPendingUsage(ctx, next.user(), int64_t{nextCounted} - int64_t{prevCounted},
                              clampDelta(static_cast<Wide>(nextBytes) - prevBytes));
  }
  // The owner changed or this is the first write: the old owner, if counted, gives up one intent
  // and its bytes, then the new owner takes them on.
  if (prevCounted) {
    if (auto r = adjustPendingUsage(ctx, previous.user(), -1, clampDelta(-Wide{prevBytes})); !r) {
      return r;
    }
  }
  if (nextCounted) return adjustPendingUsage(ctx, next.user(), 1, nextBytes);
  return {};
}

PendingUsageTotals Keeper::PendingUsage(const chain::Context& ctx, std::string_view user) const {
  const chain::KVStore& kv = store(ctx);
  return {readCounter(kv, pendingCountKey(user)), readCounter(kv, pendingBytesKey(user))};
}

Result<void> Keeper::adjustPendingUsage(const chain::Context& ctx, std::string_view user,
                                        int64_t countDelta, int64_t bytesDelta) const {
  if (user.empty() || (countDelta == 0 && bytesDelta == 0)) return {};
  chain::KVStore& kv = store(ctx);
  const PendingUsageTotals now = PendingUsage(ctx, user);
  const uint64_t count = applyDelta(now.count, countDelta);
  const uint64_t bytes = applyDelta(now.bytes, bytesDelta);
  // The count decides for both keys. When it reaches 0 the byte counter is removed too, even if it
  // hasn't reached 0 itself, so a user with nothing pending leaves no keys behind.
  if (count == 0) {
    kv.remove(pendingCountKey(user));
    kv.remove(pendingBytesKey(user));
    return {};
  }
  kv.set(pendingCountKey(user), be64(count));
  kv.set(pendingBytesKey(user), be64(bytes));
  return {};
}

EligibleMinerCount Keeper::countAssignmentEligibleMiners(const chain::Context& ctx,
                                                         int64_t need) const {
  if (need <= 0) return {};
  auto params = GetParams(ctx);
  if (!params) return {};
  const int64_t now = ctx.blockTimeUnix();
  const int64_t ttl = params->miner_announce_ttl_seconds();
  int64_t count = 0;
  IterateMiners(ctx, [&](const v1::Miner& m) {
    if (MinerAssignmentEligibleAt(now, ttl, m)) ++count;
    // Stops at the first miner beyond need, which is enough to know that the count is capped. With
    // need 3, a fourth eligible miner gives {3, true}, while exactly three give {3, false}.
    return count > need;
  });
  if (count > need) return {need, true};
  return {count, false};
}

// Checks each segment in order and fails on the first that has too few receipts, too few distinct
// miners or, where the cap applies, too many shards on one miner. An intent without segments
// passes.
Result<void> Keeper::requireSegmentCoverage(const chain::Context& ctx,
                                            const v1::Intent& intent) const {
  const int64_t n = intentSegmentCount(intent);
  if (n <= 0) return {};
  const int64_t required = intent.has_erasure() && intent.erasure().data_shards() > 0
                               ? intent.erasure().data_shards()
                               : 4;
  struct SegmentHolders {
    int64_t receipts = 0;
    std::map<std::string, int64_t> perMiner;  // ascending address order
  };
  std::map<int32_t, SegmentHolders> segments;
  auto walked = IterateIntentReceipts(ctx, intent.intent_id(), [&](const v1::MinerReceipt& r) {
    SegmentHolders& s = segments[r.segment_index()];
    s.receipts += 1;
    s.perMiner[r.miner_address()] += 1;
    return false;
  });
  if (!walked) return walked;
  // Asking for 3 is enough, since no segment is required to sit on more than three distinct
  // miners.
  const EligibleMinerCount eligible = countAssignmentEligibleMiners(ctx, 3);
  const int64_t g = eligible.count;
  // Sets, so a miner assigned several times to one segment counts once.
  std::map<int32_t, std::set<std::string>> assigned;
  for (const auto& a : intent.assignments()) {
    if (a.miner_address().empty()) continue;
    assigned[a.segment_index()].insert(a.miner_address());
  }
  const int64_t cap = intent.has_erasure() && intent.erasure().parity_shards() != 0
                          ? intent.erasure().parity_shards()
                          : 2;
  // Receipts exist for finitely many segments, so the first segment without enough of them
  // ends the loop however large n is.
  for (int64_t i = 0; i < n; ++i) {
    // Receipts carry int32 segment indexes, so a segment beyond that range can have none. The -1
    // selects the empty holders, which fail the check below because required is at least 1.
    const int32_t seg = i > std::numeric_limits<int32_t>::max() ? -1 : static_cast<int32_t>(i);
    auto it = segments.find(seg);
    const SegmentHolders empty;
    const SegmentHolders& s = (seg < 0 || it == segments.end()) ? empty : it->second;
    if (s.receipts < required) {
      return fail(chain::wrapf(ErrDealNotCommitted, "segment {} has {}/{} shards", i, s.receipts,
                               required));
    }
    auto as = assigned.find(seg);
    const int64_t assignedMiners =
        as == assigned.end() ? 0 : static_cast<int64_t>(as->second.size());
    // Asks for up to three miners, fewer if the network or the assignment has fewer: with 4
    // eligible miners and 2 assigned to the segment, want is 2. With none eligible it is 0 and
    // this check passes.
    int64_t want = std::min<int64_t>(g, 3);
    if (assignedMiners > 0 && assignedMiners < want) want = assignedMiners;
    const int64_t distinct = static_cast<int64_t>(s.perMiner.size());
    if (distinct < want) {
      return fail(chain::wrapf(
          ErrDealNotCommitted,
          "segment {} shards sit on {} distinct miners, want {} (active network miners: {}, "
          "assignment covers {})",
          i, distinct, want, eligibleMinerLabel(g, eligible.capped), assignedMiners));
    }
    // The cap needs three eligible miners and three actual holders. With fewer, some miner may
    // have to hold more than the cap, as when 4 shards sit on one assigned miner.
    if (g >= 3 && distinct >= 3) {
      for (const auto& [miner, count] : s.perMiner) {
        if (count > cap) {
          return fail(
              chain::wrapf(ErrDealNotCommitted,
                           "segment {} has {} shards on miner {}, above the per-miner cap {}", i,
                           count, miner, cap));
        }
      }
    }
  }
  return {};
}

}  // namespace korvel::storage
