#pragma once
// The fee formulas of the storage chain: the deal fee, the creation fee, the cancellation fee,
// the proof-failure slash and the serving floor, over the parameters or over the fee snapshot an
// upload session froze when it opened. Exact integer arithmetic on amounts of at most 256 bits:
// a wider result throws math::AmountOverflow, which aborts the message or step that asked.

#include <cstdint>

#include "korvel/storage/v1/params.pb.h"
#include "korvel/storage/v1/session.pb.h"
#include "math/int.h"
#include "x/storage/types/amount.h"

namespace korvel::storage {

// Built into the deal fee: a permanent deal is priced as 30 years of 365 days, any duration
// above that plus 20 % counts as permanent, and a permanent deal pays a 2000 bps premium.
inline constexpr int64_t kPermanentDurationSeconds = 946'080'000;
inline constexpr int64_t kPermanentThresholdSeconds = 1'135'296'000;
inline constexpr uint32_t kPermanentReserveBps = 2000;
// The longest deal (100 years of 365 days).
inline constexpr int64_t kMaxIntentDurationSeconds = 3'153'600'000;

inline constexpr int64_t kSecondsPerDay = 86'400;
inline constexpr int64_t kBytesPerGiB = int64_t{1} << 30;
inline constexpr uint32_t kBpsDenominator = 10'000;

// The basis-point share of an amount: floor(amount * bps / 10000) for a non-negative amount.
math::Int bpsOf(const math::Int& amount, uint32_t bps);

// The deal fee for size bytes kept for duration seconds (0 = permanent). The set must carry
// base_fee_per_byte_per_day and fixed_fee_per_intent (every validated set does); a set without
// them throws std::invalid_argument, aborting the operation rather than pricing at zero.
math::Int RequiredFee(const v1::Params& params, int64_t size, int64_t duration);

// The intent creation fee: a price per started GiB, never below the create_intent service fee.
math::Int CreateIntentFee(const v1::Params& params, int64_t size);

// The fee for closing an unfinished intent: rate bps of the escrow, at least
// min_cancellation_fee, never more than the escrow; 0 for an escrow that is not positive.
math::Int CancellationFeeAt(const v1::Params& params, const math::Int& escrow, uint32_t rate);
math::Int CancellationFee(const v1::Params& params, const math::Int& escrow);

// The slash for one failed proof: at least 1 wei of a positive stake, within the cap.
math::Int ProofSlashAmount(const v1::Params& params, const math::Int& stake);

// The stake below which a miner may no longer serve.
math::Int MinServingStake(const v1::Params& params);

// A deal fee divided between the beneficiaries (floor of each rate) and the miners, who take
// the remainder.
struct FeeShares {
  math::Int foundation;
  math::Int validator;
  math::Int retrieval;
  math::Int miners;
};
FeeShares splitFeeShares(const math::Int& amount, uint32_t foundationBps, uint32_t validatorBps,
                         uint32_t retrievalBps);

// The fee parameters of this moment, frozen for an upload session. Amounts are copied as they
// are; an absent one stays absent.
v1::UploadSessionFeeSnapshot SessionSnapshot(const v1::Params& params);

// The twins over a snapshot. Absent amounts of the snapshot count as zero.
math::Int RequiredFee(const v1::UploadSessionFeeSnapshot& snapshot, int64_t size, int64_t duration);
math::Int CreateIntentFee(const v1::UploadSessionFeeSnapshot& snapshot, int64_t size);
math::Int CancellationFeeAt(const v1::UploadSessionFeeSnapshot& snapshot, const math::Int& escrow,
                            uint32_t rate);

}  // namespace korvel::storage
