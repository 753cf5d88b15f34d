/*
 * Runs probe generation on the challenge fixture's keeper and compares the returned counters, the
 * stored document and the challenges written. Most cases go through advance(), which forms the
 * epoch id from the index, and read the result back with probes(), which picks challenges by proof
 * type. The sweep case needs setEpoch first, since the sweep takes its epoch from the store.
 */
#include "x/storage/keeper/supervision/retrieval_probes.h"

#include <set>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/supervision/challenge_gen_fixture.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/types/storage_proof.h"

namespace korvel::storage {
namespace {

using testing::bech;

// Above the largest int64, so a signed read or write of the seed anywhere on the path would show
// up.
constexpr uint64_t kBigSeed = 9223372036854788153ull;  // 2^63 + 12345

class ProbeGenTest : public testing::ChallengeGenTest {
 protected:
  ProbeGenTest() {
    // The cases put up to 100 receipts on one miner, so the per-miner cap is raised well above
    // that to leave the other limits in charge.
    setParam([](v1::Params& p) { p.set_retrieval_probes_per_miner_epoch(1000); });
  }
  void setParam(const std::function<void(v1::Params&)>& change) {
    v1::Params p = *k().GetParams(ctx());
    change(p);
    ASSERT_TRUE(k().SetParams(ctx(), p));
  }
  void setEpoch(uint64_t index) {
    v1::Epoch e;
    e.set_epoch_id(fmt::format("epoch_{}", index));
    e.set_index(index);
    e.set_started_at_unix(testing::kGenesisTime);
    ASSERT_TRUE(SetEpochState(k(), ctx(), e));
  }
  // Dereferences the read directly, so a document must already be stored.
  std::string storedDocument() { return toString(*kv().get(Bytes{kProbeGenStateKey})); }
  // On failure this records the error and returns the zeroed result, so the caller's comparison
  // fails instead of the test crashing.
  ProbeGenResult advance(uint64_t index, uint64_t seed, int64_t budget) {
    auto r =
        AdvanceRetrievalProbeGen(k(), ctx(), fmt::format("epoch_{}", index), index, seed, budget);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : ProbeGenResult{};
  }
  std::map<std::string, v1::Challenge> probes() {
    std::map<std::string, v1::Challenge> out;
    for (const auto& [id, c] : challenges()) {
      if (c.proof_type() == kProofTypeRetrievalProbe) out.emplace(id, c);
    }
    return out;
  }
  const std::string miner_ = bech(0x41);
};

TEST_F(ProbeGenTest, HundredOrdinalsGiveAHundredProbesAndAnExactSeed) {
  addMiner(miner_);
  addReceipts(miner_, "intent-a", 100);
  const int64_t now = ctx().blockTimeUnix();

  // The default per-block budget covers the whole epoch in one call.
  EXPECT_EQ(advance(3, kBigSeed, 0), (ProbeGenResult{100, 100, true}));
  // Compares the exact text, which pins the field order and the seed written as a plain unsigned
  // number.
  EXPECT_EQ(storedDocument(),
            R"({"epoch_id":"epoch_3","epoch_index":3,"seed":9223372036854788153,"total":100,)"
            R"("count":100,"attempts":100,"cursor":100,"created":100})");
  auto state = getProbeGen(k(), ctx());
  ASSERT_TRUE(state && *state);
  EXPECT_EQ((*state)->seed, kBigSeed);

  const auto made = probes();
  ASSERT_EQ(made.size(), 100u);
  std::set<std::pair<uint32_t, uint32_t>> slots;
  std::set<uint64_t> nonces;
  for (const auto& [id, c] : made) {
    EXPECT_TRUE(id.starts_with("rp_")) << id;
    // Three characters of prefix and 16 of hash.
    EXPECT_EQ(id.size(), 19u);
    EXPECT_EQ(c.epoch_id(), "epoch_3");
    EXPECT_EQ(c.deadline_unix(), now + 30);
    // The seed in hex: 2^63 gives the leading 8, and 12345 is 0x3039.
    EXPECT_EQ(c.challenge_seed(), "8000000000003039");
    EXPECT_EQ(c.challenge_hash(), ChallengeHash(id, c.sector_commitment()));
    EXPECT_EQ(c.reward(), "0");
    EXPECT_GE(c.leaf_index(), 0);
    // The upper bound is the leaf count, as 10000 bytes in leaves of 4096 make three.
    EXPECT_LT(c.leaf_index(), 3);
    EXPECT_EQ(c.leaf_indices_size(), 1);
    EXPECT_EQ(c.sample_count(), 1);
    EXPECT_TRUE(c.segment_root().empty());
    slots.insert({static_cast<uint32_t>(c.segment_id()), static_cast<uint32_t>(c.shard_index())});
    nonces.insert(c.nonce());
  }
  // Every ordinal once: all receipts probed; the nonces are seed + 0 .. seed + 99.
  EXPECT_EQ(slots.size(), 100u);
  EXPECT_EQ(nonces.size(), 100u);
  EXPECT_TRUE(nonces.contains(kBigSeed));
  EXPECT_TRUE(nonces.contains(kBigSeed + 99));
  EXPECT_EQ(miner(miner_).retrieval_epoch_probes(), 100u);
  EXPECT_EQ(miner(miner_).retrieval_probe_epoch(), 3u);

  // Finished: the next block writes nothing.
  auto before = dump();
  // Passes another seed as well, to show that a finished state returns before the seed matters.
  EXPECT_EQ(advance(3, 7, 0), (ProbeGenResult{0, 0, true}));
  EXPECT_EQ(dump(), before);
}

TEST_F(ProbeGenTest, GenerationSpreadsOverBlocksAndKeepsItsSeed) {
  addMiner(miner_);
  addReceipts(miner_, "intent-a", 20);
  EXPECT_EQ(advance(2, 5, 7), (ProbeGenResult{7, 7, false}));
  // Seed 999 must be ignored: the epoch began with 5, and a changed seed would shift the ordinals
  // in mid-walk.
  EXPECT_EQ(advance(2, 999, 7), (ProbeGenResult{7, 7, false}));
  auto state = *getProbeGen(k(), ctx());
  EXPECT_EQ(state->seed, 5u);
  EXPECT_EQ(state->cursor, 14);
  // The budget allows 7, but only 6 of the 20 attempts are left after 14, so the attempts limit
  // ends the call.
  EXPECT_EQ(advance(2, 999, 7), (ProbeGenResult{6, 6, true}));
  EXPECT_EQ(probes().size(), 20u);

  // A new epoch index replaces the finished state whatever its progress.
  EXPECT_EQ(advance(3, 11, 4), (ProbeGenResult{4, 4, false}));
  state = *getProbeGen(k(), ctx());
  EXPECT_EQ(state->epochIndex, 3u);
  EXPECT_EQ(state->seed, 11u);
  EXPECT_EQ(probes().size(), 24u);  // the same receipts probed again under new ids
}

TEST_F(ProbeGenTest, WithoutReceiptsTheEmptyStateIsStoredAndDone) {
  // With total 0, both count and attempts are 0, so the call reports done without entering the
  // draw loop.
  EXPECT_EQ(advance(1, 5, 0), (ProbeGenResult{0, 0, true}));
  EXPECT_EQ(storedDocument(),
            R"({"epoch_id":"epoch_1","epoch_index":1,"seed":5,"total":0,"count":0,)"
            R"("attempts":0,"cursor":0,"created":0})");
  EXPECT_TRUE(probes().empty());
}

// Each case gets its own miner and a single receipt, so whether that miner has a probe tells
// whether the receipt passed the filter.
TEST_F(ProbeGenTest, IneligibleReceiptsUseAnAttemptAndMakeNoProbe) {
  const int64_t now = ctx().blockTimeUnix();
  struct Case {
    std::string name;
    std::function<void(v1::Miner&)> miner;
    bool probed;
  };
  const std::vector<Case> cases = {
      {"active", [](v1::Miner&) {}, true},
      {"not active", [](v1::Miner& m) { m.set_status(std::string(kMinerDegraded)); }, false},
      {"suspended", [now](v1::Miner& m) { m.set_retrieval_suspend_until_unix(now + 1); }, false},
      {"suspension ends now", [now](v1::Miner& m) { m.set_retrieval_suspend_until_unix(now); },
       true},
      {"at its cap this epoch",
       [](v1::Miner& m) {
         // Epoch 4 is the one advanced below and 1000 is the cap from the fixture's constructor,
         // so reaching the cap, not only passing it, must block the miner.
         m.set_retrieval_probe_epoch(4);
         m.set_retrieval_epoch_probes(1000);
       },
       false},
      {"cap of an earlier epoch",
       [](v1::Miner& m) {
         // The same count under epoch 3 is stale and must read as 0.
         m.set_retrieval_probe_epoch(3);
         m.set_retrieval_epoch_probes(1000);
       },
       true},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The case addresses run from 0x60 to 0x65 and stay clear of 0x70, used for the extra miner.
    const std::string address = bech(static_cast<uint8_t>(0x60 + i));
    addMiner(address);
    addReceipts(address, fmt::format("intent-{}", i), 1);
    v1::Miner m = miner(address);
    cases[i].miner(m);
    putMiner(m);
  }
  // A receipt without a sector commitment, and one on the miner's own intent.
  const std::string other = bech(0x70);
  addMiner(other);
  // The last argument leaves out the sector commitment, while size and leaf size stay usable, so
  // the commitment is what excludes this receipt.
  addReceipts(other, "intent-nocommit", 1, 10000, 4096, false);
  putIntent(testing::paidIntent("intent-own", other));
  addReceipts(other, "intent-own", 1);

  // Six case receipts and two extra ones make 8 ordinals. Only "active", "suspension ends now" and
  // "cap of an earlier epoch" pass, so 3 are created, and the run is done because its attempts are
  // used up, though created is below count.
  EXPECT_EQ(advance(4, 0, 0), (ProbeGenResult{3, 8, true}));
  std::set<std::string> probed;
  for (const auto& [id, c] : probes()) probed.insert(c.miner_address());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(probed.contains(bech(static_cast<uint8_t>(0x60 + i))), cases[i].probed)
        << cases[i].name;
  }
  EXPECT_FALSE(probed.contains(other));
}

TEST_F(ProbeGenTest, SweepFollowsTheOpenEpochAndFailsOnABadDocument) {
  addMiner(miner_);
  addReceipts(miner_, "intent-a", 5);
  ASSERT_TRUE(sweepRetrievalProbeGen(k(), ctx()));
  EXPECT_FALSE(kv().has(Bytes{kProbeGenStateKey}));  // no epoch yet

  setEpoch(6);
  ASSERT_TRUE(sweepRetrievalProbeGen(k(), ctx()));
  auto state = *getProbeGen(k(), ctx());
  EXPECT_EQ(state->epochId, "epoch_6");
  // The sweep takes no seed from its caller, so the stored one shows where it came from.
  EXPECT_EQ(state->seed, BlockSeed(ctx()));
  EXPECT_EQ(state->created, 5);

  // Valid JSON with a wrong field type; the truncated text further down fails in the parser
  // instead. Both must stop the sweep, not be taken for a missing document and start a new draw.
  kv().set(Bytes{kProbeGenStateKey}, asBytes(R"({"seed":"x"})"));
  auto bad = sweepRetrievalProbeGen(k(), ctx());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "probe generation state: seed: cannot read string as uint64");
  kv().set(Bytes{kProbeGenStateKey}, asBytes("{"));
  bad = sweepRetrievalProbeGen(k(), ctx());
  ASSERT_FALSE(bad);
  // Only the start is compared, since the rest of the message is the JSON parser's own wording.
  EXPECT_TRUE(bad.error().text().starts_with("probe generation state: parse error"))
      << bad.error().text();
}

TEST_F(ProbeGenTest, OneShotGenerationMatchesTheStoredOneWithoutItsDocument) {
  addMiner(miner_);
  addReceipts(miner_, "intent-a", 12);
  // The one-shot run writes into a branch, so the stored run below starts from the same miners and
  // counters.
  auto branch = ctx().CacheContext();
  auto made = GenerateRetrievalProbes(k(), branch.ctx(), "epoch_9", 9, 42);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(*made, 12);
  EXPECT_FALSE(k().store(branch.ctx()).has(Bytes{kProbeGenStateKey}));
  // Serialized bytes take in every field that is set, so a difference in leaf, nonce or deadline
  // fails the comparison, not only a different id.
  auto bytesOf = [](const std::map<std::string, v1::Challenge>& m) {
    std::map<std::string, std::string> out;
    for (const auto& [id, c] : m) out.emplace(id, c.SerializeAsString());
    return out;
  };
  const auto oneShot = bytesOf(challenges(branch.ctx()));

  EXPECT_EQ(advance(9, 42, 0).Created, 12);
  EXPECT_EQ(bytesOf(challenges()), oneShot);
}

}  // namespace
}  // namespace korvel::storage
