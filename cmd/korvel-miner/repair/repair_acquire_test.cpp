/*
 * Runs RepairShardSource against a test gateway and test shard holders, from single steps such as
 * verification and the relay up to the whole acquisition. The fixture encodes one segment into six
 * shards and makes slot 2 the lost one, so a correct result equals shards_[2]. The tests set the
 * grid and the answers first, then compare bytes, error texts and request counts. The counts
 * matter as much as the bytes, because they show that a cheaper stage or an early check kept later
 * requests from being sent.
 */
#include "cmd/korvel-miner/repair/repair_acquire.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "cmd/korvel-miner/repair/repair_erasure.h"
#include "cmd/korvel-miner/repair/repair_test_support.h"
#include "cmd/korvel-miner/store/shard_store.h"
#include "testing/fake_network/fake_network.h"

namespace korvel::miner {
namespace {

using namespace repairtest;
namespace pb = ::korvel::storage::v1;

// Member order matters: task_ is built from shards_, and source_ refers to miner_ and the client
// in holders_, so it is declared last and destroyed first.
class RepairAcquireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    miner_ = makeMiner(gateway_.url(), dir_.path());
    // No relay client is passed, so relay requests go through the shared one.
    source_ =
        std::make_unique<RepairShardSource>(*miner_, erasureReconstructor(), &holders_.client);
  }
  std::string hashOf(int i) const { return storage::ShardHash(shards_[static_cast<size_t>(i)]); }
  int64_t size() const { return static_cast<int64_t>(shards_[0].size()); }
  // Describes shard i in segment 0 as committed, with its true hash and size; without an endpoint
  // it can only be reached through the relay.
  GridEntry entry(int i, bool withEndpoint = true) const {
    return {0, i, withEndpoint ? holders_.endpoint(i) : "", hashOf(i), size(), true};
  }
  // Slots 0..5 held by holders 0..5, slot 2 (the lost one) absent.
  void standardGrid() {
    std::vector<GridEntry> g;
    for (int i : {0, 1, 3, 4, 5}) {
      g.push_back(entry(i));
      holders_.serve(i, shards_[static_cast<size_t>(i)]);
    }
    gateway_.setGrid(g);
  }

  std::vector<Bytes> shards_ = encodeSegment(4, 2, 5000);
  pb::RepairTask task_ = taskFor(shards_, 2);
  testdir::TempDir dir_;
  Gateway gateway_;
  Holders holders_;
  std::unique_ptr<Miner> miner_;
  std::unique_ptr<RepairShardSource> source_;
};

TEST_F(RepairAcquireTest, VerificationTexts) {
  const Bytes& b = shards_[2];
  // The first four cases fail one check each, in the order the function makes them. shards_[1] has
  // the right length, so it gets past the size test and is refused by its hash. The last case
  // shows that a "0x" prefix is accepted.
  const struct {
    std::string hash;
    int64_t size;
    Bytes data;
    std::string want;  // empty = accepted
  } cases[] = {
      {" \t", size(), b, "repair shard has no hash commitment to verify against"},
      {hashOf(2), 0, b, "repair shard commitment has no positive size (got 0)"},
      {hashOf(2), size() + 1, b, "repair shard is 5000 bytes, commitment says 5001"},
      {hashOf(2), size(), shards_[1], "root"},  // resolveShardHash's own refusal
      {hashOf(2), size(), b, ""},
      {"0x" + hashOf(2), size(), b, ""},
  };
  for (const auto& c : cases) {
    auto r = verifyRepairShard(c.hash, c.size, c.data);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.hash << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.want;
      EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    }
  }
}

