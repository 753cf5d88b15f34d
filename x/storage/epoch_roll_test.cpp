// The epoch roll this build runs: the challenge generation advanced one batch per block, then
// the new epoch opened with its event.

#include <gtest/gtest.h>

#include "x/storage/keeper/supervision/challenge_gen_fixture.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/module_services.h"

namespace korvel::storage::testing {
namespace {

using Attrs = std::vector<std::pair<std::string, std::string>>;
// Keeps the attributes in the order the event carries them, so comparing the result with an Attrs
// list checks order as well as content.
Attrs attrsOf(const chain::Event& e) {
  Attrs out;
  for (const auto& a : e.attributes) out.emplace_back(a.key, a.value);
  return out;
}

// The tests write and read records through the base fixture's k() but drive the roll through
// batchOfOne_. Both see the same records because batchOfOne_ is built on the fixture's storeKey_.
class EpochRollTest : public ChallengeGenTest {
 protected:
  // A keeper whose challenge batch is one miner record per block.
  EpochRollTest()
      : batchOfOne_(storeKey_, host_.bank(), host_.accounts(), host_.staking(), &host_.router(),
                    bech(0xa0), std::string(kDenom), 1),
        roll_(batchOfOne_) {
    // The keeper and its services refer to each other, so the link back can only be made here,
    // once both have been constructed.
    batchOfOne_.SetNeighbourServices(roll_.all());
  }

  // The values for the end time, challenges and rewards are arbitrary but non-zero, so a later
  // check can tell a carried-over field from a default one. A failed ASSERT leaves only this
  // helper, and the calling test goes on.
  void openEpoch(const std::string& id, uint64_t index) {
    v1::Epoch e;
    e.set_epoch_id(id);
    e.set_index(index);
    e.set_started_at_unix(kGenesisTime);
    e.set_ended_at_unix(kGenesisTime + 7);
    e.set_challenges(9);
    e.set_rewards_paid("123");
    auto r = SetEpochState(k(), ctx(), e);
    ASSERT_TRUE(r) << r.error().text();
  }

  // Must stay declared before roll_: members are initialised in declaration order, and roll_ is
  // constructed from this keeper.
  Keeper batchOfOne_;
  ModuleServices roll_;
};

TEST_F(EpochRollTest, TheGenerationSpansBlocksAndTheEpochOpensWhenItIsDone) {
  setGenParams({.count = 4, .rotation = 1});
  for (const char* a : {"kv1a", "kv1b", "kv1c"}) {
    addMiner(a);
    addReceipts(a, "intent_roll", 2);
  }
  openEpoch("epoch_6", 6);
  // Starting the generation only leaves it pending. The epoch record stays at epoch_6 until the
  // loop below has run to its end.
  auto started = batchOfOne_.proofSteps().value()->startChallengeGen(ctx(), "epoch_7", 99,
                                                                     "epoch_6", "<nil>");
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(challengeGenPending(k(), ctx()));

  int blocks = 0;
  while (challengeGenPending(k(), ctx())) {
    // The bound turns a roll that stays pending into a failure instead of an endless loop. The
    // increment happens here, so inside the body blocks is the number of the current pass, counted
    // from 1.
    ASSERT_LT(++blocks, 100) << "the roll never finishes";
    EXPECT_EQ(GetEpochState(k(), ctx()).epoch_id(), "epoch_6");
    (void)ctx().events().take();
    auto r = batchOfOne_.emission().value()->advanceEpochRoll(ctx());
    ASSERT_TRUE(r) << r.error().text();
    // The clock moves after the roll, so pass n runs at the time set by pass n-1. If the third
    // pass is the last, it runs at kGenesisTime + 12, which is why the expected start time
    // subtracts 1 from blocks.
    advanceTo(kGenesisTime + 10 + blocks);
  }
  // One miner record per block: more than one block, and every challenge made.
  EXPECT_GT(blocks, 1);
  EXPECT_EQ(challenges().size(), 4u);

  const v1::Epoch opened = GetEpochState(k(), ctx());
  EXPECT_EQ(opened.epoch_id(), "epoch_7");
  // The start call was given no separate 7, so the index has to come from the number in the epoch
  // id.
  EXPECT_EQ(opened.index(), 7u);
  EXPECT_EQ(opened.started_at_unix(), kGenesisTime + 10 + blocks - 1);
  // The rest of the record is carried over from the one it replaces.
  EXPECT_EQ(opened.ended_at_unix(), kGenesisTime + 7);
  EXPECT_EQ(opened.challenges(), 9);
  EXPECT_EQ(opened.rewards_paid(), "123");
}

// Calls finishEpochRoll directly with a hand-made state, so no generation has to run first. An
// empty distributed amount is reported as "0", while "<nil>" and "4500" pass through unchanged.
TEST_F(EpochRollTest, TheEpochEventNamesTheClosedEpoch) {
  const struct {
    std::string distributed;
    std::string want;
  } cases[] = {{"<nil>", "<nil>"}, {"", "0"}, {"4500", "4500"}};
  for (const auto& c : cases) {
    ChallengeGenState state;
    state.epochId = "epoch_3";
    state.created = 5;
    state.roll = {"epoch_2", c.distributed};
    (void)ctx().events().take();
    auto r = batchOfOne_.emission().value()->finishEpochRoll(ctx(), state);
    ASSERT_TRUE(r) << r.error().text();
    auto events = eventsOf(ctx(), "korvel.storage.epoch");
    // Holds on each pass because the events left by the previous case are taken out before the
    // roll is finished.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(attrsOf(events[0]), (Attrs{{"epoch_id", "epoch_3"},
                                        {"challenges", "5"},
                                        {"retrieval_probes", "0"},
                                        {"closed_epoch", "epoch_2"},
                                        {"closed_distributed_wei", c.want}}))
        << c.distributed;
  }
}

// Opening epoch N drops the challenges of epoch N - 1000: 1001 removes those of epoch_1, and 1002
// those of epoch_2.
TEST_F(EpochRollTest, OnlyTheLastThousandEpochsKeepTheirChallenges) {
  for (const char* epoch : {"epoch_1", "epoch_2"}) {
    v1::Challenge ch;
    ch.set_challenge_id(std::string("ch_") + epoch);
    ch.set_epoch_id(epoch);
    ch.set_miner_address("kv1a");
    auto r = SetChallenge(k(), ctx(), ch);
    ASSERT_TRUE(r) << r.error().text();
  }
  for (uint64_t index : {1001u, 1002u}) {
    ChallengeGenState state;
    state.epochId = fmt::format("epoch_{}", index);
    auto r = batchOfOne_.emission().value()->finishEpochRoll(ctx(), state);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(k().GetChallenge(ctx(), fmt::format("ch_epoch_{}", index - 1000)));
  }
  EXPECT_EQ(GetEpochState(k(), ctx()).index(), 1002u);
}

// No generation was started here, so the roll has no state to advance and must report that instead
// of opening an epoch.
TEST_F(EpochRollTest, ARollWithoutItsDocumentFails) {
  auto r = batchOfOne_.emission().value()->advanceEpochRoll(ctx());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "epoch roll: challenge generation state is missing");
}

TEST_F(EpochRollTest, AnUnreadableDocumentFailsTheRoll) {
  // Written straight to the store, past the keeper's own setters, to put text that does not parse
  // where the roll reads its state.
  kv().set(Bytes{0x62}, toBytes(std::string_view("{not json")));
  auto r = batchOfOne_.emission().value()->advanceEpochRoll(ctx());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("challenge generation state: ")) << r.error().text();
}

}  // namespace
}  // namespace korvel::storage::testing
