/*
 * Checks the one-time genesis set-up through the state, events and log lines it leaves behind. The
 * tests arrange a chain, for example with a stored airdrop recipient, coins minted early or
 * imported pools, call InitTokenomics through init and read back supply, balances, pools and
 * recipients. Dumps of the store taken before and after prove that a repeated or failed call
 * changed nothing. Any arrangement has to precede the first successful init, because the marker
 * turns later calls into no-ops.
 */
#include "x/storage/keeper/economy/tokenomics.h"

#include <string>

#include <gtest/gtest.h>

#include "chain/address.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/economy_fixture.h"
#include "x/storage/keeper/economy/emission_decay.h"
#include "x/storage/keeper/economy/token_release.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace tokenomics_test {

using testing::account;
using testing::bech;

// One whole coin is 10^18 base units. It is a math::Int because the target of 5,000,000,000 coins
// is 5 * 10^27, far beyond 64 bits.
const math::Int kKvl = math::Int(1'000'000'000'000'000'000);

class TokenomicsTest : public testing::EconomyTest {
 protected:
  Result<void> init(std::string_view foundation = "", std::string_view retrieval = "") {
    return InitTokenomics(k(), ctx(), foundation, retrieval);
  }
  void setAirdrop(const std::string& text) {
    kv().set(singletonKey(kAirdropAddressKey), asBytes(text));
  }
  bool marker() { return TokenomicsInitialized(k(), ctx()); }
};