// Each case spoils one field of a fresh copy of a valid task. The gateway must see no request, as
// validation precedes the disk and the network.
TEST_F(RepairAcquireTest, TaskChecksComeFirst) {
  const struct {
    void (*edit)(pb::RepairTask&);
    const char* want;
  } cases[] = {
      {[](pb::RepairTask& t) { t.set_intent_id(" "); }, "repair task names no intent"},
      {[](pb::RepairTask& t) { t.set_shard_hash(""); }, "repair task names no shard hash"},
      {[](pb::RepairTask& t) { t.set_shard_size(-3); },
       "repair task names no positive shard size (got -3)"},
      {[](pb::RepairTask& t) { t.set_shard_index(-1); },
       "repair task has negative segment/shard index (0/-1)"},
  };
  for (const auto& c : cases) {
    pb::RepairTask t = task_;
    c.edit(t);
    auto r = source_->fetchRepairShard(Context(), t);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_TRUE(gateway_.targets().empty());
}

TEST_F(RepairAcquireTest, GoodLocalCopyIsUsedWithoutAnyRequest) {
  const ShardStore store(miner_->shardDir());
  ASSERT_TRUE(store.putShard(kIntent, task_.shard_hash(), shards_[2]));
  auto r = source_->fetchRepairShard(Context(), task_);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, shards_[2]);
  EXPECT_TRUE(gateway_.targets().empty());
  EXPECT_EQ(holders_.hits(), 0u);
}

TEST_F(RepairAcquireTest, DamagedLocalCopyIsIgnored) {
  const ShardStore store(miner_->shardDir());
  // The first file is one byte short and stops at the size test; the second has the right size but
  // another shard's bytes and stops at the hash.
  for (const Bytes& bad : {Bytes(shards_[2].begin(), shards_[2].end() - 1), shards_[1]}) {
    ASSERT_TRUE(store.putShard(kIntent, task_.shard_hash(), bad));
    // Slot 7 lies outside a 4 + 2 segment, yet it serves, because the copy stage looks at the hash
    // and not at the index.
    gateway_.setGrid({{0, 7, holders_.endpoint(7), task_.shard_hash(), size(), true}});
    holders_.serve(7, shards_[2]);
    auto r = source_->fetchRepairShard(Context(), task_);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, shards_[2]);
  }
  // One fetch per round: the damaged file was passed over both times.
  EXPECT_EQ(holders_.hits(), 2u);
}

TEST_F(RepairAcquireTest, WrongBytesFromOneHolderMoveOnToTheNext) {
  // Two slots of the segment carry the wanted bytes; the first holder serves other bytes of
  // the right size.
  gateway_.setGrid({{0, 2, holders_.endpoint(1), task_.shard_hash(), size(), true},
                    {0, 2, holders_.endpoint(2), task_.shard_hash(), size(), true}});
  holders_.serve(1, shards_[0]);
  holders_.serve(2, shards_[2]);
  // With the relay failing as well, the first entry has nothing left to offer, and the search must
  // go on to the second.
  gateway_.relay(relayShardKey(task_.shard_hash()), HttpAnswer::text(404, "gone"));
  auto r = source_->fetchShardFromSources(Context(), kIntent, 0, task_.shard_hash(), size());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, shards_[2]);
}

TEST_F(RepairAcquireTest, EmptyEndpointGoesThroughTheRelayOnly) {
  // The grid spells the hash with a space, a prefix and capitals, while the task has the plain
  // form. The entry must still match, and the relay must be asked under the task's key.
  std::string upper = task_.shard_hash();
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  gateway_.setGrid({{0, 2, "", " 0x" + upper, size(), true}});
  gateway_.relayBytes(task_.shard_hash(), shards_[2]);
  auto r = source_->fetchShardFromSources(Context(), kIntent, 0, task_.shard_hash(), size());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, shards_[2]);
  EXPECT_EQ(holders_.hits(), 0u);
  EXPECT_EQ(gateway_.count("/shards/" + task_.shard_hash() + "?intent=intent-7"), 1u);
}

// The hash is passed with spaces around it but looked up under the bare key, so the relay key must
// be trimmed. Error texts keep the hash as given, hence the three spaces in the "no size" case.
// Wrong bytes read "gateway relay: " without "failed", since the request itself succeeded and the
// verification did not.
TEST_F(RepairAcquireTest, RelayAnswers) {
  const std::string key = task_.shard_hash();
  Bytes longer = shards_[2];
  longer.push_back(0);
  const struct {
    std::string name;
    std::optional<HttpAnswer> answer;
    int64_t size;
    std::string want;
  } cases[] = {
      {"one byte too many", HttpAnswer::text(200, toString(longer)), size(),
       "gateway relay failed: returned more than the committed 5000 bytes"},
      {"status", HttpAnswer::text(503, "busy"), size(), "gateway relay failed: HTTP 503"},
      {"no size", std::nullopt, 0,
       "gateway relay failed: gateway relay: no positive size commitment for shard   " + key},
      {"wrong bytes", HttpAnswer::text(200, toString(shards_[1])), size(), "gateway relay: "},
  };
  for (const auto& c : cases) {
    if (c.answer) gateway_.relay(key, *c.answer);
    const size_t before = gateway_.targets().size();
    auto r = source_->fetchShardCopy(Context(), kIntent, "", "  " + key + " ", c.size);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
    // A case without an answer has size 0 and must be refused before a request goes out.
    EXPECT_EQ(gateway_.targets().size(), before + (c.answer ? 1 : 0)) << c.name;
  }
}

