/*
 * Checks the free proof and announcement quotas against a keeper from the test fixture. The tests
 * consume attempts up to a limit, then compare the budget, the refusal text and the stored record,
 * and move to a new epoch by storing another epoch record. They also cover upper-case addresses,
 * records that do not parse, zero limits, empty addresses and the arithmetic behind the
 * announcement limit.
 */
#include "x/storage/keeper/supervision/free_quotas.h"

#include <cctype>
#include <string>

#include <gtest/gtest.h>

#include "chain/address.h"
#include "chain/errors.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/recording_services.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/params.h"

namespace korvel::storage {
namespace {

using testing::activeMiner;
using testing::bech;

constexpr uint64_t kTiB = 1ull << 40;

// Adds one miner address and the recording services to the keeper fixture. The base class has
// built keeper_ before rs_ takes it, and the constructor body hands the services over once both
// exist.
class FreeQuotaTest : public testing::KeeperTest {
 protected:
  FreeQuotaTest() { keeper_.SetNeighbourServices(rs_.all()); }

  // A failed ASSERT in this helper ends only the helper, not the test that called it.
  void setEpoch(const std::string& id, uint64_t index) {
    v1::Epoch e;
    e.set_epoch_id(id);
    e.set_index(index);
    e.set_started_at_unix(testing::kGenesisTime);
    ASSERT_TRUE(SetEpochState(k(), ctx(), e));
  }
  // Reads the stored parameters, applies the change and writes the whole set back, so fields the
  // callback leaves alone keep their values.
  void setParam(const std::function<void(v1::Params&)>& change) {
    v1::Params p = *k().GetParams(ctx());
    change(p);
    ASSERT_TRUE(k().SetParams(ctx(), p));
  }
  std::string miner_ = bech(0x11);
  testing::RecordingServices rs_{keeper_};
};

TEST_F(FreeQuotaTest, ProofQuotaRunsOutAtTheLimitAndRestartsInTheNextEpoch) {
  // No epoch record yet: the counters name "epoch_1".
  for (int i = 0; i < 120; ++i) {
    auto r = ConsumeFreeProofAttempt(k(), ctx(), miner_);
    ASSERT_TRUE(r) << i << ": " << r.error().text();
  }
  EXPECT_EQ(FreeProofAttemptBudget(k(), ctx(), miner_), (FreeQuotaBudget{120, 120}));
  // Attempt 121 finds a count of 120 against a limit of 120 and is refused.
  auto refused = ConsumeFreeProofAttempt(k(), ctx(), miner_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrFreeProofQuotaExhausted));
  EXPECT_EQ(refused.error().text(), "miner " + miner_ +
                                        " used 120 of 120 free proof attempts in epoch epoch_1: "
                                        "free proof attempt quota exhausted for this epoch");
  // A refusal writes nothing, so the count stays at the limit instead of climbing to 121.
  EXPECT_EQ(getFreeProofAttempt(k(), ctx(), miner_)->count, 120u);

  setEpoch("epoch_2", 2);
  // The record of epoch_1 counts as nothing in epoch_2.
  EXPECT_EQ(FreeProofAttemptBudget(k(), ctx(), miner_), (FreeQuotaBudget{0, 120}));
  // The same key is overwritten: the record goes from 120 in epoch_1 to 1 in epoch_2.
  ASSERT_TRUE(ConsumeFreeProofAttempt(k(), ctx(), miner_));
  auto record = getFreeProofAttempt(k(), ctx(), miner_);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->epochId, "epoch_2");
  EXPECT_EQ(record->count, 1u);
}

// With a limit of 3, the lower-case, upper-case and lower-case calls use up one shared bucket, so
// the fourth call is refused although it is only the second in upper case.
TEST_F(FreeQuotaTest, ProofQuotaIsOneBucketPerAccountWhateverTheCase) {
  setParam([](v1::Params& p) { p.set_free_proof_attempts_per_epoch(3); });
  std::string upper = miner_;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Makes sure the upper-case text is a valid account; otherwise it would fall into a bucket of
  // its own and the test would prove nothing about case.
  ASSERT_TRUE(chain::accAddressFromBech32(upper));
  ASSERT_TRUE(ConsumeFreeProofAttempt(k(), ctx(), miner_));
  ASSERT_TRUE(ConsumeFreeProofAttempt(k(), ctx(), upper));
  EXPECT_EQ(FreeProofAttemptBudget(k(), ctx(), upper), (FreeQuotaBudget{2, 3}));
  ASSERT_TRUE(ConsumeFreeProofAttempt(k(), ctx(), miner_));
  auto refused = ConsumeFreeProofAttempt(k(), ctx(), upper);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrFreeProofQuotaExhausted));
  // Exactly one key may exist, the one built from the lower-case address.
  EXPECT_EQ(keysUnder(kFreeProofAttemptPrefix),
            std::vector<std::string>{hexEncode(FreeProofAttemptKey(miner_))});
  // Text that is no account keeps a bucket of its own.
  ASSERT_TRUE(ConsumeFreeProofAttempt(k(), ctx(), "not-an-account"));
  EXPECT_EQ(getFreeProofAttempt(k(), ctx(), "not-an-account")->count, 1u);
}

