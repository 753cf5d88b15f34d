/*
 * Checks the bounded walk over stored miner records: where it resumes after a cursor, how many
 * miners it hands over and when it reports the end. The fixture stores four miners and two
 * one-byte records that fail to decode, so the tests start from six keys in byte order. The
 * collecting form is judged by its batch and end flag, the visiting form by what its visitor saw,
 * once with a cache kept from walk to walk.
 */
#include "x/storage/keeper/supervision/miner_collection.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/keys.h"

namespace korvel::storage::testing {
namespace {

class MinerCollectionTest : public KeeperTest {
 protected:
  MinerCollectionTest() {
    for (const char* a : {"kv1a", "kv1b", "kv1c", "kv1d"}) putMiner(activeMiner(a));
    // Records that do not decode, one between miners and one after the last.
    kv().set(minerKey("kv1c5"), Bytes{0xff});
    kv().set(minerKey("kv1z"), Bytes{0xff});
  }
  static std::vector<std::string> addresses(const MinerBatch& b) {
    std::vector<std::string> out;
    for (const auto& m : b.miners) out.push_back(m.miner_address());
    return out;
  }
};

TEST_F(MinerCollectionTest, StrictlyAfterTheCursorSkippingWhatDoesNotDecode) {
  using List = std::vector<std::string>;
  struct Case {
    std::string cursor;
    int64_t n;
    List want;
    bool end;
  };
  // The end flag speaks of records, not of miners. Asking for 4 from the start returns all four
  // miners, yet end stays false because kv1z still lies behind kv1d; asking for 9 runs past it and
  // gives true. A count of zero or less returns nothing and claims no end.
  const Case cases[] = {
      {"", 2, {"kv1a", "kv1b"}, false},
      {"", 4, {"kv1a", "kv1b", "kv1c", "kv1d"}, false},  // the last record follows
      {"", 9, {"kv1a", "kv1b", "kv1c", "kv1d"}, true},
      {"kv1a", 1, {"kv1b"}, false},
      {"kv1b", 1, {"kv1c"}, false},
      {"kv1b", 2, {"kv1c", "kv1d"}, false},
      {"kv1c", 1, {"kv1d"}, false},         // past kv1c itself and the record after it
      {"kv1", 2, {"kv1a", "kv1b"}, false},  // a cursor that names no miner
      {"kv1d", 5, {}, true},
      {"kv1y", 1, {}, true},  // only an undecodable record is left
      {"kv1zz", 1, {}, true},
      {"", 0, {}, false},
      {"kv1a", -1, {}, false},
  };
  for (const auto& c : cases) {
    const MinerBatch b = collectMinersBounded(k(), ctx(), c.cursor, c.n);
    EXPECT_EQ(addresses(b), c.want) << c.cursor << " " << c.n;
    EXPECT_EQ(b.end, c.end) << c.cursor << " " << c.n;
  }
}

TEST_F(MinerCollectionTest, ExactlyTheRequestedNumberLeftReachesTheEnd) {
  // With the undecodable tail gone kv1d is the last record, so a request for exactly the two
  // miners after kv1b also learns that nothing follows.
  kv().remove(minerKey("kv1z"));
  const MinerBatch b = collectMinersBounded(k(), ctx(), "kv1b", 2);
  EXPECT_EQ(addresses(b), (std::vector<std::string>{"kv1c", "kv1d"}));
  EXPECT_TRUE(b.end);
  EXPECT_TRUE(collectMinersBounded(k(), ctx(), "", 4).end);
}

TEST_F(MinerCollectionTest, WalkStopsWhenTheVisitorDoes) {
  std::vector<std::string> seen;
  const MinerWalkEnd end = walkMinersBounded(k(), ctx(), "", 10, [&](const v1::Miner& m) {
    seen.push_back(m.miner_address());
    // Returning true ends the walk after the current miner: kv1b is still seen, kv1c is not,
    // although the limit of 10 is far off.
    return m.miner_address() == "kv1b";
  });
  EXPECT_EQ(end, MinerWalkEnd::Stopped);
  EXPECT_EQ(seen, (std::vector<std::string>{"kv1a", "kv1b"}));
}

TEST_F(MinerCollectionTest, CachedWalkSeesRecordsAsStoredNow) {
  // One cache outlives all three walks, so a stale entry would show as an old counter or a wrong
  // list of miners.
  MinerRecordCache cache;
  auto walk = [&] {
    std::vector<std::string> seen;
    walkMinersBounded(
        k(), ctx(), "", 10,
        [&](const v1::Miner& m) {
          seen.push_back(m.miner_address() + ":" + std::to_string(m.challenges_assigned()));
          return false;
        },
        &cache);
    return seen;
  };
  EXPECT_EQ(walk(), (std::vector<std::string>{"kv1a:0", "kv1b:0", "kv1c:0", "kv1d:0"}));
  v1::Miner b = activeMiner("kv1b");
  b.set_challenges_assigned(3);
  putMiner(b);
  kv().set(minerKey("kv1c"), Bytes{0xff});
  putMiner(activeMiner("kv1c5"));  // was undecodable
  EXPECT_EQ(walk(), (std::vector<std::string>{"kv1a:0", "kv1b:3", "kv1c5:0", "kv1d:0"}));
  putMiner(activeMiner("kv1b5"));  // a new record moves every later one along
  kv().remove(minerKey("kv1z"));
  EXPECT_EQ(walk(), (std::vector<std::string>{"kv1a:0", "kv1b:3", "kv1b5:0", "kv1c5:0", "kv1d:0"}));
}

}  // namespace
}  // namespace korvel::storage::testing
