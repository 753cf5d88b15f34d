/*
 * Integer arithmetic that turns a miner's stake and stored bytes into eligibility, capacity and
 * reward weight, a release schedule into a window and an amount due, and drained bytes into fees.
 * The functions keep no state. DealReleaseWindowIndex yields the index and count that
 * DealReleaseTarget takes, RewardWeightBytes gets its cap from CapacityBytesForStake, and both
 * DrainTaskFee and DrainEscrowQuote build on DrainBytesFee.
 */
#include "x/storage/types/formulas.h"

#include "x/storage/types/fees.h"
#include "x/storage/types/params.h"

namespace korvel::storage {
namespace {

// Rounded-up quotient of non-negative values without the n + d - 1 that could wrap.
template <class T>
T ceilDiv(T n, T d) {
  return n / d + (n % d != 0 ? 1 : 0);
}

}  // namespace

bool MinerMeetsServingFloor(const v1::Miner& miner, const v1::Params& params) {
  math::Int floor = MinServingStake(params);
  if (!floor.isPositive()) return true;
  Amount stake = amountOf(miner.stake());
  if (stake.isAbsent()) return false;
  return stake.value() >= floor;
}

RewardWeight RewardWeightBytes(const v1::Miner& miner, const v1::Params& params) {
  math::Int weight = miner.stored_bytes();
  if (params.reward_capacity_bytes_per_kvl() == 0) return {weight, 0, false};
  math::Int cap =
      CapacityBytesForStake(amountOf(miner.stake()), params.reward_capacity_bytes_per_kvl());
  // A cap of 0 means the stake holds no whole KVL, so the weight drops to 0 instead of staying
  // uncapped: 999999999999999999 wei gives {0, 0, true}.
  if (cap.isPositive()) return {math::min(weight, cap), cap, true};
  return {0, 0, true};
}

math::Int CapacityBytesForStake(const Amount& stake, uint64_t bytesPerKvl) {
  if (bytesPerKvl == 0 || !stake.value().isPositive()) return 0;
  // Dividing first drops the fraction: one wei short of 2 KVL at 1000000000 bytes per KVL backs
  // 1000000000 bytes, not almost twice that.
  math::Int whole = stake.value() / kWeiPerKvl;
  if (whole.isZero()) return 0;
  return whole * bytesPerKvl;
}

ReleaseWindow DealReleaseWindowIndex(const v1::DealReleaseTranche& tranche, int64_t now,
                                     int64_t window) {
  int64_t start = tranche.start_unix();
  int64_t end = tranche.end_unix();
  if (start < 1 || end <= start || window < 1 || now <= start) return {};
  // start >= 1 and end > start keep end - start positive; now > start keeps now - start - 1
  // non-negative.
  int64_t count = ceilDiv(end - start, window);
  if (count < 1) count = 1;
  // The extra - 1 keeps a boundary second in the earlier window: with start 1000 and window 60,
  // now 1060 gives 59 / 60 = 0 and now 1061 gives 60 / 60 = 1.
  int64_t index = (now - start - 1) / window;
  if (index > count - 1) index = count - 1;
  return {index, count, true};
}

math::Int DealReleaseTarget(const Amount& total, int64_t index, int64_t count) {
  if (!total.value().isPositive() || count <= 0 || index < 0) return 0;
  // Earlier windows round down, so 100 over 3 windows gives 33, then 66, and this line brings it
  // to 100.
  if (index >= count - 1) return total.value();
  // index < count - 1 here, so index + 1 cannot overflow.
  return total.value() * (index + 1) / count;
}

math::Int DrainBytesFee(uint64_t bytes, const Amount& feePerGiB) {
  if (bytes == 0 || !feePerGiB.value().isPositive()) return 0;
  math::Int product = feePerGiB.value() * bytes;
  math::Int fee = product / kBytesPerGiB;
  if (!(product % kBytesPerGiB).isZero()) fee += 1;
  return fee;
}

math::Int DrainTaskFee(int64_t bytes, const Amount& feePerGiB, const Amount& minTaskFee) {
  math::Int minimum = minTaskFee.value();
  // Also keeps a negative size out of the cast, which would turn -1 into 2^64 - 1.
  if (bytes > 0) {
    math::Int fee = DrainBytesFee(static_cast<uint64_t>(bytes), feePerGiB);
    if (fee >= minimum) return fee;
  }
  return minimum;
}

math::Int DrainEscrowQuote(uint64_t bytes, const Amount& feePerGiB, const Amount& minTaskFee) {
  if (bytes == 0) return 0;
  // Counted without bytes + 2^20 - 1, which would wrap near 2^64 and undercount the tasks.
  uint64_t tasks = ceilDiv(bytes, kBytesPerMiB);
  return DrainBytesFee(bytes, feePerGiB) + minTaskFee.value() * tasks;
}

}  // namespace korvel::storage
