/*
 * Tracks the bytes that placed shards will take on their miners until receipts arrive.
 * reserveIntentAssignments adds an intent's unsettled slots per miner and marks the intent in
 * idx_.reservedIntents; releaseIntentReservations takes back the slots still unsettled and removes
 * the mark, without which it does nothing. Counters stop at 0 and at the 64-bit maximum instead of
 * wrapping. rebuildIntentReservations discards counters and marks and derives them again from the
 * stored intents and receipts.
 */
#include "x/storage/keeper/core/reservations.h"

#include <algorithm>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "x/storage/keeper/core/keeper.h"
#include "x/storage/types/deal_records.h"

namespace korvel::storage {
namespace {

// Room for products and sums of 64-bit sizes.
__extension__ typedef __int128 Wide;

constexpr uint64_t kReservationMax = std::numeric_limits<uint64_t>::max();

using MinerSums = std::map<std::string, uint64_t>;  // ascending address order

// Slot bytes per miner of the assignments whose slot is not settled (all when settled is null).
MinerSums sumUnsettled(const v1::Intent& intent, const SlotSet* settled) {
  MinerSums sums;
  for (const auto& a : intent.assignments()) {
    if (settled != nullptr && settled->contains({a.segment_index(), a.shard_index()})) continue;
    const uint64_t bytes = assignmentSlotBytes(intent, a.segment_index());
    if (bytes == 0) continue;
    uint64_t& sum = sums[a.miner_address()];
    // Compared before adding, so the sum sticks at the maximum instead of wrapping round to a
    // small value.
    sum = sum > kReservationMax - bytes ? kReservationMax : sum + bytes;
  }
  return sums;
}

}  // namespace

uint64_t assignmentSlotBytes(const v1::Intent& intent, int32_t segment) {
  if (segment < 0) return 0;
  const uint32_t dataShards = intent.has_erasure() && intent.erasure().data_shards() != 0
                                  ? intent.erasure().data_shards()
                                  : 4;
  // Computed in 128 bits because segment times segment size can pass the 64-bit range. For segment
  // 5 of 100-byte segments in a 450-byte file, start is 500 and len is -50, which the check below
  // turns into 0.
  const Wide start = static_cast<Wide>(segment) * intent.segment_size();
  const Wide len = std::min<Wide>(intent.file_size() - start, intent.segment_size());
  if (len <= 0) return 0;
  return static_cast<uint64_t>((len + dataShards - 1) / dataShards);
}

Result<void> Keeper::reserveIntentAssignments(const chain::Context& ctx, const SlotSet* settled,
                                              const v1::Intent& intent) const {
  // An intent without assignments gets no mark, so a later release of it changes nothing.
  if (intent.assignments().empty()) return {};
  for (const auto& [address, sum] : sumUnsettled(intent, settled)) {
    auto miner = GetMiner(ctx, address);
    if (!miner) continue;
    const uint64_t reserved = miner->reserved_bytes();
    miner->set_reserved_bytes(reserved > kReservationMax - sum ? kReservationMax : reserved + sum);
    if (auto r = SetMiner(ctx, *miner); !r) return r;
  }
  return idx_.reservedIntents.set(ctx, intent.intent_id());
}

Result<void> Keeper::releaseIntentReservations(const chain::Context& ctx,
                                               const v1::Intent& intent) const {
  // The mark makes release idempotent: without this check a second call would subtract the same
  // bytes again and cut into what other intents reserve on the miner.
  auto held = idx_.reservedIntents.has(ctx, intent.intent_id());
  if (!held) return fail(held.error());
  if (!*held) return {};
  auto settled = settledSlotsForIntent(ctx, intent.intent_id());
  if (!settled) return fail(settled.error());
  for (const auto& [address, sum] : sumUnsettled(intent, &*settled)) {
    auto miner = GetMiner(ctx, address);
    if (!miner) continue;
    const uint64_t reserved = miner->reserved_bytes();
    miner->set_reserved_bytes(sum >= reserved ? 0 : reserved - sum);
    if (auto r = SetMiner(ctx, *miner); !r) return r;
  }
  return idx_.reservedIntents.remove(ctx, intent.intent_id());
}

Result<void> Keeper::releaseMinerReservation(const chain::Context& ctx, std::string_view address,
                                             int64_t bytes) const {
  if (bytes <= 0) return {};
  auto miner = GetMiner(ctx, address);
  if (!miner) return {};
  const uint64_t b = static_cast<uint64_t>(bytes);
  miner->set_reserved_bytes(b >= miner->reserved_bytes() ? 0 : miner->reserved_bytes() - b);
  return SetMiner(ctx, *miner);
}

Result<SlotSet> Keeper::settledSlotsForIntent(const chain::Context& ctx,
                                              std::string_view intentId) const {
  SlotSet slots;
  auto r = IterateIntentReceipts(ctx, intentId, [&](const v1::MinerReceipt& receipt) {
    slots.insert({receipt.segment_index(), receipt.shard_index()});
    return false;
  });
  if (!r) return fail(r.error());
  return slots;
}

// Counters are zeroed and marks removed first, because reserving adds to what is there. Miners and
// marks are collected before the writes so that neither walk runs over records being changed, and
// sorted so that the writes come in a fixed order.
Result<void> Keeper::rebuildIntentReservations(const chain::Context& ctx) const {
  std::vector<v1::Miner> reset;
  IterateMiners(ctx, [&](const v1::Miner& m) {
    if (m.reserved_bytes() != 0) {
      reset.push_back(m);
      reset.back().set_reserved_bytes(0);
    }
    return false;
  });
  std::sort(reset.begin(), reset.end(), [](const v1::Miner& a, const v1::Miner& b) {
    return a.miner_address() < b.miner_address();
  });
  for (const auto& m : reset) {
    if (auto r = SetMiner(ctx, m); !r) return r;
  }

  std::vector<std::string> held;
  auto walked = idx_.reservedIntents.walk(ctx, coll::Range::all(), [&](const std::string& id) {
    held.push_back(id);
    return false;
  });
  if (!walked) return walked;
  std::sort(held.begin(), held.end());
  for (const auto& id : held) {
    if (auto r = idx_.reservedIntents.remove(ctx, id); !r) return r;
  }

  Result<void> result;
  IterateIntents(ctx, [&](const v1::Intent& intent) {
    if (!HoldsCapacityReservation(intent.status())) return false;
    // Shards that already have a receipt must not be reserved again, so the settled slots are
    // looked up first. Returning true on a failure ends the walk and keeps that error in result.
    auto settled = settledSlotsForIntent(ctx, intent.intent_id());
    if (!settled) {
      result = fail(settled.error());
      return true;
    }
    result = reserveIntentAssignments(ctx, &*settled, intent);
    return !result;
  });
  return result;
}

}  // namespace korvel::storage