// Bytes that fail to parse read as no record, so the budget shows 0 used and the next consume
// replaces them with a count of 1.
TEST_F(FreeQuotaTest, UndecodableRecordCountsAsNothing) {
  kv().set(FreeProofAttemptKey(miner_), Bytes{0xff, 0xff});
  EXPECT_EQ(FreeProofAttemptBudget(k(), ctx(), miner_), (FreeQuotaBudget{0, 120}));
  ASSERT_TRUE(ConsumeFreeProofAttempt(k(), ctx(), miner_));
  EXPECT_EQ(getFreeProofAttempt(k(), ctx(), miner_)->count, 1u);
}

TEST_F(FreeQuotaTest, ZeroLimitsAndEmptyAddressesCountNothing) {
  setParam([](v1::Params& p) {
    p.set_free_proof_attempts_per_epoch(0);
    p.set_max_free_announces_per_epoch(0);
  });
  // The miner must exist, so that the zero announcement budget comes from the maximum of 0 and not
  // from a missing record.
  putMiner(activeMiner(miner_));
  ASSERT_TRUE(ConsumeFreeProofAttempt(k(), ctx(), miner_));
  ASSERT_TRUE(ConsumeFreeAnnounceAttempt(k(), ctx(), miner_));
  EXPECT_EQ(FreeProofAttemptBudget(k(), ctx(), miner_), (FreeQuotaBudget{0, 0}));
  EXPECT_EQ(FreeAnnounceAttemptBudget(k(), ctx(), miner_), (FreeQuotaBudget{0, 0}));
  EXPECT_FALSE(getFreeProofAttempt(k(), ctx(), miner_));
  EXPECT_FALSE(getFreeAnnounceAttempt(k(), ctx(), miner_));

  // Restores limits above zero, which leaves the empty address as the only reason why nothing is
  // counted.
  setParam([](v1::Params& p) {
    p.set_free_proof_attempts_per_epoch(120);
    p.set_max_free_announces_per_epoch(60);
  });
  ASSERT_TRUE(ConsumeFreeProofAttempt(k(), ctx(), ""));
  // Succeeds instead of reporting an unknown miner because the empty address is tested before the
  // lookup.
  ASSERT_TRUE(ConsumeFreeAnnounceAttempt(k(), ctx(), ""));
  EXPECT_TRUE(keysUnder(kFreeProofAttemptPrefix).empty());
  EXPECT_TRUE(keysUnder(kFreeAnnounceAttemptPrefix).empty());
}

TEST_F(FreeQuotaTest, AnnounceLimitGrowsWithStakeCappedCapacity) {
  struct Case {
    uint64_t capacity;
    uint32_t maxFree;
    uint64_t weight;
    uint32_t limit;
    const char* stake = "";  // with one TiB per KVL of stake
  };
  // The first row gives 3 + 1 = 4, zero capacity still gives 0 + 1 = 1, and 100 TiB gives 101, cut
  // to 60. A maximum of 0 wins over any capacity.
  const Case cases[] = {
      {kTiB * 7 / 2, 60, kTiB, 4},  // three and a half TiB
      {0, 60, kTiB, 1},
      {100 * kTiB, 60, kTiB, 60},
      {100 * kTiB, 60, 0, 1},  // no free weight: q + 1 counts as 1
      {100 * kTiB, 0, kTiB, 0},
      {100 * kTiB, 60, kTiB, 4, "3000000000000000000"},  // three KVL back 3 of the 100 TiB
  };
  for (const auto& c : cases) {
    v1::Params p = DefaultParams();
    p.set_max_free_announces_per_epoch(c.maxFree);
    p.set_miner_announce_free_weight_bytes(c.weight);
    // At this rate the last row's three KVL cap 100 TiB to 3 TiB, hence 3 + 1 = 4.
    p.set_reward_capacity_bytes_per_kvl(kTiB);
    v1::Miner m = activeMiner(miner_);
    m.set_capacity_bytes(c.capacity);
    m.set_stake(c.stake);
    EXPECT_EQ(freeAnnounceLimit(m, p), c.limit) << c.capacity << " " << c.weight;
  }
}

TEST_F(FreeQuotaTest, AnnounceQuotaFollowsTheMinersLimit) {
  // For a missing miner, consuming is an error while the budget query just reports zeros.
  auto missing = ConsumeFreeAnnounceAttempt(k(), ctx(), miner_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "miner not found");
  EXPECT_EQ(FreeAnnounceAttemptBudget(k(), ctx(), miner_), (FreeQuotaBudget{0, 0}));

  v1::Miner m = activeMiner(miner_);
  m.set_capacity_bytes(kTiB);  // limit 2
  putMiner(m);
  // Stored before the first consume, so that the record and the refusal name epoch_5 and not the
  // fallback id.
  setEpoch("epoch_5", 5);
  ASSERT_TRUE(ConsumeFreeAnnounceAttempt(k(), ctx(), miner_));
  ASSERT_TRUE(ConsumeFreeAnnounceAttempt(k(), ctx(), miner_));
  EXPECT_EQ(FreeAnnounceAttemptBudget(k(), ctx(), miner_), (FreeQuotaBudget{2, 2}));
  auto refused = ConsumeFreeAnnounceAttempt(k(), ctx(), miner_);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(ErrFreeAnnounceQuotaExhausted));
  EXPECT_EQ(refused.error().text(),
            "miner " + miner_ +
                " used 2 of 2 free announcements in epoch epoch_5: free announcement quota "
                "exhausted for this epoch");
  EXPECT_EQ(getFreeAnnounceAttempt(k(), ctx(), miner_)->count, 2u);
}

}  // namespace
}  // namespace korvel::storage