// When both routes fail, the message must name both causes, the direct one in brackets and the
// relay's at the end.
TEST_F(RepairAcquireTest, DirectFailureIsNamedBesideTheRelayFailure) {
  holders_.set(3, HttpAnswer::text(500, "disk on fire"));
  gateway_.relay(task_.shard_hash(), HttpAnswer::text(502, "bad gateway"));
  auto r =
      source_->fetchShardCopy(Context(), kIntent, holders_.endpoint(3), task_.shard_hash(), size());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("direct holder failed ("));
  EXPECT_TRUE(r.error().message().ends_with("); gateway relay failed: HTTP 502"))
      << r.error().message();
}

// A bad status is reported as such, while a field of the wrong type and a cut-off document both
// surface as decode errors, not as exceptions.
TEST_F(RepairAcquireTest, GridFailures) {
  const struct {
    HttpAnswer answer;
    std::string want;
  } cases[] = {
      {HttpAnswer::text(404, "nope"), "shard grid for intent intent-7: HTTP 404"},
      {HttpAnswer::json(200, "{\"shards\": [{\"shard_index\": \"x\"}]}"),
       "decode shard grid for intent intent-7: "},
      {HttpAnswer::json(200, "[1"), "decode shard grid for intent intent-7: "},
  };
  for (const auto& c : cases) {
    gateway_.setGridAnswer(c.answer);
    auto r = source_->segmentShards(Context(), kIntent, 0);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
  }
}

TEST_F(RepairAcquireTest, GridKeepsTheRequestedSegmentInOrder) {
  // The segment 1 entry must vanish. The uncommitted one stays, because segmentShards filters by
  // segment only and leaves the committed flag to its callers.
  gateway_.setGrid({{1, 0, "", "a", 1, true}, {0, 4, "", "b", 1, false}, {0, 1, "", "c", 1, true}});
  auto r = source_->segmentShards(Context(), kIntent, 0);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].shardHash, "b");
  EXPECT_FALSE((*r)[0].committed);
  EXPECT_EQ((*r)[1].shardHash, "c");
  EXPECT_EQ(gateway_.count("/intents/intent-7/shards?segment_index=0"), 1u);
}

// Slots 0, 3 and 5 are read directly. Slot 1's first holder sends garbage and slot 4's refuses, so
// the fourth shard has to come from the later copy of slot 1 at holder 8. That works only if a
// failed fetch leaves the slot open.
TEST_F(RepairAcquireTest, RebuildsFromFourOfFiveAndSaysWhyWhenItCannot) {
  standardGrid();
  holders_.set(1, HttpAnswer::text(200, std::string(5000, 'x')));  // garbage of the right size
  holders_.set(4, HttpAnswer::text(403, "not serving"));
  // Uncommitted and foreign-index entries are never used.
  auto g = std::vector<GridEntry>{entry(0), entry(1), entry(3), entry(4), entry(5)};
  g.push_back({0, 9, holders_.endpoint(9), "ff", size(), true});
  g.push_back({0, 1, holders_.endpoint(6), hashOf(1), size(), false});
  g.push_back({0, 1, holders_.endpoint(8), hashOf(1), size(), true});  // a later copy of slot 1
  holders_.serve(8, shards_[1]);
  gateway_.setGrid(g);

  auto r = source_->fetchRepairShard(Context(), task_);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, shards_[2]);

  // Only three usable: slot 1's second copy gone too.
  holders_.set(8, HttpAnswer::text(404, "gone"));
  // Slots 0, 3 and 5 remain, one short of the four needed. The grid has no entry with the lost
  // shard's hash, so the copy stage reports no committed holder, and the message carries both
  // reasons.
  auto failed = source_->fetchRepairShard(Context(), task_);
  ASSERT_FALSE(failed.has_value());
  const std::string& msg = failed.error().message();
  EXPECT_TRUE(msg.starts_with("direct copy failed (no committed holder for shard " +
                              task_.shard_hash() +
                              " in segment 0 of intent intent-7); "
                              "reconstruction failed: only 3 of 4 required source shards "
                              "readable for segment 0 of intent intent-7"))
      << msg;
}

