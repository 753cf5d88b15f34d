/*
 * Computes the storage fees, the proof slash and the serving floor in integer wei. The deal,
 * creation and cancellation fees come in two forms, one over live parameters and one over the
 * snapshot SessionSnapshot froze, and both forms of the deal and cancellation fee end in the same
 * private helper. The forms differ in how they treat absent amounts: live parameters throw or fall
 * back to a default, whereas a snapshot counts them as zero. Shares are rounded down, days and GiB
 * up.
 */
#include "x/storage/types/fees.h"

#include <stdexcept>
#include <string>
#include <string_view>

#include "x/storage/types/params.h"

namespace korvel::storage {
namespace {

// Tells an absent amount from a set zero: "0" is returned and prices at zero, while an absent one
// throws and names the parameter.
math::Int requireSet(std::string_view text, std::string_view field) {
  Amount amount = amountOf(text);
  if (amount.isAbsent()) {
    throw std::invalid_argument("required fee: parameter " + std::string(field) + " is not set");
  }
  return amount.value();
}

// Days of a priced duration, rounded up and at least one: what (d + 86399) / 86400 toward zero,
// raised to 1, gives, without the addition that could pass the 64-bit range.
int64_t pricedDays(int64_t duration) {
  // Zero and negative durations stop here, which also keeps the subtraction below from overflowing
  // at the smallest 64-bit value. From there 86,400 seconds give 1 day and 86,401 give 2.
  if (duration <= 0) return 1;
  return (duration - 1) / kSecondsPerDay + 1;
}

math::Int dealFee(const math::Int& base, const math::Int& fixed, int64_t size, int64_t priced,
                  bool permanent, uint32_t premiumBps) {
  // The fixed fee goes in before the premium, so a permanent deal pays the premium on it too: with
  // 50,000 wei fixed and 2000 bps, 10,000 wei more.
  math::Int fee = base * size * pricedDays(priced) + fixed;
  if (permanent) fee += bpsOf(fee, premiumBps);
  return fee;
}

// Started GiB of a positive size, rounded up exactly.
int64_t startedGiB(int64_t size) { return (size - 1) / kBytesPerGiB + 1; }

// The order of the two limits matters: the minimum is applied first and the escrow last, so an
// escrow below the minimum is taken whole and never exceeded. With a minimum of 1000 and 1000 bps,
// an escrow of 5000 pays 1000 and one of 700 pays 700.
math::Int cancellationFee(const math::Int& escrow, uint32_t rate, const math::Int& minimum) {
  if (!escrow.isPositive()) return 0;
  math::Int fee = bpsOf(escrow, rate);
  if (fee < minimum) fee = minimum;
  if (fee > escrow) fee = escrow;
  return fee;
}

}  // namespace

// Multiplies before dividing, because dividing first would drop the remainder too early: 12345 at
// 5000 bps gives 6172, not 5000.
math::Int bpsOf(const math::Int& amount, uint32_t bps) { return amount * bps / kBpsDenominator; }

math::Int RequiredFee(const v1::Params& params, int64_t size, int64_t duration) {
  math::Int fixed = requireSet(params.fixed_fee_per_intent(), "fixed_fee_per_intent");
  // Without bytes only the fixed fee is due, and the base price is not read, so its absence does
  // not throw here.
  if (size <= 0) return fixed;
  math::Int base = requireSet(params.base_fee_per_byte_per_day(), "base_fee_per_byte_per_day");
  bool permanent = duration == 0 || duration > kPermanentThresholdSeconds;
  // A duration past the threshold is priced as 30 years however long it is; the premium makes up
  // the difference.
  int64_t priced = permanent ? kPermanentDurationSeconds : duration;
  return dealFee(base, fixed, size, priced, permanent, kPermanentReserveBps);
}

math::Int CreateIntentFee(const v1::Params& params, int64_t size) {
  Amount perGiB = amountOf(params.create_intent_fee_per_gib());
  // Only an absent price takes the default of 1/200 KVL; a set "0" stays zero. The floor below
  // follows the same rule.
  math::Int per = perGiB.isSet() ? perGiB.value() : kvlWeiDiv(200).value();
  math::Int fee = size > 0 ? per * startedGiB(size) : math::Int(0);
  Amount floorFee = amountOf(params.service_fees().create_intent());
  math::Int floor =
      floorFee.isSet() ? floorFee.value() : amountOf(DefaultServiceFees().create_intent()).value();
  return math::max(fee, floor);
}

math::Int CancellationFeeAt(const v1::Params& params, const math::Int& escrow, uint32_t rate) {
  Amount minimum = amountOf(params.min_cancellation_fee());
  return cancellationFee(escrow, rate, minimum.isSet() ? minimum.value() : kvlWeiDiv(100).value());
}

math::Int CancellationFee(const v1::Params& params, const math::Int& escrow) {
  return CancellationFeeAt(params, escrow, params.cancellation_fee_bps());
}

math::Int ProofSlashAmount(const v1::Params& params, const math::Int& stake) {
  uint32_t bps = params.proof_failure_slash_bps();
  if (!stake.isPositive() || bps == 0) return 0;
  math::Int slash = bpsOf(stake, bps);
  // A small stake would round down to no slash at all: 50 wei at 100 bps gives 0 and is raised to
  // 1. The cap is applied afterwards, so a cap that itself rounds to 0 still wins.
  if (slash.isZero()) slash = 1;
  uint32_t capBps = params.proof_failure_slash_cap_bps();
  math::Int cap = bpsOf(stake, capBps == 0 ? kBpsDenominator : capBps);
  return math::min(math::min(slash, cap), stake);
}

math::Int MinServingStake(const v1::Params& params) {
  Amount stake = amountOf(params.min_miner_stake());
  if (!stake.value().isPositive()) return 0;
  uint32_t slack = params.serving_stake_slack_bps();
  // Zero means the default of 10 %. The limit of 5000 keeps the floor at half the minimum stake or
  // more, and keeps the unsigned subtraction below from wrapping.
  if (slack == 0) slack = 1000;
  if (slack > 5000) slack = 5000;
  return bpsOf(stake.value(), kBpsDenominator - slack);
}

v1::UploadSessionFeeSnapshot SessionSnapshot(const v1::Params& params) {
  v1::UploadSessionFeeSnapshot s;
  s.set_base_fee_per_byte_per_day(params.base_fee_per_byte_per_day());
  s.set_fixed_fee_per_intent(params.fixed_fee_per_intent());
  s.set_create_intent_fee_per_gib(params.create_intent_fee_per_gib());
  s.set_create_intent_fee_floor(params.service_fees().create_intent());
  s.set_batch_commit_fee(params.service_fees().batch_commit());
  s.set_finalize_fee(params.service_fees().finalize());
  // The built-in constants are stored too, so an open session keeps its terms even if a later
  // build changes them.
  s.set_permanent_reserve_bps(kPermanentReserveBps);
  s.set_permanent_duration_seconds(kPermanentDurationSeconds);
  s.set_max_intent_duration_seconds(kMaxIntentDurationSeconds);
  s.set_foundation_share_bps(params.foundation_share_bps());
  s.set_validator_share_bps(params.validator_share_bps());
  s.set_retrieval_share_bps(params.retrieval_share_bps());
  s.set_min_cancellation_fee(params.min_cancellation_fee());
  s.set_cancellation_fee_bps(params.cancellation_fee_bps());
  s.set_voluntary_cancellation_fee_bps(params.voluntary_cancellation_fee_bps());
  return s;
}

math::Int RequiredFee(const v1::UploadSessionFeeSnapshot& snapshot, int64_t size,
                      int64_t duration) {
  math::Int fixed = amountOf(snapshot.fixed_fee_per_intent()).value();
  if (size <= 0) return fixed;
  math::Int base = amountOf(snapshot.base_fee_per_byte_per_day()).value();
  int64_t permanentSeconds = snapshot.permanent_duration_seconds() > 0
                                 ? snapshot.permanent_duration_seconds()
                                 : kPermanentDurationSeconds;
  int64_t maxSeconds = snapshot.max_intent_duration_seconds() > 0
                           ? snapshot.max_intent_duration_seconds()
                           : kMaxIntentDurationSeconds;
  // Unlike the two durations, a reserve of 0 gets no default: it means no margin above the
  // permanent duration and no premium.
  uint32_t reserveBps = snapshot.permanent_reserve_bps();
  // The reserve margin is taken exactly: a large stored duration must not wrap the threshold
  // negative and turn every deal permanent.
  math::Int margin =
      math::Int(permanentSeconds) + math::Int(permanentSeconds) * reserveBps / kBpsDenominator;
  // With the default snapshot this is the smaller of 3,153,600,000 and 1,135,296,000 seconds, the
  // same threshold the live parameters use.
  math::Int threshold = math::min(math::Int(maxSeconds), margin);
  bool permanent = duration == 0 || math::Int(duration) > threshold;
  int64_t priced = permanent ? permanentSeconds : duration;
  return dealFee(base, fixed, size, priced, permanent, reserveBps);
}

math::Int CreateIntentFee(const v1::UploadSessionFeeSnapshot& snapshot, int64_t size) {
  math::Int per = amountOf(snapshot.create_intent_fee_per_gib()).value();
  math::Int fee = size > 0 ? per * startedGiB(size) : math::Int(0);
  return math::max(fee, amountOf(snapshot.create_intent_fee_floor()).value());
}

math::Int CancellationFeeAt(const v1::UploadSessionFeeSnapshot& snapshot, const math::Int& escrow,
                            uint32_t rate) {
  return cancellationFee(escrow, rate, amountOf(snapshot.min_cancellation_fee()).value());
}

FeeShares splitFeeShares(const math::Int& amount, uint32_t foundationBps, uint32_t validatorBps,
                         uint32_t retrievalBps) {
  FeeShares out{bpsOf(amount, foundationBps), bpsOf(amount, validatorBps),
                bpsOf(amount, retrievalBps), math::Int()};
  // Taking the remainder makes the four parts add up to the amount exactly: 9999 at 1000, 500 and
  // 250 bps gives 999, 499 and 249, leaving 8252. Rates totalling at most 10,000 keep this part
  // from going negative.
  out.miners = amount - out.foundation - out.validator - out.retrieval;
  return out;
}

}  // namespace korvel::storage
