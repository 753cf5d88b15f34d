/*
 * Checks the miner split and the beneficiary payouts, above all rounding and partial failure.
 * Split cases run from a table, each on its own deal; payout cases control the outcome through how
 * much the storage account holds and which recipient addresses are stored. Release events are
 * compared as ordered lists of pools, which also pins the order of payment.
 */
#include "x/storage/keeper/payments/fee_split.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "chain/address.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/payments/payments_fixture.h"

namespace korvel::storage {
namespace {

using testing::bech;

class FeeSplitTest : public testing::PaymentsTest {};

TEST_F(FeeSplitTest, MinersShareByReceiptsInAddressOrder) {
  std::vector<std::string> sorted = {bech(0x11), bech(0x22), bech(0x33)};
  // Sorted as text because the split goes by the bech32 string, whose order need not follow that
  // of the underlying bytes. The rounding remainder then falls on a known miner.
  std::sort(sorted.begin(), sorted.end());
  const std::string a = sorted[0], b = sorted[1], c = sorted[2];
  struct Case {
    const char* name;
    std::vector<std::string> receipts;
    int64_t amount;
    std::map<std::string, math::Int> shares;
    int64_t total;
    int64_t invalid;
    bool shared;
  };
  // Receipts are listed out of address order on purpose, so that a split following receipt order
  // would give the remainder to the wrong miner.
  const Case cases[] = {
      {"two to one", {b, a, a}, 100, {{a, 66}, {b, 34}}, 100, 0, true},
      {"one wei over three", {c, a, b}, 1, {{c, 1}}, 1, 0, true},
      {"an address that is no account", {a, "not-bech32"}, 10, {{a, 5}}, 10, 5, true},
      {"no receipts", {}, 10, {}, 0, 0, false},
      {"nothing to share", {a}, 0, {}, 0, 0, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A fresh deal for each case keeps the receipts of one from counting in the next.
    const std::string id = "intent_split_" + std::to_string(n++);
    dealWithReceipts(id, c.receipts);
    auto split = minerShares(k(), ctx(), id, c.amount);
    ASSERT_TRUE(split) << c.name;
    EXPECT_EQ(split->shares, c.shares) << c.name;
    EXPECT_EQ(split->total, c.total) << c.name;
    EXPECT_EQ(split->invalid, c.invalid) << c.name;
    EXPECT_EQ(split->shared, c.shared) << c.name;
  }
}

TEST_F(FeeSplitTest, UnpayableBeneficiaryPartsAreReportedAndOthersStillPaid) {
  fundStorage(1000);
  kv().set(singletonKey(kRetrievalAddressKey), toBytes(bech(0x12)));
  // No foundation recipient is stored.
  const auto out = payFeeBeneficiaries(k(), ctx(), 5, 30, 7);
  // 5 + 30 + 7 = 42, including the foundation's 5 that had nowhere to go.
  EXPECT_EQ(out.total, 42);
  EXPECT_EQ(out.unpaid, 5);
  EXPECT_EQ(balance(testing::account(0x12)), 7);
  EXPECT_EQ(moduleBalance("fee_collector"), 30);
  std::vector<std::string> pools;
  for (const auto& e : events("korvel.storage.release")) pools.push_back(attr(e, "pool"));
  EXPECT_EQ(pools, (std::vector<std::string>{"user_fee_retrieval", "user_fee_validator"}));
}

TEST_F(FeeSplitTest, AFailedValidatorTransferIsUnpaid) {
  // "storage" holds nothing, so every payout fails.
  kv().set(singletonKey(kFoundationAddressKey), toBytes(bech(0x11)));
  // The zero retrieval part is skipped, so unpaid is 1 + 2 = 3.
  const auto out = payFeeBeneficiaries(k(), ctx(), 1, 2, 0);
  EXPECT_EQ(out.unpaid, 3);
  EXPECT_TRUE(events("korvel.storage.release").empty());
}

TEST_F(FeeSplitTest, AFailedSendToTheFeeCollectorIsUnpaidAloneAndStillInTheTotal) {
  // Enough for the foundation and retrieval parts, which go first; the validator send fails.
  fundStorage(8);
  kv().set(singletonKey(kFoundationAddressKey), toBytes(bech(0x11)));
  kv().set(singletonKey(kRetrievalAddressKey), toBytes(bech(0x12)));
  // The 8 wei held cover 1 + 7 exactly, leaving nothing for the validator's 30. The total still
  // comes to 38.
  const auto out = payFeeBeneficiaries(k(), ctx(), 1, 30, 7);
  EXPECT_EQ(out.total, 38);
  EXPECT_EQ(out.unpaid, 30);
  EXPECT_EQ(balance(testing::account(0x11)), 1);
  EXPECT_EQ(balance(testing::account(0x12)), 7);
  EXPECT_EQ(moduleBalance("fee_collector"), 0);
  std::vector<std::string> pools;
  for (const auto& e : events("korvel.storage.release")) pools.push_back(attr(e, "pool"));
  EXPECT_EQ(pools, (std::vector<std::string>{"user_fee_foundation", "user_fee_retrieval"}));
}

TEST_F(FeeSplitTest, TheBurnSinkIsTheAllZeroAccount) {
  auto sink = feeSinkAddress();
  ASSERT_TRUE(sink);
  EXPECT_EQ(*sink, Bytes(20, 0));
}

}  // namespace
}  // namespace korvel::storage
