/*
 * Exercises UpdateParams from the sender check to the stored result. The update helper wraps a
 * parameter set in a message from the accepted authority unless a test names another, so each test
 * varies one side only: who sends, or what is sent.
 */
#include "x/storage/keeper/economy/update_params.h"

#include <gtest/gtest.h>

#include "x/storage/keeper/economy/economy_fixture.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/params.h"

namespace korvel::storage {
namespace {

using testing::bech;

class UpdateParamsTest : public testing::EconomyTest {
 protected:
  Result<v1::MsgUpdateParamsResponse> update(const v1::Params& p,
                                             std::string authority = bech(0xa0)) {
    v1::MsgUpdateParams m;
    m.set_authority(std::move(authority));
    *m.mutable_params() = p;
    return UpdateParams(k(), ctx(), m);
  }
};

TEST_F(UpdateParamsTest, TheAuthorityIsComparedByteForByte) {
  // The same address in capitals is refused, although bech32 itself allows an all-uppercase
  // spelling.
  std::string upper = bech(0xa0);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& who : {upper, std::string(), bech(0xa1)}) {
    auto r = update(DefaultParams(), who);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "expected gov account as only signer for proposal message");
    EXPECT_TRUE(r.error().is(ErrInvalidSigner));
  }
  EXPECT_TRUE(storageEvents().empty());
}

TEST_F(UpdateParamsTest, ARefusedSetChangesNothing) {
  struct Case {
    v1::Params params;
    std::string text;
  };
  v1::Params weights = DefaultParams();
  // The default weights add up to 10000 bps, so changing a single one breaks the sum.
  weights.set_retrieval_weight_bps(1499);
  const Case cases[] = {
      {weights, "invalid params: quality weights must sum to 10000 bps: invalid request"},
      {v1::Params{}, "invalid params: min_intent_size must be positive: invalid request"},
  };
  for (const auto& c : cases) {
    // Taken anew for each case, so a write is pinned on the set that caused it.
    const auto before = dump();
    auto r = update(c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.text);
    EXPECT_TRUE(r.error().is(ErrInvalidRequest));
    EXPECT_EQ(dump(), before);
  }
}

TEST_F(UpdateParamsTest, TheNormalisedSetIsStoredAndReported) {
  v1::Params p = DefaultParams();
  // Zero probes and a switched-off proof requirement are not refused but normalised, to 1800 and
  // true; the interval of 120 is kept as sent.
  p.set_retrieval_probes_per_epoch(0);
  p.set_require_proof_for_rewards(false);
  p.set_epoch_interval_seconds(120);
  auto r = update(p);
  ASSERT_TRUE(r) << r.error().text();
  // A response without fields encodes to zero bytes.
  EXPECT_EQ(r->ByteSizeLong(), 0u);
  auto stored = k().GetParams(ctx());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->retrieval_probes_per_epoch(), 1800u);
  EXPECT_TRUE(stored->require_proof_for_rewards());
  EXPECT_EQ(stored->epoch_interval_seconds(), 120);
  auto e = storageEvents();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].type, "korvel.storage.update_params");
  EXPECT_EQ(e[0].attributes, (std::vector<chain::Attribute>{{"authority", bech(0xa0)}}));
}

}  // namespace
}  // namespace korvel::storage