TEST_F(TokenomicsTest, AFreshChainMintsTheTargetAndBooksTheFivePools) {
  const std::string hex = "0x" + hexEncode(account(0x11));
  ASSERT_TRUE(init(hex, ""));
  EXPECT_EQ(supply(), kKvl * 5'000'000'000);
  EXPECT_EQ(moduleBalance("storage"), kKvl * 5'000'000'000);
  EXPECT_EQ(moduleBalance("supply"), 0);
  const v1::RewardPools p = pools();
  // The five shares of 5,000 million coins are 3,000, 750, 500, 500 and 250 million, or 60, 15,
  // 10, 10 and 5 percent.
  EXPECT_EQ(p.storage_pool_remaining(), "3000000000000000000000000000");
  EXPECT_EQ(p.validator_pool_remaining(), "750000000000000000000000000");
  EXPECT_EQ(p.foundation_pool_remaining(), "500000000000000000000000000");
  EXPECT_EQ(p.retrieval_pool_remaining(), "500000000000000000000000000");
  EXPECT_EQ(p.airdrop_pool_remaining(), "250000000000000000000000000");
  EXPECT_EQ(p.permanent_fund_remaining(), "0");
  EXPECT_TRUE(marker());
  EXPECT_EQ(TokensReleased(k(), ctx()), 0);
  EXPECT_EQ(toString(*kv().get(singletonKey(kTokensReleasedKey))), "0");
  EXPECT_EQ(tokenomicsAddress(k(), ctx(), kFoundationAddressKey), bech(0x11));
  // An empty recipient writes no key at all, so the "" below comes from absence and not from an
  // empty record.
  EXPECT_FALSE(kv().has(singletonKey(kRetrievalAddressKey)));
  EXPECT_EQ(RetrievalAddress(k(), ctx()), "");
  // The first emission year is booked with the decay anchor at this block.
  EXPECT_EQ(EmissionDecayAnchor(k(), ctx()), testing::kGenesisTime + 5);
  auto year = getEmissionYearState(k(), ctx());
  ASSERT_TRUE(year && *year);
  // 750 million coins, a quarter of the 3,000 million in the storage pool.
  EXPECT_EQ((*year)->storage_budget(), "750000000000000000000000000");
  EXPECT_TRUE(events("korvel.storage.airdrop_allocated").empty());
  auto lines = logs("tokenomics initialized");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field(lines[0], "module"), "x/storage");
  EXPECT_EQ(field(lines[0], "minted"), "5000000000000000000000000000");
  EXPECT_EQ(field(lines[0], "airdrop_paid"), "0");
  EXPECT_EQ(field(lines[0], "foundation"), bech(0x11));
  EXPECT_EQ(field(lines[0], "retrieval"), "");
  EXPECT_TRUE(logs("tokenomics: genesis pre-funding reduced the emission pools").empty());
}

TEST_F(TokenomicsTest, ASecondCallChangesNothing) {
  ASSERT_TRUE(init());
  clearEvents();
  const auto before = dump();
  // This call names two recipients while none is stored, so the unchanged dump also shows that the
  // marker stops it before recipients are filled in.
  ASSERT_TRUE(init(bech(0x11), bech(0x12)));
  EXPECT_EQ(dump(), before);
  EXPECT_TRUE(storageEvents().empty());
}

TEST_F(TokenomicsTest, TheAirdropIsPaidWholeToAStoredRecipient) {
  setAirdrop(bech(0x33));
  ASSERT_TRUE(init());
  // All 250 million coins of the airdrop pool leave "storage", so its balance drops from 5,000 to
  // 4,750 million and the pool is booked as empty.
  EXPECT_EQ(balance(account(0x33)), kKvl * 250'000'000);
  EXPECT_EQ(pools().airdrop_pool_remaining(), "0");
  EXPECT_EQ(moduleBalance("storage"), kKvl * 4'750'000'000);
  auto e = events("korvel.storage.airdrop_allocated");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(attr(e[0], "recipient"), bech(0x33));
  EXPECT_EQ(attr(e[0], "amount_wei"), "250000000000000000000000000");
  EXPECT_EQ(attr(e[0], "pool_remaining_wei"), "0");
}

TEST_F(TokenomicsTest, AFailedCallLeavesNothingBehindAndARetryPaysTheAirdropOnce) {
  setAirdrop(bech(0x33));
  // Three 0xff bytes are a varint that never ends, so the params record does not decode and the
  // step that loads params for the decay fails.
  kv().set(singletonKey(kParamsKey), Bytes{0xff, 0xff, 0xff});
  const auto before = dump();
  auto r = init(bech(0x11), bech(0x12));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("tokenomics: load params for decay: "))
      << r.error().text();
  EXPECT_TRUE(r.error().is(ErrInvalidRequest));
  // The earlier dump already holds the broken params, so equality means that mint, payment and
  // recipients were all dropped with the branch.
  EXPECT_EQ(dump(), before);
  EXPECT_EQ(supply(), 0);
  EXPECT_EQ(balance(account(0x33)), 0);
  EXPECT_FALSE(marker());
  EXPECT_TRUE(storageEvents().empty());

  // Without a params record the load succeeds and the same call runs to its end; one payment and
  // one event show no trace of the first try.
  kv().remove(singletonKey(kParamsKey));
  ASSERT_TRUE(init(bech(0x11), bech(0x12)));
  EXPECT_EQ(balance(account(0x33)), kKvl * 250'000'000);
  EXPECT_EQ(supply(), kKvl * 5'000'000'000);
  EXPECT_EQ(events("korvel.storage.airdrop_allocated").size(), 1u);
}

TEST_F(TokenomicsTest, AnInvalidAirdropRecipientFailsBeforeAnyPoolIsWritten) {
  setAirdrop("not-an-address");
  auto r = init();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("tokenomics: airdrop address: ")) << r.error().text();
  EXPECT_FALSE(kv().has(singletonKey(kRewardPoolsKey)));
  EXPECT_FALSE(marker());
  EXPECT_EQ(supply(), 0);
}

TEST_F(TokenomicsTest, RecipientTexts) {
  struct Case {
    std::string foundation;
    std::string retrieval;
    std::string error;  // "" when it succeeds
  };
  // The cases share one chain and the failing ones come first: had either left a marker, the last
  // call would return early and store no recipients.
  const Case cases[] = {
      {"0x1234", "", "tokenomics: foundation address: "},
      {"", "korvel1qqq", "tokenomics: retrieval address: "},
      {"  " + bech(0x11) + " ", "0x" + hexEncode(account(0x12)), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.foundation + " / " + c.retrieval);
    auto r = init(c.foundation, c.retrieval);
    if (!c.error.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << r.error().text();
      EXPECT_TRUE(r.error().is(ErrInvalidRequest));
      EXPECT_FALSE(kv().has(singletonKey(kFoundationAddressKey)));
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    // Surrounding blanks are trimmed and the hex form is converted, so both recipients are stored
    // in the same text form.
    EXPECT_EQ(tokenomicsAddress(k(), ctx(), kFoundationAddressKey), bech(0x11));
    EXPECT_EQ(tokenomicsAddress(k(), ctx(), kRetrievalAddressKey), bech(0x12));
    EXPECT_EQ(RetrievalAddress(k(), ctx()), bech(0x12));
  }
}

TEST_F(TokenomicsTest, AnExistingRecipientIsNeverReplaced) {
  kv().set(singletonKey(kFoundationAddressKey), asBytes(bech(0x44)));
  ASSERT_TRUE(init(bech(0x11), ""));
  EXPECT_EQ(tokenomicsAddress(k(), ctx(), kFoundationAddressKey), bech(0x44));
}

TEST_F(TokenomicsTest, ABalanceAboveTheTargetMintsNothingAndBooksTheCap) {
  // With 6,000 million coins already in "storage" nothing is minted and the pools are booked for
  // 5,000 million; the other 1,000 million stay in the account without a pool.
  fundStorage(kKvl * 6'000'000'000);
  ASSERT_TRUE(init());
  EXPECT_EQ(supply(), kKvl * 6'000'000'000);
  EXPECT_EQ(amount(pools().storage_pool_remaining()), kKvl * 3'000'000'000);
  EXPECT_EQ(amount(pools().airdrop_pool_remaining()), kKvl * 250'000'000);
  auto lines = logs("tokenomics initialized");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field(lines[0], "minted"), "0");
  EXPECT_EQ(field(lines[0], "pool_total"), (kKvl * 5'000'000'000).toString());
}

TEST_F(TokenomicsTest, AShortfallOfThePrefundedSupplyShrinksThePoolsAndIsLogged) {
  // Coins minted before the tokenomics that sit outside "storage" count against the target.
  auto r = host_.fund(account(0x77), chain::Coins::of(std::string(testing::kDenom), kKvl * 1000));
  ASSERT_TRUE(r);
  ASSERT_TRUE(init());
  // Only 4,999,999,000 coins are minted, since 1,000 exist already. The airdrop pool keeps its
  // full 250 million, so the other four pools bear the shortfall and share 4,749,999,000.
  EXPECT_EQ(moduleBalance("storage"), kKvl * 4'999'999'000);
  const v1::RewardPools p = pools();
  EXPECT_EQ(amount(p.airdrop_pool_remaining()), kKvl * 250'000'000);
  math::Int sum = amount(p.storage_pool_remaining()) + amount(p.validator_pool_remaining()) +
                  amount(p.foundation_pool_remaining()) + amount(p.retrieval_pool_remaining()) +
                  amount(p.airdrop_pool_remaining());
  EXPECT_EQ(sum, kKvl * 4'999'999'000);
  auto lines = logs("tokenomics: genesis pre-funding reduced the emission pools");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field(lines[0], "prefunded_wei"), (kKvl * 1000).toString());
}

TEST_F(TokenomicsTest, AnEmptyStorageAccountBooksZeroPoolsButStillSetsTheMarker) {
  // The supply is already at the target, all of it outside "storage".
  auto r = host_.fund(account(0x77),
                      chain::Coins::of(std::string(testing::kDenom), kKvl * 5'000'000'000));
  ASSERT_TRUE(r);
  ASSERT_TRUE(init());
  // The pools are booked from what "storage" holds, here nothing, and zero pools still count as a
  // completed set-up.
  EXPECT_EQ(pools().storage_pool_remaining(), "0");
  EXPECT_EQ(pools().airdrop_pool_remaining(), "0");
  EXPECT_TRUE(marker());
  EXPECT_EQ(toString(*kv().get(singletonKey(kTokensReleasedKey))), "0");
}

TEST_F(TokenomicsTest, PoolsBookedByAnImportOnlyGetTheMarkerBack) {
  v1::RewardPools imported;
  imported.set_airdrop_pool_remaining("1");
  setPools(imported);
  kv().set(singletonKey(kRetrievalAddressKey), asBytes(bech(0x12)));
  ASSERT_TRUE(init(bech(0x11), bech(0x13)));
  EXPECT_TRUE(marker());
  EXPECT_EQ(supply(), 0);
  EXPECT_EQ(pools().airdrop_pool_remaining(), "1");
  EXPECT_EQ(tokenomicsAddress(k(), ctx(), kFoundationAddressKey), bech(0x11));
  // The imported recipient wins over the 0x13 one passed in, while the missing foundation was
  // filled from the call.
  EXPECT_EQ(tokenomicsAddress(k(), ctx(), kRetrievalAddressKey), bech(0x12));
  // Restoring the marker books no release counter and no emission year; only the fresh booking
  // writes those.
  EXPECT_FALSE(kv().has(singletonKey(kTokensReleasedKey)));
  EXPECT_FALSE(kv().has(singletonKey(kEmissionYearStateKey)));
  auto e = events("korvel.storage.tokenomics_marker_restored");
  ASSERT_EQ(e.size(), 1u);
  // Attributes are compared in order as well as by value; retrieval_missing is false because that
  // recipient was stored beforehand.
  EXPECT_EQ(e[0].attributes, (std::vector<chain::Attribute>{{"marker_missing", "true"},
                                                            {"foundation_missing", "true"},
                                                            {"retrieval_missing", "false"},
                                                            {"funds_moved_wei", "0"}}));
  auto lines = logs("tokenomics: marker restored without reinstall");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(field(lines[0], "funds_moved_wei"), "0");
}

}  // namespace
}  // namespace korvel::storage
