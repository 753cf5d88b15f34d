// The storage queries as a node answers them: by ABCI path, on committed state, with the
// registered error's code and text.

#include <fmt/format.h>

#include "chain/errors.h"
#include "config/address.h"
#include "korvel/storage/v1/query.pb.h"
#include "x/storage/module_fixture.h"

namespace korvel::storage::testing {
namespace {

// Each test starts the host, stores records through the keeper inside write, then asks for them
// with query, which marshals a request and sends it under the service's path. An answer holds
// either response bytes, which the test unmarshals, or a codespace, code and log, which it
// compares exactly. The start call comes before any write or query.
class QueryServiceTest : public StorageModuleTest {
 protected:
  void appendReceipts(const std::string& intentId, int count) {
    write([&](chain::Context& ctx) -> Result<void> {
      for (int i = 0; i < count; ++i) {
        // Splitting i into i / 6 and i % 6 gives every receipt of an intent its own pair of
        // numbers: i = 13 becomes 2 and 1. The hash is i as 64 hex digits, so it differs too.
        auto r = keeper_.AppendReceipt(
            ctx, receiptOf(intentId, i / 6, i % 6, bech(0x51), fmt::format("{:064x}", i), 100));
        if (!r) return r;
      }
      return {};
    });
  }
  ::korvel::testing::QueryResult query(const std::string& method,
                                       const google::protobuf::Message& req) {
    return host_.query("/korvel.storage.v1.Query/" + method, chain::marshal(req));
  }
};

TEST_F(QueryServiceTest, UnfilteredReceiptsAnswerUpToTheScanLimit) {
  start();
  appendReceipts("intent_a", 5000);
  auto all = query("Receipts", v1::QueryReceiptsRequest{});
  ASSERT_TRUE(all.ok()) << all.log;
  v1::QueryReceiptsResponse resp;
  ASSERT_TRUE(chain::unmarshal(all.value, resp));
  EXPECT_EQ(resp.receipts_size(), 5000);

  // One receipt more makes 5001, and it belongs to another intent, so the limit counts the whole
  // chain.
  appendReceipts("intent_b", 1);
  auto over = query("Receipts", v1::QueryReceiptsRequest{});
  EXPECT_EQ(over.codespace, "storage");
  EXPECT_EQ(over.code, 1101u);
  EXPECT_EQ(over.log,
            "receipts: no intent_id filter and more than 5000 receipts on chain; pass intent_id to "
            "narrow the scan: invalid request");
  // Narrowed to one intent, the same chain answers.
  v1::QueryReceiptsRequest one;
  one.set_intent_id("intent_b");
  auto narrowed = query("Receipts", one);
  ASSERT_TRUE(narrowed.ok()) << narrowed.log;
  // resp still holds the 5000 receipts of the first answer, so a size of 1 needs the parse to
  // replace them.
  ASSERT_TRUE(chain::unmarshal(narrowed.value, resp));
  EXPECT_EQ(resp.receipts_size(), 1);
}

TEST_F(QueryServiceTest, NotFoundAnswersCarryNoDetail) {
  start();
  write([&](chain::Context& ctx) { return keeper_.SetMiner(ctx, activeMiner(bech(0x51))); });
  v1::QueryMinerRequest byHex;
  // The stored miner's own address in legacy form: the lookup must miss although the record
  // exists, and the bech32 request at the end finds it.
  byHex.set_miner_address(config::Bech32ToLegacyAddress(bech(0x51)).value());
  v1::QueryIntentRequest missingIntent;
  missingIntent.set_intent_id("intent_missing");
  struct Case {
    std::string method;
    const google::protobuf::Message& req;
    uint32_t code;
    std::string log;
  };
  for (const Case& c : {Case{"Miner", byHex, 1106, "miner not found"},
                        Case{"Intent", missingIntent, 1102, "intent not found"}}) {
    auto got = query(c.method, c.req);
    EXPECT_EQ(got.codespace, "storage") << c.method;
    EXPECT_EQ(got.code, c.code) << c.method;
    EXPECT_EQ(got.log, c.log) << c.method;
  }
  v1::QueryMinerRequest byBech;
  byBech.set_miner_address(bech(0x51));
  EXPECT_TRUE(query("Miner", byBech).ok());
}

TEST_F(QueryServiceTest, EmptyRecordsTravelWithTheirAmountsWritten) {
  start();
  auto pools = query("RewardPools", v1::QueryRewardPoolsRequest{});
  ASSERT_TRUE(pools.ok()) << pools.log;
  v1::QueryRewardPoolsResponse resp;
  ASSERT_TRUE(chain::unmarshal(pools.value, resp));
  EXPECT_EQ(resp.pools().storage_pool_remaining(), "0");
  EXPECT_EQ(resp.pools().slashed_compensation(), "0");
  auto stats = query("ChainStats", v1::QueryChainStatsRequest{});
  ASSERT_TRUE(stats.ok()) << stats.log;
  // Fields at their proto3 default take no bytes, so all-zero stats are an empty value. The pool
  // amounts above are strings, and "0" is not a string's default.
  EXPECT_TRUE(stats.value.empty());
}

}  // namespace
}  // namespace korvel::storage::testing
