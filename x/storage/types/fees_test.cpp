/*
 * Pins the fee formulas to worked amounts, for live parameters and for session snapshots. One
 * table of deal fees is run through both forms, so they cannot drift apart unnoticed; other tests
 * cover absent against zero amounts, rounding, limits and values near the edge of 64 and 256 bits.
 * Most cases start from DefaultParams() and change only the fields under test, so a change to
 * those defaults shows up as failures here.
 */
#include "x/storage/types/fees.h"

#include <limits>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "x/storage/types/params.h"

namespace korvel::storage {
namespace {

// Takes decimal text, since some expected amounts are too large for an integer literal.
math::Int I(std::string_view text) { return math::Int::fromString(text).value(); }
math::Int kvl(int64_t n) { return kvlWei(n).value(); }
// A fraction of one KVL, which is 10^18 wei: kvlDiv(200) is 5×10^15 wei, or 0.005 KVL.
math::Int kvlDiv(int64_t d) { return kvlWeiDiv(d).value(); }

constexpr int64_t kGiB = int64_t{1} << 30;

// The fee is kept as text and parsed at the comparison, so the same rows serve both the parameter
// test and the snapshot test.
struct FeeCase {
  int64_t size;
  int64_t duration;
  const char* fee;
};

// Defaults: 63,578,000 wei per byte and day, 50,000 wei fixed.
const FeeCase kDealFees[] = {
    {kGiB, 2'592'000, "2047990730588210000"},  // 30 days
    {kGiB, 2'592'001, "2116257088274482000"},  // a second more is 31 days
    {1000, 1, "63578050000"},                  // one day
    {1000, -100, "63578050000"},               // a negative duration is one day
    {1000, std::numeric_limits<int64_t>::min(), "63578050000"},
    {1000, 1'135'296'000, "835414920050000"},  // 13,140 days, not yet permanent
    {1000, 1'135'296'001, "835414920060000"},  // permanent: 10,950 days + 20 %
    {1000, 0, "835414920060000"},              // 0 is permanent
    {1000, std::numeric_limits<int64_t>::max(), "835414920060000"},
    {0, 12345, "50000"},
    {-3, 0, "50000"},
};

TEST(RequiredFee, DefaultsPriceDealsByStartedDayWithPermanentPremium) {
  v1::Params params = DefaultParams();
  // For 1000 bytes a day costs 63,578,000,000 wei. The longest ordinary deal pays 13,140 such days
  // plus 50,000. The permanent one pays 10,950 days plus 50,000, raised by 20 %. The day parts
  // come out equal, since 10,950 × 1.2 is 13,140, so the two fees differ only by the 10,000 wei
  // premium on the fixed fee.
  for (const FeeCase& c : kDealFees) {
    EXPECT_EQ(RequiredFee(params, c.size, c.duration), I(c.fee))
        << "size " << c.size << " duration " << c.duration;
  }
}

TEST(RequiredFee, SnapshotOfDefaultsPricesTheSame) {
  // The snapshot derives its threshold from stored durations and reserve instead of the built-in
  // constant, so the rows on either side of 1,135,296,000 seconds check that both ways agree.
  v1::UploadSessionFeeSnapshot snapshot = SessionSnapshot(DefaultParams());
  for (const FeeCase& c : kDealFees) {
    EXPECT_EQ(RequiredFee(snapshot, c.size, c.duration), I(c.fee))
        << "size " << c.size << " duration " << c.duration;
  }
}

TEST(RequiredFee, SetWithoutPriceAbortsInsteadOfPricingAtZero) {
  v1::Params noBase = DefaultParams();
  noBase.clear_base_fee_per_byte_per_day();
  EXPECT_THROW(RequiredFee(noBase, 1000, 86400), std::invalid_argument);
  EXPECT_EQ(RequiredFee(noBase, 0, 86400), math::Int(50'000));  // only the fixed fee is read

  v1::Params noFixed = DefaultParams();
  noFixed.clear_fixed_fee_per_intent();
  // The fixed fee is read before the size is looked at, so its absence throws even for a deal
  // without bytes.
  EXPECT_THROW(RequiredFee(noFixed, 0, 86400), std::invalid_argument);
}

TEST(RequiredFee, ResultPastTheAmountBoundAborts) {
  v1::Params params = DefaultParams();
  params.set_base_fee_per_byte_per_day(math::Int::maxValue().toString());
  // Two bytes are enough: doubling the largest amount already passes the 256-bit bound.
  EXPECT_THROW(RequiredFee(params, 2, 86400), math::AmountOverflow);
}

TEST(RequiredFee, SnapshotReadsItsOwnDurationsAndReserve) {
  v1::UploadSessionFeeSnapshot s;
  s.set_base_fee_per_byte_per_day("1");
  s.set_fixed_fee_per_intent("10");
  // Reserve 0 and unset durations: the threshold is 946,080,000 itself, and no premium.
  EXPECT_EQ(RequiredFee(s, 1, 946'080'001), math::Int(10'950 + 10));
  // At the threshold the deal is still ordinary, but it spans exactly 10,950 days. With no premium
  // it therefore costs the same as the permanent deal above, and so does one a second shorter,
  // whose last day is rounded up.
  EXPECT_EQ(RequiredFee(s, 1, 946'080'000), math::Int(10'950 + 10));
  EXPECT_EQ(RequiredFee(s, 1, 946'079'999), math::Int(10'950 + 10));
  EXPECT_EQ(RequiredFee(s, 1, 86'401), math::Int(2 + 10));

  // A shorter maximum lowers the threshold.
  s.set_max_intent_duration_seconds(100 * 86'400);
  // The 50 % reserve puts the margin at 1,419,120,000 seconds, far above the 100-day maximum of
  // 8,640,000, so the maximum decides.
  s.set_permanent_reserve_bps(5000);
  EXPECT_EQ(RequiredFee(s, 1, 100 * 86'400), math::Int(100 + 10));
  // One second past the maximum makes the deal permanent: it is priced at the default 10,950 days,
  // not 101, and the 50 % premium gives 10,960 × 3 / 2 = 16,440.
  EXPECT_EQ(RequiredFee(s, 1, 100 * 86'400 + 1), math::Int((10'950 + 10) * 3 / 2));

  // Absent base and fixed fees count as zero.
  v1::UploadSessionFeeSnapshot empty;
  EXPECT_EQ(RequiredFee(empty, 1000, 86400), math::Int(0));
  EXPECT_EQ(RequiredFee(empty, 0, 86400), math::Int(0));
}

TEST(RequiredFee, SnapshotWithHugeDurationKeepsOrdinaryDealsOrdinary) {
  v1::UploadSessionFeeSnapshot s;
  s.set_base_fee_per_byte_per_day("1");
  s.set_fixed_fee_per_intent("0");
  s.set_permanent_reserve_bps(2000);
  s.set_permanent_duration_seconds(std::numeric_limits<int64_t>::max());
  // The reserve margin of such a duration is past 64 bits; the threshold stays at the maximum
  // duration, so a one-day deal is one day and the permanent one is priced in whole days.
  EXPECT_EQ(RequiredFee(s, 1, 86'400), math::Int(1));
  // The largest 64-bit value is not a multiple of 86,400, so dividing and adding 1 gives the
  // rounded-up day count without overflowing.
  int64_t days = std::numeric_limits<int64_t>::max() / 86'400 + 1;
  EXPECT_EQ(RequiredFee(s, 1, 0), math::Int(days) + math::Int(days) * 2000 / 10000);
}

// At 1/200 KVL per GiB, five GiB cost exactly the 1/40 KVL floor, so the first size to rise above
// it is one byte more, which starts a sixth GiB. The largest 64-bit size starts 2^33 GiB, which
// checks that rounding up does not overflow.
TEST(CreateIntentFee, PerStartedGiBWithTheServiceFeeAsFloor) {
  v1::Params params = DefaultParams();
  struct {
    int64_t size;
    math::Int fee;
  } cases[] = {
      {-1, kvlDiv(40)},
      {0, kvlDiv(40)},
      {1, kvlDiv(40)},
      {5 * kGiB, kvlDiv(40)},
      {5 * kGiB + 1, kvlDiv(200) * 6},
      {6 * kGiB, kvlDiv(200) * 6},
      {std::numeric_limits<int64_t>::max(), kvlDiv(200) * (int64_t{1} << 33)},
  };
  for (const auto& c : cases) EXPECT_EQ(CreateIntentFee(params, c.size), c.fee) << c.size;
}

TEST(CreateIntentFee, AbsentAndZeroInputsAreDistinct) {
  v1::Params params = DefaultParams();
  params.clear_create_intent_fee_per_gib();              // absent: 0.005 KVL
  params.mutable_service_fees()->clear_create_intent();  // absent: 0.025 KVL
  EXPECT_EQ(CreateIntentFee(params, 6 * kGiB), kvlDiv(200) * 6);
  EXPECT_EQ(CreateIntentFee(params, 1), kvlDiv(40));

  params.set_create_intent_fee_per_gib("0");
  params.mutable_service_fees()->set_create_intent("0");
  // A set "0" switches both the price and the floor off, where absent values brought the defaults
  // back above.
  EXPECT_EQ(CreateIntentFee(params, 6 * kGiB), math::Int(0));

  v1::UploadSessionFeeSnapshot snapshot;  // both absent count as zero
  EXPECT_EQ(CreateIntentFee(snapshot, 6 * kGiB), math::Int(0));
  snapshot.set_create_intent_fee_per_gib("7");
  snapshot.set_create_intent_fee_floor("20");
  // One byte past 2 GiB starts a third: 3 × 7 = 21, just over the floor of 20. A single GiB costs
  // 7 and is raised to 20.
  EXPECT_EQ(CreateIntentFee(snapshot, 2 * kGiB + 1), math::Int(21));
  EXPECT_EQ(CreateIntentFee(snapshot, kGiB), math::Int(20));
}

TEST(CancellationFee, ShareOfEscrowRaisedToMinimumAndCutToEscrow) {
  v1::Params params = DefaultParams();
  struct {
    math::Int escrow;
    uint32_t rate;
    math::Int fee;
  } cases[] = {
      {kvlDiv(20), 1000, kvlDiv(100)},   // 5×10^15 raised to the 0.01 KVL minimum
      {kvlDiv(200), 1000, kvlDiv(200)},  // the minimum cut down to the escrow
      {kvl(1), 1000, kvlDiv(10)},
      {kvl(1), 10000, kvl(1)},
      {kvl(1), 20000, kvl(1)},  // never more than the escrow
      {0, 1000, 0},
      {-5, 1000, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CancellationFeeAt(params, c.escrow, c.rate), c.fee)
        << c.escrow.toString() << " " << c.rate;
  }
  // This form takes its rate from the parameters, so it must match the 1000 bps row of the table.
  EXPECT_EQ(CancellationFee(params, kvl(1)), kvlDiv(10));  // cancellation_fee_bps 1000

  params.clear_min_cancellation_fee();  // absent: 0.01 KVL
  EXPECT_EQ(CancellationFeeAt(params, kvlDiv(20), 1000), kvlDiv(100));

  v1::UploadSessionFeeSnapshot snapshot;  // absent minimum: zero
  // With no minimum in force the plain 10 % stands: a tenth of 1/20 KVL is 1/200, where the
  // parameter form above raised it to 1/100.
  EXPECT_EQ(CancellationFeeAt(snapshot, kvlDiv(20), 1000), kvlDiv(200));
  snapshot.set_min_cancellation_fee("1000");
  // Ten per cent is 500, raised to the minimum of 1000. For the escrow of 700 below, the share of
  // 70 is also raised to 1000 and then cut to 700.
  EXPECT_EQ(CancellationFeeAt(snapshot, math::Int(5000), 1000), math::Int(1000));
  EXPECT_EQ(CancellationFeeAt(snapshot, math::Int(700), 1000), math::Int(700));
  EXPECT_EQ(CancellationFeeAt(snapshot, math::Int(0), 1000), math::Int(0));
}

TEST(BpsOf, FloorOfTheShare) {
  EXPECT_EQ(bpsOf(9999, 1), 0);
  EXPECT_EQ(bpsOf(10000, 1), 1);
  EXPECT_EQ(bpsOf(12345, 5000), 6172);
  EXPECT_EQ(bpsOf(12345, 10000), 12345);
  EXPECT_EQ(bpsOf(12345, 0), 0);
  // A 75-digit amount must keep all its digits: one basis point simply drops the last four.
  EXPECT_EQ(bpsOf(I("115792089237316195423570985008687907853269984665640564039457584007913129"), 1),
            I("11579208923731619542357098500868790785326998466564056403945758400791"));
}

// The exact shares of 9999 are 999.9, 499.95 and 249.975. Rounding down frees 2.825 wei, which
// lifts the miners from 8249.175 to 8252. In the last row the rates total 10,000, so nothing is
// left for them.
TEST(SplitFeeShares, BeneficiariesTakeTheFloorAndMinersTheRest) {
  struct {
    int64_t amount;
    uint32_t foundation, validator, retrieval;
    int64_t wantFoundation, wantValidator, wantRetrieval, wantMiners;
  } cases[] = {
      {10000, 1000, 500, 250, 1000, 500, 250, 8250},
      // Each floor is taken alone, so the miners keep all three remainders.
      {9999, 1000, 500, 250, 999, 499, 249, 8252},
      {7, 0, 0, 0, 0, 0, 0, 7},
      {0, 1000, 500, 250, 0, 0, 0, 0},
      {100, 5000, 3000, 2000, 50, 30, 20, 0},
  };
  for (const auto& c : cases) {
    const FeeShares s = splitFeeShares(c.amount, c.foundation, c.validator, c.retrieval);
    EXPECT_EQ(s.foundation, c.wantFoundation) << c.amount;
    EXPECT_EQ(s.validator, c.wantValidator) << c.amount;
    EXPECT_EQ(s.retrieval, c.wantRetrieval) << c.amount;
    EXPECT_EQ(s.miners, c.wantMiners) << c.amount;
  }
}

// The capped row takes 50 % of 10,000, which is 5000, and the 10 % cap cuts it to 1000. A stake of
// 5000 with a cap of 1 bps has a cap of 0, so nothing is slashed.
TEST(ProofSlashAmount, AtLeastOneWeiWithinTheCap) {
  struct {
    uint32_t bps;
    uint32_t capBps;
    math::Int stake;
    math::Int slash;
  } cases[] = {
      {100, 10000, 50, 1},  // rounds to 0, raised to 1 wei
      {100, 10000, kvl(1000), kvl(10)},
      {100, 0, kvl(1000), kvl(10)},  // cap 0 means 10000
      {100, 1, 5000, 0},             // the cap's 0 wins over the 1-wei floor
      {5000, 1000, 10000, 1000},     // capped
      {10000, 10000, 10000, 10000},
      {0, 10000, kvl(1), 0},  // slashing off
      {100, 10000, 0, 0},
      {100, 10000, -100, 0},
  };
  for (const auto& c : cases) {
    v1::Params params = DefaultParams();
    params.set_proof_failure_slash_bps(c.bps);
    params.set_proof_failure_slash_cap_bps(c.capBps);
    EXPECT_EQ(ProofSlashAmount(params, c.stake), c.slash)
        << c.bps << " " << c.capBps << " " << c.stake.toString();
  }
}

// A slack of 1 bps leaves 9999 bps of 1000 KVL, which is 999.9 KVL. The minimum of 999 wei gives
// 899.1 and is rounded down to 899.
TEST(MinServingStake, MinimumStakeLessTheClampedSlack) {
  struct {
    const char* minStake;
    uint32_t slack;
    math::Int floor;
  } cases[] = {
      {"1000000000000000000000", 1000, kvl(900)},
      {"1000000000000000000000", 0, kvl(900)},     // 0 means 1000
      {"1000000000000000000000", 9000, kvl(500)},  // above 5000 means 5000
      {"1000000000000000000000", 5000, kvl(500)},
      {"1000000000000000000000", 1, I("999900000000000000000")},
      {"999", 1000, 899},
      {"0", 1000, 0},
      {"-7", 1000, 0},
      {"", 1000, 0},  // absent
  };
  for (const auto& c : cases) {
    v1::Params params = DefaultParams();
    params.set_min_miner_stake(c.minStake);
    params.set_serving_stake_slack_bps(c.slack);
    EXPECT_EQ(MinServingStake(params), c.floor) << c.minStake << " " << c.slack;
  }
}

TEST(SessionSnapshot, FreezesTheFeeFieldsAndTheBuiltInConstants) {
  v1::Params params = DefaultParams();
  // The rates are all different, so a snapshot that copied one into the wrong field would fail.
  params.set_foundation_share_bps(11);
  params.set_validator_share_bps(22);
  params.set_retrieval_share_bps(33);
  params.set_cancellation_fee_bps(44);
  params.set_voluntary_cancellation_fee_bps(55);
  params.clear_min_cancellation_fee();
  // A set zero stands next to the cleared amount above, to show that the snapshot keeps the two
  // apart instead of filling in defaults.
  params.mutable_service_fees()->set_finalize("0");

  v1::UploadSessionFeeSnapshot s = SessionSnapshot(params);
  EXPECT_EQ(s.base_fee_per_byte_per_day(), "63578000");
  EXPECT_EQ(s.fixed_fee_per_intent(), "50000");
  EXPECT_EQ(s.create_intent_fee_per_gib(), "5000000000000000");
  EXPECT_EQ(s.create_intent_fee_floor(), "25000000000000000");
  EXPECT_EQ(s.batch_commit_fee(), "5000000000000000");
  EXPECT_EQ(s.finalize_fee(), "0");         // a set zero stays zero
  EXPECT_EQ(s.min_cancellation_fee(), "");  // an absent amount stays absent
  EXPECT_EQ(s.permanent_reserve_bps(), 2000u);
  EXPECT_EQ(s.permanent_duration_seconds(), 946'080'000);
  EXPECT_EQ(s.max_intent_duration_seconds(), 3'153'600'000);
  EXPECT_EQ(s.foundation_share_bps(), 11u);
  EXPECT_EQ(s.validator_share_bps(), 22u);
  EXPECT_EQ(s.retrieval_share_bps(), 33u);
  EXPECT_EQ(s.cancellation_fee_bps(), 44u);
  EXPECT_EQ(s.voluntary_cancellation_fee_bps(), 55u);
}

}  // namespace
}  // namespace korvel::storage