TEST_F(RepairAcquireTest, TwoGoodCopiesOfOneSlotCountOnce) {
  // Slots 0 (held twice), 1 and 3: three distinct shards of the four needed.
  auto g = std::vector<GridEntry>{entry(0), entry(1), entry(3)};
  // Placed right after the first copy, so slot 0 is already filled when this entry is reached.
  // Counting it again would give four and start a decode with three distinct shards.
  g.insert(g.begin() + 1, {0, 0, holders_.endpoint(6), hashOf(0), size(), true});
  for (int i : {0, 1, 3}) holders_.serve(i, shards_[static_cast<size_t>(i)]);
  holders_.serve(6, shards_[0]);
  gateway_.setGrid(g);
  auto r = source_->reconstructSegmentShard(Context(), task_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "only 3 of 4 required source shards readable for segment 0 of intent intent-7");
  EXPECT_EQ(holders_.hits(), 3u) << "the second copy of slot 0 is never fetched";
}

TEST_F(RepairAcquireTest, ShardIndexOutsideTheSegmentFailsBeforeAnyRequest) {
  pb::RepairTask t = task_;
  // With 4 + 2 shards the valid indexes end at 5, so 6 is the first one outside.
  t.set_shard_index(6);
  auto r = source_->reconstructSegmentShard(Context(), t);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "shard index 6 is outside the 6-shard segment");
  EXPECT_TRUE(gateway_.targets().empty());
}

// The cases cover a missing record, zero in both counts, zero in one count and a full record; each
// zero is replaced by its own default, so 0 + 3 gives 4 + 3.
TEST_F(RepairAcquireTest, ErasurePolicyFromTheChain) {
  korvel::testing::FakeNetwork net;
  miner_->setChain(std::make_shared<ChainQueryClient>(net.chainRpcUrl()));
  const struct {
    std::optional<std::pair<uint32_t, uint32_t>> record;
    int data, parity;
  } cases[] = {
      {std::nullopt, 4, 2},      {std::pair{0u, 0u}, 4, 2}, {std::pair{6u, 0u}, 6, 2},
      {std::pair{0u, 3u}, 4, 3}, {std::pair{2u, 1u}, 2, 1},
  };
  for (const auto& c : cases) {
    pb::Intent intent;
    intent.set_intent_id(kIntent);
    if (c.record) {
      intent.mutable_erasure()->set_data_shards(c.record->first);
      intent.mutable_erasure()->set_parity_shards(c.record->second);
    }
    net.setIntent(intent);
    auto r = source_->repairErasure(Context(), kIntent);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->data, c.data);
    EXPECT_EQ(r->parity, c.parity);
  }
  // A 0 + 0 record rebuilds as 4 + 2.
  pb::Intent zero;
  zero.set_intent_id(kIntent);
  zero.mutable_erasure();
  net.setIntent(zero);
  // The shards were encoded as 4 + 2, so the rebuild succeeds only if the zero counts were
  // replaced before decoding.
  standardGrid();
  auto r = source_->reconstructSegmentShard(Context(), task_);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, shards_[2]);
}

TEST_F(RepairAcquireTest, RebuildThatDoesNotMatchTheTaskIsRefused) {
  standardGrid();
  pb::RepairTask t = task_;
  // The decode itself succeeds and yields shard 2, but the task now commits to shard 1's hash.
  // Both have the same size, so the final hash check has to refuse the result.
  t.set_shard_hash(hashOf(1));
  auto r = source_->reconstructSegmentShard(Context(), t);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("rebuilt shard failed verification: "))
      << r.error().message();
}

}  // namespace
}  // namespace korvel::miner
