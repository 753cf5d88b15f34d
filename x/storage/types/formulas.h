#pragma once
// Reward, capacity and drain formulas shared by the chain's reward, payment and drain handlers
// and by the miner daemon. Amounts are exact integers of at most 256 bits; a wider result throws
// math::AmountOverflow.

#include <cstdint>

#include "korvel/storage/v1/economy.pb.h"
#include "korvel/storage/v1/params.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "math/int.h"
#include "x/storage/types/amount.h"

namespace korvel::storage {

inline constexpr uint64_t kBytesPerMiB = uint64_t{1} << 20;

// Whether the miner's stake reaches MinServingStake (equal counts as met). A floor that is not
// positive is met by every miner; a miner without a stake meets no positive floor.
bool MinerMeetsServingFloor(const v1::Miner& miner, const v1::Params& params);

struct RewardWeight {
  math::Int weight;         // the bytes that count for rewards
  math::Int cap;            // the stake cap (0 when off or when the stake backs nothing)
  bool capEnabled = false;  // the cap is in force (not: it lowered the weight)
  bool operator==(const RewardWeight&) const = default;
};

// The miner's stored bytes, capped by what its stake backs when reward_capacity_bytes_per_kvl
// is not 0.
RewardWeight RewardWeightBytes(const v1::Miner& miner, const v1::Params& params);

// Whole KVL of the stake times bytesPerKvl; 0 for an absent or non-positive stake.
math::Int CapacityBytesForStake(const Amount& stake, uint64_t bytesPerKvl);

struct ReleaseWindow {
  int64_t index = 0;
  int64_t count = 0;
  bool ok = false;
  bool operator==(const ReleaseWindow&) const = default;
};

// The release window that holds now: window k covers the seconds start + k*window + 1 through
// start + (k+1)*window; later times fall into the last window.
ReleaseWindow DealReleaseWindowIndex(const v1::DealReleaseTranche& tranche, int64_t now,
                                     int64_t window);

// The cumulative amount due once window index of count has been reached; the last window
// releases the whole total, rounding remainder included.
math::Int DealReleaseTarget(const Amount& total, int64_t index, int64_t count);

// feePerGiB per 2^30 bytes, rounded up to the next wei.
math::Int DrainBytesFee(uint64_t bytes, const Amount& feePerGiB);

// The fee of one drain task: its byte fee, but never below the minimum task fee.
math::Int DrainTaskFee(int64_t bytes, const Amount& feePerGiB, const Amount& minTaskFee);

// What a miner escrows to drain bytes: the byte fee plus the minimum task fee per started MiB.
math::Int DrainEscrowQuote(uint64_t bytes, const Amount& feePerGiB, const Amount& minTaskFee);

}  // namespace korvel::storage
