/*
 * Checks that a miner is found only by the exact address text it was stored under, and that the
 * full listing passes over damaged records. Miners are put into the store through the fixture,
 * then read back through the handlers.
 */
#include "x/storage/keeper/queries/miner_queries.h"

#include <gtest/gtest.h>

#include "config/address.h"
#include "x/storage/keeper/queries/queries_fixture.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

using testing::activeMiner;
using testing::bech;

class MinerQueriesTest : public testing::QueriesTest {};

TEST_F(MinerQueriesTest, OnlyTheStoredAddressFindsTheMiner) {
  putMiner(activeMiner(bech(0x51)));
  v1::QueryMinerRequest req;
  req.set_miner_address(bech(0x51));
  auto found = QueryMiner(k(), ctx(), req);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_EQ(found->miner().miner_address(), bech(0x51));

  // Another spelling of the same address, tried below as converted and in lower case; neither may
  // match, because the lookup does not normalize its key.
  const std::string hex = config::Bech32ToLegacyAddress(bech(0x51)).value();
  std::string lower = hex;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  // The leading space shows that the address is not trimmed either.
  for (const std::string& other : {hex, lower, " " + bech(0x51), bech(0x52), std::string()}) {
    req.set_miner_address(other);
    auto got = QueryMiner(k(), ctx(), req);
    ASSERT_FALSE(got) << other;
    EXPECT_TRUE(got.error().is(ErrMinerNotFound));
    EXPECT_EQ(got.error().text(), "miner not found");
  }
}

TEST_F(MinerQueriesTest, MinersSkipRecordsThatDoNotDecode) {
  for (uint8_t fill : {0x53, 0x51, 0x52}) putMiner(activeMiner(bech(fill)));
  // Damages the middle one of the three fills, so the listing must carry on past it.
  corrupt(minerKey(bech(0x52)));
  auto got = QueryMiners(k(), ctx(), {});
  ASSERT_TRUE(got);
  std::vector<std::string> addresses;
  for (const auto& m : got->miners()) addresses.push_back(m.miner_address());
  std::vector<std::string> want = {bech(0x51), bech(0x53)};
  // Sorted as text because the order of bech32 strings need not follow the order of the fill
  // bytes.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(addresses, want);
}

}  // namespace
}  // namespace korvel::storage
