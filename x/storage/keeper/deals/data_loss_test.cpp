/*
 * Checks the compensation message from end to end, along with the stored records behind it. The
 * fixture sets up one claimable intent and a filled pool, and the tests then vary the pool, the
 * intent or the payout and look at the balance, the pool figure, the recorded service calls and
 * the stored record. Refusals are checked by their exact text where the text is fixed, which also
 * pins the order of the checks.
 */
#include "x/storage/keeper/deals/data_loss.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/address.h"
#include "chain/coins.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/recording_services.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

using testing::account;
using testing::bech;
using testing::kDenom;
using testing::kGenesisTime;

// Starts each test with intent_lost, owned by bech(1) with a paid fee of 700, and a pool of 1000.
// The storage module account is funded with 10,000, well above the pool, so a claim of 1001 is
// refused because of the pool figure and not for want of coins.
class DataLossTest : public testing::KeeperTest {
 protected:
  DataLossTest() : rs_(keeper_) {
    keeper_.SetNeighbourServices(rs_.all());
    EXPECT_TRUE(host_.fund(chain::moduleAddress("storage"),
                           chain::Coins::of(std::string(kDenom), math::Int(10'000))));
    v1::Intent paid = testing::paidIntent("intent_lost", bech(1));
    paid.set_paid_fee("700");
    putIntent(paid);
    setPool("1000");
  }

  // Reads the pools and writes them back with one field changed, so the other pools keep their
  // values.
  void setPool(const std::string& wei) {
    v1::RewardPools pools = k().GetRewardPools(ctx()).value();
    pools.set_slashed_compensation(wei);
    ASSERT_TRUE(k().SetRewardPools(ctx(), pools));
  }
  std::string pool() { return k().GetRewardPools(ctx()).value().slashed_compensation(); }
  math::Int balance(BytesView address) {
    return host_.bank().GetBalance(ctx(), address, kDenom).amount;
  }
  // The default authority is the one the keeper accepts; tests of the signer check pass another.
  Result<v1::MsgCompensateDataLossResponse> compensate(const std::string& id,
                                                       const std::string& authority = bech(0xa0)) {
    v1::MsgCompensateDataLoss msg;
    msg.set_authority(authority);
    msg.set_intent_id(id);
    return CompensateDataLoss(k(), ctx(), msg);
  }

  testing::RecordingServices rs_;
};

TEST_F(DataLossTest, PaysTheOwnerFromThePoolAndRecordsIt) {
  // The padding around the id shows that it is trimmed; the record, its key and the event below
  // all carry the bare id.
  auto r = compensate(" \tintent_lost\n");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->recipient(), bech(1));
  EXPECT_EQ(r->amount_wei(), "700");
  EXPECT_EQ(balance(account(1)), math::Int(700));
  EXPECT_EQ(pool(), "300");
  // Comparing the whole list also proves that the payout was the sole service call recorded.
  EXPECT_EQ(rs_.calls, std::vector<std::string>{"payOutInt(" + bech(1) + ", 700)"});

  auto rec = GetDataLossCompensation(k(), ctx(), "intent_lost");
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->intentId, "intent_lost");
  EXPECT_EQ(rec->recipient, bech(1));
  EXPECT_EQ(rec->amount, Amount(700));
  // The payment time is the block time of the test context, 5 seconds after kGenesisTime.
  EXPECT_EQ(rec->paidAtUnix, kGenesisTime + 5);
  EXPECT_EQ(keysUnder(kDataLossCompensationPrefix),
            std::vector<std::string>{hexEncode(DataLossCompensationKey("intent_lost"))});

  const chain::Event want{"korvel.storage.data_loss_compensated",
                          {{"intent_id", "intent_lost"},
                           {"recipient", bech(1)},
                           {"amount_wei", "700"},
                           {"compensation_pool_wei", "300"},
                           {"authority", bech(0xa0)}}};
  EXPECT_EQ(ctx().events().events().back(), want);
}

TEST_F(DataLossTest, SecondClaimIsRefusedEvenAfterTheIntentIsGone) {
  ASSERT_TRUE(compensate("intent_lost"));
  // With the intent gone, a lookup made first would answer "intent not found"; the expected text
  // proves that the payment record is consulted before it.
  kv().remove(intentKey("intent_lost"));
  auto again = compensate("intent_lost");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "intent intent_lost was already compensated: invalid request");
  EXPECT_EQ(balance(account(1)), math::Int(700));
}

TEST_F(DataLossTest, PoolHoldingExactlyTheClaimIsEmptied) {
  // Pool and fee are both 700, the boundary where the claim must still pass.
  setPool("700");
  ASSERT_TRUE(compensate("intent_lost"));
  EXPECT_EQ(pool(), "0");
}

// Each case passes the checks that come before the one it is meant to fail, so moving a check in
// CompensateDataLoss can change the text a case gets.
TEST_F(DataLossTest, RefusalsInOrder) {
  v1::Intent unpaid = testing::paidIntent("intent_unpaid", bech(1));
  putIntent(unpaid);
  v1::Intent badOwner = testing::paidIntent("intent_bad_owner", "0xnot-an-account");
  badOwner.set_paid_fee("5");
  putIntent(badOwner);
  v1::Intent rich = testing::paidIntent("intent_rich", bech(2));
  rich.set_paid_fee("1001");
  putIntent(rich);
  // Written directly, with no intent stored under this id, so the refusal can come from the record
  // alone.
  ASSERT_TRUE(SetDataLossCompensation(k(), ctx(), "intent_done", bech(3), Amount(1), 1));

  struct Case {
    std::string id;
    std::string authority;
    std::string want;
  };
  const Case cases[] = {
      // The authority is judged before the id is read.
      {"", "", "expected gov account as only signer for proposal message"},
      {"intent_lost", bech(1), "expected gov account as only signer for proposal message"},
      {"  ", bech(0xa0), "intent_id is required: invalid request"},
      {"intent_done", bech(0xa0), "intent intent_done was already compensated: invalid request"},
      {"intent_none", bech(0xa0), "intent intent_none: intent not found"},
      {"intent_unpaid", bech(0xa0),
       "intent intent_unpaid has no paid storage fee; only finalized deals can be compensated: "
       "invalid request"},
      {"intent_bad_owner", bech(0xa0), ""},  // text below: the decoder's own
      {"intent_rich", bech(0xa0),
       "slashed compensation pool holds 1000 wei, claim needs 1001 wei: insufficient funds"},
  };
  for (const auto& c : cases) {
    auto r = compensate(c.id, c.authority);
    ASSERT_FALSE(r) << c.id;
    // An empty want marks the bad owner case. Its message ends in the address decoder's own words,
    // so the error kind and the leading text are compared instead.
    if (c.want.empty()) {
      EXPECT_TRUE(r.error().is(ErrInvalidRequest));
      EXPECT_TRUE(r.error().text().starts_with("intent owner \"0xnot-an-account\": "))
          << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.want) << c.id;
    }
  }
  // Holds for the whole table of cases: no refusal got as far as the payout or touched the pool.
  EXPECT_TRUE(rs_.calls.empty());
  EXPECT_EQ(pool(), "1000");
}

TEST_F(DataLossTest, FailedPayoutIsInsufficientFunds) {
  // The scripted result stands in for the payout's own, making it fail after the earlier checks
  // have passed.
  rs_.script["payOutInt"] = [](const chain::Context&) -> Result<void> {
    return fail(Error("bank says no"));
  };
  auto r = compensate("intent_lost");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrInsufficientFunds));
  EXPECT_EQ(r.error().text(), "compensation payout: bank says no: insufficient funds");
  // No record may remain after a failed payout, or the next claim would be refused as already
  // compensated.
  EXPECT_FALSE(GetDataLossCompensation(k(), ctx(), "intent_lost").has_value());
}

TEST_F(DataLossTest, WalkSkipsUndecodableValuesAndStops) {
  ASSERT_TRUE(SetDataLossCompensation(k(), ctx(), "a", bech(1), Amount(1), 10));
  // Both bytes have the varint continuation bit set, so a protobuf parse runs out of input inside
  // the first tag.
  kv().set(DataLossCompensationKey("b"), Bytes{0xff, 0xff});
  ASSERT_TRUE(SetDataLossCompensation(k(), ctx(), "c", bech(2), Amount(2), 20));
  ASSERT_TRUE(SetDataLossCompensation(k(), ctx(), "d", bech(3), Amount(3), 30));
  EXPECT_FALSE(GetDataLossCompensation(k(), ctx(), "b").has_value());
  std::vector<std::string> seen;
  IterateDataLossCompensations(k(), ctx(), [&](const DataLossCompensationRecord& r) {
    seen.push_back(r.intentId);
    return r.intentId == "c";
  });
  // b is passed over without ending the walk, c is seen and stops it, and d is not reached.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "c"}));
}

}  // namespace
}  // namespace korvel::storage
