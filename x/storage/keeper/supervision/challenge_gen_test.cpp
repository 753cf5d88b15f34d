/*
 * Runs challenge generation against a fixture chain and checks the saved state, the challenges,
 * the miner counters and the events it leaves. A run starts with startChallengeGen, which fixes
 * the parameters and stores a state document, and goes on through advanceChallengeGen, which moves
 * that state forward by a budget of miner visits. The draw by weight comes first, then the
 * rotation for miners not challenged recently, then a fill for slots still open. Budget 1 lets a
 * test look between two visits, while budget 0 runs to the end. Expected picks are recomputed with
 * mixSeed, so the tests also pin which seed, slot and label feed it.
 */
#include "x/storage/keeper/supervision/challenge_gen.h"

#include <algorithm>
#include <limits>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "x/storage/keeper/supervision/challenge_gen_fixture.h"
#include "x/storage/keeper/supervision/challenge_gen_json.h"
#include "x/storage/keeper/supervision/challenge_seed.h"

namespace korvel::storage::testing {
namespace {

// The block time the tests expect at start; deadlines and last-challenged times are measured from
// it.
constexpr int64_t kNow = kGenesisTime + 5;

// Wraps the two generation calls so that a test gets plain values and an unexpected error is
// reported with its text.
class ChallengeGenStepsTest : public ChallengeGenTest {
 protected:
  ChallengeGenState start(std::string_view epoch, uint64_t seed) {
    // The last two arguments are markers that the start must carry unchanged into s.roll, as
    // closedEpoch and distributed.
    auto s = startChallengeGen(k(), ctx(), epoch, seed, "epoch_prev", "<nil>");
    EXPECT_TRUE(s) << s.error().text();
    // A failed start gives a default state, so the helper can still return and the test goes on
    // after the reported failure.
    return s.value_or(ChallengeGenState{});
  }
  // Changes s in place, so successive calls continue one generation. The budget counts miners
  // examined, not challenges made; tests that expect an error call advanceChallengeGen directly.
  ChallengeGenResult advance(ChallengeGenState& s, int64_t budget) {
    ChallengeGenAdvance a = advanceChallengeGen(k(), ctx(), s, budget);
    EXPECT_FALSE(a.error) << a.error->text();
    return a.result;
  }
};

// Checks two derived limits. Rotation stays below a nonzero count: count 3 with rotation 5 gives
// 2, and count 1 gives 0. The degraded limit is F when 0 < F < D and D otherwise, so D 3 with F 2
// gives 2, while F 0 or F 5 gives 3.
TEST_F(ChallengeGenStepsTest, StartFreezesTheParametersAndWritesTheDocument) {
  struct Case {
    // In the row comments D is recovery and F is free.
    uint32_t count, rotation, recovery, free;
    int64_t wantRotation, wantLimit;
  };
  const Case cases[] = {
      {30, 2, 1, 1, 2, 1},  // the defaults
      {3, 5, 1, 1, 2, 1},   // rotation above the count: count - 1
      {3, 3, 1, 1, 2, 1},   // equal to the count: count - 1
      {1, 2, 1, 1, 0, 1},   // one challenge: no rotation
      {0, 7, 1, 1, 7, 1},   // no target: rotation as set
      {30, 2, 3, 0, 2, 3},  // no free recovery proofs: D
      {30, 2, 3, 5, 2, 3},  // F >= D: D
      {30, 2, 3, 2, 2, 2},  // F < D: F
      {30, 2, 0, 0, 2, 1},  // D 0 reads as 1
  };
  addMiner("kv1a");
  addReceipts("kv1a", "intent_a", 2);
  for (const auto& c : cases) {
    setGenParams({.count = c.count,
                  .rotation = c.rotation,
                  .degradedRecovery = c.recovery,
                  .freeRecovery = c.free,
                  .capacityPerKvl = 77,
                  .proofDeadline = 120});
    // All rows start on the same store, so each start has to replace the document left by the row
    // before.
    const ChallengeGenState s = start("epoch_5", 99);
    EXPECT_EQ(s.rotation, c.wantRotation) << c.count << "/" << c.rotation;
    EXPECT_EQ(s.degradedLimit, c.wantLimit) << c.recovery << "/" << c.free;
    EXPECT_EQ(s.count, c.count);
    EXPECT_EQ(s.epochId, "epoch_5");
    EXPECT_EQ(s.seed, 99u);
    EXPECT_EQ(s.now, kNow);
    EXPECT_EQ(s.proofDeadlineSeconds, 120);
    EXPECT_EQ(s.capacityBytesPerKvl, 77u);
    EXPECT_EQ(s.totalWeight, 1u);  // 77 bytes per KVL and no stake: the floor of 1
    EXPECT_EQ(s.phase, 1);
    EXPECT_EQ(s.roll.closedEpoch, "epoch_prev");
    EXPECT_EQ(s.roll.distributed, "<nil>");
    auto stored = storedState();
    ASSERT_TRUE(stored.has_value());
    // Comparing the encoded forms covers whatever the encoding carries, without a list of fields
    // to keep up to date here.
    EXPECT_EQ(encodeChallengeGenState(*stored), encodeChallengeGenState(s));
  }
}

// The expected 3500 is 3 * 1000 from kv1a plus 500 from the degraded kv1b. The 700 of kv1c is left
// out because that miner is exiting.
TEST_F(ChallengeGenStepsTest, TotalWeightIsTheStoredTotalOrAWalkThatStoresIt) {
  addMiner("kv1a");
  addReceipts("kv1a", "intent_a", 3, 1000);
  addMiner("kv1b", kMinerDegraded);
  addReceipts("kv1b", "intent_b", 1, 500);
  addMiner("kv1c", kMinerExiting);
  addReceipts("kv1c", "intent_c", 1, 700);
  auto params = k().GetParams(ctx());
  ASSERT_TRUE(params);
  EXPECT_EQ(auditTotalWeight(k(), ctx(), *params), 3500u);

  // No sum of these receipts gives 42, so getting it back shows that a stored total is used as it
  // is, without a walk.
  k().setAggregate(ctx(), kAuditWeightKey, 42);
  EXPECT_EQ(auditTotalWeight(k(), ctx(), *params), 42u);

  // With the entry gone the total has to come from the walk, and the second check below shows that
  // the walk wrote it back.
  kv().remove(Bytes{kAuditWeightKey});
  EXPECT_EQ(auditTotalWeight(k(), ctx(), *params), 3500u);
  EXPECT_EQ(k().aggregate(ctx(), kAuditWeightKey), 3500u);
}

// With 30 challenges and a rotation of 2, the draw owns 28 slots. A lone miner has to fill all of
// them and the two the rotation leaves open, repeating receipts since it holds ten.
TEST_F(ChallengeGenStepsTest, OneMinerTakesEveryDrawAndTheFillSlots) {
  addMiner("kv1solo");
  addReceipts("kv1solo", "intent_a", 6);
  addReceipts("kv1solo", "intent_b", 4);
  ChallengeGenState s = start("epoch_2", 1234);
  const ChallengeGenResult r = advance(s, 0);
  // Examined is compared with itself, so the number of visits is left open and the check rests on
  // Created and Done.
  EXPECT_EQ(r, (ChallengeGenResult{.Created = 30, .Examined = r.Examined, .Done = true}));

  // Phase 1 made slots 0 to 27; the rotation had no one else and counted itself done; the
  // fill made 28 and 29.
  EXPECT_EQ(s.slot, 28);
  // Rotation slots count as handled even when no candidate was there; otherwise the generation
  // could not move on to the fill.
  EXPECT_EQ(s.rotated, 2);
  EXPECT_EQ(s.phase, 3);
  EXPECT_EQ(s.created, 30);
  // picked holds a miner once however often it is drawn, while counts keeps the number of its
  // challenges.
  ASSERT_TRUE(s.picked.has_value());
  EXPECT_EQ(*s.picked, std::vector<std::string>{"kv1solo"});
  ASSERT_TRUE(s.counts.has_value());
  ASSERT_EQ(s.counts->size(), 1u);
  EXPECT_EQ((*s.counts)[0].count, 30);
  EXPECT_TRUE(eventsOf(ctx(), "korvel.storage.challenge_rotation_skipped").empty());

  const auto all = challenges();
  ASSERT_EQ(all.size(), 30u);
  std::set<uint64_t> nonces;
  for (const auto& [id, c] : all) {
    EXPECT_THAT(id, ::testing::MatchesRegex("ch_[0-9a-f]{16}"));
    EXPECT_EQ(c.miner_address(), "kv1solo");
    EXPECT_EQ(c.epoch_id(), "epoch_2");
    nonces.insert(c.nonce());
  }
  // A nonce is the seed plus the slot, so 30 slots from seed 1234 give 1234 to 1263 with no gap or
  // repeat.
  std::set<uint64_t> want;
  for (uint64_t n = 0; n < 30; ++n) want.insert(1234 + n);
  EXPECT_EQ(nonces, want);
  const v1::Miner m = miner("kv1solo");
  EXPECT_EQ(m.challenges_assigned(), 30u);
  EXPECT_EQ(m.last_challenged_at_unix(), kNow);
}

// Pins the whole record made from one receipt. One miner, one receipt and count 1 leave the draw
// no choice, so every field can be written out.
TEST_F(ChallengeGenStepsTest, ChallengeRecordCarriesTheReceiptAndTheSlot) {
  setGenParams({.count = 1, .proofDeadline = 300});
  addMiner("kv1fields");
  putIntent(paidIntent("intent_f", "kv1owner"));
  // Size 10000 with leaves of 4096 bytes makes three leaves, the last one partial; the leaf index
  // below is taken modulo that 3.
  v1::MinerReceipt r = receiptOf("intent_f", 2, 5, "kv1fields", "ab12", 10000);
  r.set_sector_commitment("AB12");  // admitted by the batch commit up to case; not copied
  r.set_leaf_size(4096);
  r.set_miner_public_key("pk");
  r.set_miner_seal("seal");
  r.set_segment_root("root-not-copied");
  append(r);

  ChallengeGenState s = start("epoch_4", 0);
  EXPECT_TRUE(advance(s, 0).Done);
  const auto all = challenges();
  ASSERT_EQ(all.size(), 1u);
  const v1::Challenge& c = all.begin()->second;

  v1::Challenge want;
  // The id here and the challenge hash below are literals rather than recomputed values, so a
  // change in how either is derived fails this test.
  want.set_challenge_id("ch_6780cb12ec94fe95");
  want.set_intent_id("intent_f");
  want.set_miner_address("kv1fields");
  want.set_shard_hash("ab12");
  want.set_nonce(0);
  want.set_challenge_seed("0");
  want.set_deadline_unix(kNow + 300);
  want.set_epoch_id("epoch_4");
  want.set_reward("0");
  want.set_expired(false);
  want.set_proof_type("merkle-por-v1");
  want.set_challenge_hash("8cd3155e8b2e508473ef1a968ffd5df243043e71858876e6cd382aa7e0676dba");
  want.set_miner_public_key("pk");
  want.set_segment_id(2);
  want.set_shard_index(5);
  want.set_shard_size(10000);
  // Lower case although the receipt says AB12: the value comes from the shard hash.
  want.set_sector_commitment("ab12");
  want.set_miner_seal("seal");
  want.set_leaf_size(4096);
  want.set_leaf_index(1);  // mixSeed(0, 0, "intent_fab12") mod 3 leaves
  want.add_leaf_indices(1);
  want.set_sample_count(1);
  // Comparing serialized bytes also catches a field that is set but not expected, such as the
  // receipt's segment root.
  EXPECT_EQ(c.SerializeAsString(), want.SerializeAsString()) << c.DebugString();

  // Indexed by epoch and miner, with its deadline entry.
  EXPECT_EQ(
      keysUnder(kChallengeDeadlinePrefix),
      std::vector<std::string>{hexEncode(challengeDeadlineKey(kNow + 300, c.challenge_id()))});
  int byMiner = 0;
  // Returning false asks the iteration for the next record, so the count covers all of the miner's
  // challenges.
  ASSERT_TRUE(k().IterateChallengesByMiner(ctx(), "kv1fields", [&](const v1::Challenge&) {
    ++byMiner;
    return false;
  }));
  EXPECT_EQ(byMiner, 1);
}

// The draw alone would favour kv1d by ten to one. With a limit of 1 it gets one challenge and the
// other four go to kv1a, so reaching the limit costs no slots.
TEST_F(ChallengeGenStepsTest, DegradedMinerGetsAtMostItsLimit) {
  setGenParams({.count = 5, .rotation = 1, .degradedRecovery = 1, .freeRecovery = 1});
  addMiner("kv1a");
  addReceipts("kv1a", "intent_a", 1);
  addMiner("kv1d", kMinerDegraded);
  addReceipts("kv1d", "intent_d", 10);  // ten times the weight of kv1a
  ChallengeGenState s = start("epoch_3", 5);
  EXPECT_EQ(s.degradedLimit, 1);
  const ChallengeGenResult r = advance(s, 0);
  EXPECT_EQ(r.Created, 5);
  EXPECT_TRUE(r.Done);
  EXPECT_EQ(miner("kv1d").challenges_assigned(), 1u);
  EXPECT_EQ(miner("kv1a").challenges_assigned(), 4u);
  // Counts the stored records as well, since the miner's own counter could agree with the limit
  // while the records did not.
  int onDegraded = 0;
  for (const auto& [id, c] : challenges()) onDegraded += c.miner_address() == "kv1d" ? 1 : 0;
  EXPECT_EQ(onDegraded, 1);
}

// Follows a single slot visit by visit. Count 1 brings the rotation down to 0, so the draw is the
// only phase that has to make anything.
TEST_F(ChallengeGenStepsTest, DrawMovesPastAnEmptyMinerAndWrapsToTheFirst) {
  // kv1b weighs as much as kv1a but has nothing to prove; seed 3 puts slot 0's point (1239 of
  // 2000) in kv1b's share.
  setGenParams({.count = 1});
  addMiner("kv1a");
  addReceipts("kv1a", "intent_a", 1, 1000);
  addMiner("kv1b");
  addReceipts("kv1b", "intent_b", 1, 1000, 4096, /*commitment=*/false);
  ChallengeGenState s = start("epoch_6", 3);
  ASSERT_EQ(s.totalWeight, 2000u);
  // Guards the premise: if mixSeed changed, the point could fall in kv1a's share and the steps
  // below would test nothing.
  ASSERT_EQ(mixSeed(3, 0, "miner") % 2000, 1239u);

  // kv1a covers [0, 1000) and the point is 1239, so the visit adds its weight to cum and leaves
  // the cursor on it.
  EXPECT_EQ(advance(s, 1), (ChallengeGenResult{.Created = 0, .Examined = 1, .Done = false}));
  EXPECT_EQ(s.cursor, "kv1a");
  EXPECT_EQ(s.cum, 1000u);
  EXPECT_FALSE(s.probing);

  // kv1b covers [1000, 2000) and holds the point but has no usable receipt. Probing starts there,
  // and as it is the last miner the cursor wraps to the empty address, with startAddr marking
  // where the search began.
  EXPECT_EQ(advance(s, 1), (ChallengeGenResult{.Created = 0, .Examined = 1, .Done = false}));
  EXPECT_EQ(s.cursor, "");
  EXPECT_EQ(s.cum, 2000u);
  EXPECT_TRUE(s.probing);
  EXPECT_EQ(s.startAddr, "kv1b");
  EXPECT_TRUE(s.wrapped);

  // While probing, the first miner with something to prove takes the slot, whatever its share. The
  // walk state is then reset, so a later slot would start from the first miner again.
  EXPECT_EQ(advance(s, 1), (ChallengeGenResult{.Created = 1, .Examined = 1, .Done = true}));
  EXPECT_EQ(s.cursor, "");
  EXPECT_FALSE(s.wrapped);
  const auto all = challenges();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.begin()->second.miner_address(), "kv1a");
}

// kv1a's share of the draw is [0, its size); the rest is kv1b's.
struct BoundaryCase {
  int64_t sizeA;
  // The miner expected to win the draw.
  const char* picked;
};
// Found by GoogleTest through argument lookup; it prints the size instead of the raw bytes of the
// struct.
void PrintTo(const BoundaryCase& c, std::ostream* os) { *os << c.sizeA; }

class DrawBoundaryTest : public ChallengeGenStepsTest,
                         public ::testing::WithParamInterface<BoundaryCase> {};

// A share includes its start and excludes its end. With size 3239 kv1a covers 0 to 3238, so point
// 3239 goes to kv1b; with 3240 it covers 3239 and wins.
TEST_P(DrawBoundaryTest, APointOnACumulativeBoundaryBelongsToTheNextMiner) {
  // Seed 3 puts slot 0's point at 3239 of 10000.
  ASSERT_EQ(mixSeed(3, 0, "miner") % 10000, 3239u);
  const BoundaryCase& c = GetParam();
  setGenParams({.count = 1});
  addMiner("kv1a");
  addReceipts("kv1a", "intent_a", 1, c.sizeA);
  addMiner("kv1b");
  // kv1b takes what is left of 10000, which keeps the total, and with it the point, the same in
  // both cases.
  addReceipts("kv1b", "intent_b", 1, 10000 - c.sizeA);
  ChallengeGenState s = start("epoch_6", 3);
  ASSERT_EQ(s.totalWeight, 10000u);
  EXPECT_EQ(advance(s, 0).Created, 1);
  const auto all = challenges();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.begin()->second.miner_address(), c.picked);
}

INSTANTIATE_TEST_SUITE_P(Shares, DrawBoundaryTest,
                         ::testing::Values(BoundaryCase{3239, "kv1b"}, BoundaryCase{3240, "kv1a"}));

// Generation has to end even if nobody can prove anything. The visits add up as 2 slots * 2, plus
// 1 for the rotation, plus 2 for the fill, which makes 7. The fill gives up after its first
// fruitless slot, although three challenges are still missing.
TEST_F(ChallengeGenStepsTest, NothingToProveAnywhereEndsSlotsAndTheFill) {
  setGenParams({.count = 3, .rotation = 1});
  addMiner("kv1b");
  addReceipts("kv1b", "intent_b", 2, 1000, 4096, /*commitment=*/false);
  ChallengeGenState s = start("epoch_8", 11);
  // Each phase-1 slot visits kv1b twice (probe, then after the wrap); the rotation scan once;
  // the fill slot twice.
  EXPECT_EQ(advance(s, 0), (ChallengeGenResult{.Created = 0, .Examined = 7, .Done = true}));
  EXPECT_EQ(s.slot, 2);
  EXPECT_EQ(s.phase, 3);
  EXPECT_EQ(s.rotated, 1);
  EXPECT_TRUE(challenges().empty());
  // kv1b got no challenge from the draw, so it is still a rotation candidate; it is skipped with a
  // reason instead of being challenged.
  const auto skipped = eventsOf(ctx(), "korvel.storage.challenge_rotation_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(
      skipped[0].attributes,
      (std::vector<chain::Attribute>{
          {"miner", "kv1b"}, {"reason", "no_challengeable_receipt"}, {"epoch_id", "epoch_8"}}));
  EXPECT_EQ(miner("kv1b").challenges_assigned(), 0u);
}

// With a total of 0 there is no range to draw a point from, so the run ends without visiting a
// miner. The receipts of the exiting kv1c add nothing to the total.
TEST_F(ChallengeGenStepsTest, NoWeightFinishesAtOnce) {
  addMiner("kv1a");  // stores nothing
  addMiner("kv1c", kMinerExiting);
  addReceipts("kv1c", "intent_c", 3);
  ChallengeGenState s = start("epoch_2", 1);
  EXPECT_EQ(s.totalWeight, 0u);
  EXPECT_EQ(advance(s, 0), (ChallengeGenResult{.Created = 0, .Examined = 0, .Done = true}));
  EXPECT_TRUE(challenges().empty());
}

TEST_F(ChallengeGenStepsTest, UnknownPhaseIsAnError) {
  addMiner("kv1a");
  addReceipts("kv1a", "intent_a", 1);
  ChallengeGenState s = start("epoch_2", 1);
  // The phase is changed in memory after a valid start, so the error can come only from the phase
  // check in the advance.
  s.phase = 0;
  ChallengeGenAdvance a = advanceChallengeGen(k(), ctx(), s, 0);
  ASSERT_TRUE(a.error);
  EXPECT_EQ(a.error->text(), "challenge generation epoch_2: unknown phase 0");
  EXPECT_EQ(a.result, (ChallengeGenResult{.Created = 0, .Examined = 0, .Done = false}));
}

// offerRotation works on the state alone, so no chain is set up. It keeps a list sorted by last
// challenge time, then address, and cut to the limit given with the call.
TEST(OfferRotationTest, KeepsTheLeastRecentlyChallenged) {
  auto m = [](const std::string& address, int64_t last) {
    v1::Miner miner;
    miner.set_miner_address(address);
    miner.set_last_challenged_at_unix(last);
    return miner;
  };
  // An absent list and an empty one look the same in this form, which is why the limit 0 case
  // checks has_value itself.
  auto top = [](const ChallengeGenState& s) {
    std::vector<std::tuple<std::string, int64_t>> out;
    if (s.rotTop) {
      for (const auto& p : *s.rotTop) out.emplace_back(p.miner, p.lastChallenged);
    }
    return out;
  };
  using Top = std::vector<std::tuple<std::string, int64_t>>;
  ChallengeGenState s;
  offerRotation(s, 0, m("kv1a", 1));
  EXPECT_FALSE(s.rotTop.has_value());
  offerRotation(s, 2, m("kv1b", 5));
  EXPECT_EQ(top(s), (Top{{"kv1b", 5}}));
  offerRotation(s, 2, m("kv1a", 5));  // same time: by address
  EXPECT_EQ(top(s), (Top{{"kv1a", 5}, {"kv1b", 5}}));
  offerRotation(s, 2, m("kv1c", 9));  // would land at position 2: not kept
  EXPECT_EQ(top(s), (Top{{"kv1a", 5}, {"kv1b", 5}}));
  offerRotation(s, 2, m("kv1z", -3));  // first, and the list is cut back to 2
  EXPECT_EQ(top(s), (Top{{"kv1z", -3}, {"kv1a", 5}}));
  // Miners cut earlier do not come back when the limit grows: kv1b and kv1c stay out and the list
  // has three entries, not four.
  offerRotation(s, 4, m("kv1m", 4));  // a larger limit keeps more
  EXPECT_EQ(top(s), (Top{{"kv1z", -3}, {"kv1m", 4}, {"kv1a", 5}}));
}

// Of eleven receipts put in, four pass. Each of the others fails one condition: commitment, size,
// leaf size, holder, intent status, intent expiry or an intent owned by the miner itself.
TEST_F(ChallengeGenStepsTest, ChallengeableReceiptsFilterAndOrder) {
  addMiner("kv1m");
  addMiner("kv1other");
  putIntent(paidIntent("intent_a", "kv1owner"));
  putIntent(paidIntent("intent_b", "kv1owner"));
  v1::Intent pending = paidIntent("intent_p", "kv1owner");
  pending.set_status("pending");
  putIntent(pending);
  v1::Intent ending = paidIntent("intent_x", "kv1owner");
  ending.set_expires_at_unix(kNow);  // expiring at block time no longer counts
  putIntent(ending);
  putIntent(paidIntent("intent_o", "KV1M"));  // the miner owns it (case-insensitive)

  // Builds a receipt that would pass by default, with a hash of its own and a commitment equal to
  // that hash, so a case can break one condition at a time.
  auto put = [&](const std::string& intent, int32_t segment, int32_t shard, int64_t size,
                 int32_t leaf, bool commitment, const std::string& holder = "kv1m") {
    v1::MinerReceipt r = receiptOf(intent, segment, shard, holder,
                                   fmt::format("h-{}-{}-{}", intent, segment, shard), size);
    r.set_leaf_size(leaf);
    if (commitment) r.set_sector_commitment(r.shard_hash());
    append(r);
  };
  // Added out of order on purpose: the result has to be sorted by intent, then segment, then
  // shard, and not by arrival.
  put("intent_b", 0, 1, 100, 10, true);
  put("intent_b", 0, 0, 100, 10, true);
  put("intent_a", 0, 0, 100, 10, true);
  put("intent_a", -1, 2, 100, 10, true);  // indexed as segment 2^32-1, ordered as -1
  put("intent_a", 1, 0, 100, 10, false);  // no sector commitment
  put("intent_a", 1, 1, 0, 10, true);     // no size
  put("intent_a", 1, 2, 100, 0, true);    // no leaf size
  put("intent_a", 1, 3, 100, 10, true, "kv1other");
  put("intent_p", 0, 0, 100, 10, true);
  put("intent_x", 0, 0, 100, 10, true);
  put("intent_o", 0, 0, 100, 10, true);

  auto kept = challengeableReceipts(k(), ctx(), "kv1m");
  ASSERT_TRUE(kept) << kept.error().text();
  std::vector<std::tuple<std::string, int32_t, int32_t>> got;
  for (const auto& r : *kept) got.emplace_back(r.intent_id(), r.segment_index(), r.shard_index());
  EXPECT_EQ(got,
            (std::vector<std::tuple<std::string, int32_t, int32_t>>{
                {"intent_a", -1, 2}, {"intent_a", 0, 0}, {"intent_b", 0, 0}, {"intent_b", 0, 1}}));
}

// The position picked is an index into the sorted list from challengeableReceipts, so that order
// is part of what a seed means; another sort would give the same slot another receipt.
TEST_F(ChallengeGenStepsTest, EachSlotChallengesTheReceiptItsSeedPicks) {
  addMiner("kv1solo");
  addReceipts("kv1solo", "intent_b", 4);
  // intent_a is added last but sorts first, so its six receipts take positions 0 to 5 and those of
  // intent_b take 6 to 9.
  addReceipts("kv1solo", "intent_a", 6);
  const auto kept = challengeableReceipts(k(), ctx(), "kv1solo");
  ASSERT_TRUE(kept) << kept.error().text();
  ASSERT_EQ(kept->size(), 10u);
  ChallengeGenState s = start("epoch_2", 1234);
  ASSERT_EQ(advance(s, 0).Created, 30);
  std::set<uint64_t> positions;
  for (const auto& [id, c] : challenges()) {
    // The nonce is seed plus slot, so taking the seed away gives the slot back.
    const uint64_t slot = c.nonce() - 1234;
    const uint64_t at = mixSeed(1234, slot, "receipt|kv1solo") % 10;
    positions.insert(at);
    const v1::MinerReceipt& want = (*kept)[at];
    EXPECT_EQ(std::make_tuple(c.intent_id(), c.segment_id(), c.shard_index()),
              std::make_tuple(want.intent_id(), want.segment_index(), want.shard_index()))
        << "slot " << slot;
  }
  EXPECT_GT(positions.size(), 1u);  // the slots spread over the receipts
}

// The rotation world: kv1big outweighs everyone and takes the draws; kv1ca, kv1cb and kv1cc
// weigh one byte each, were challenged at 10, 20 and 30, and kv1ca has nothing to prove.
struct RotationCase {
  const char* name;
  bool cbProves;
  const char* rotated;  // the miner of the rotation challenge; "": none
  // Miners expected in skip events, in the order they are tried.
  std::vector<std::string> skipped;
};
void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class RotationTest : public ChallengeGenStepsTest,
                     public ::testing::WithParamInterface<RotationCase> {};

// The limit on candidates is the rotation plus the number of miners already picked, here 1 + 1 =
// 2. They are tried from the least recently challenged on, so kv1ca is skipped and kv1cb gets the
// slot if it can prove.
TEST_P(RotationTest, CandidatesAreTheRotationPlusPickedLeastRecentAndTakeTheRotationSlot) {
  const RotationCase& r = GetParam();
  constexpr uint64_t kSeed = 21;
  setGenParams({.count = 3, .rotation = 1});
  addMiner("kv1big");
  // 200,000,000 bytes against 3 for the small miners together, so with this seed both drawn slots
  // land on kv1big.
  addReceipts("kv1big", "intent_big", 2, 100'000'000);
  const struct {
    const char* address;
    int64_t lastChallenged;
    bool proves;
  } small[] = {{"kv1ca", 10, false}, {"kv1cb", 20, r.cbProves}, {"kv1cc", 30, true}};
  for (const auto& m : small) {
    addMiner(m.address);
    addReceipts(m.address, std::string("intent_") + m.address, 1, 1, 4096, m.proves);
    // Reads the record back before changing the time, so that its other fields keep what the
    // earlier calls stored.
    v1::Miner record = miner(m.address);
    record.set_last_challenged_at_unix(m.lastChallenged);
    putMiner(record);
  }
  ChallengeGenState s = start("epoch_4", kSeed);
  ASSERT_EQ(advance(s, 0).Created, 3);

  // Slots 0 and 1 are the draw's, slot 2 (count - rotation + 0) the rotation's; without a
  // rotation challenge the fill's slot 2 goes to kv1big again.
  std::map<uint64_t, std::string> bySlot;
  for (const auto& [id, c] : challenges()) {
    const uint64_t slot = c.nonce() - kSeed;
    bySlot[slot] = c.miner_address();
    // The receipt is rebuilt with an empty hash and size 0 and the id still matches, so the size
    // takes no part in it.
    EXPECT_EQ(id, epochChallengeId("epoch_4",
                                   receiptOf(c.intent_id(), c.segment_id(), c.shard_index(),
                                             c.miner_address(), "", 0),
                                   slot));
  }
  const std::string slot2 = std::string(r.rotated).empty() ? "kv1big" : r.rotated;
  EXPECT_EQ(bySlot, (std::map<uint64_t, std::string>{{0, "kv1big"}, {1, "kv1big"}, {2, slot2}}));
  std::vector<std::string> skipped;
  for (const auto& e : eventsOf(ctx(), "korvel.storage.challenge_rotation_skipped")) {
    // The first attribute of the event is the miner.
    skipped.push_back(e.attributes.at(0).value);
  }
  EXPECT_EQ(skipped, r.skipped);
  EXPECT_EQ(miner("kv1cc").challenges_assigned(), 0u);
}

// With one rotation slot and one picked miner the candidates are the two least recently
// challenged: kv1cc, though it could prove, is never reached.
INSTANTIATE_TEST_SUITE_P(
    Limit, RotationTest,
    ::testing::Values(RotationCase{"SecondCandidateProves", true, "kv1cb", {"kv1ca"}},
                      RotationCase{"NeitherCandidateProves", false, "", {"kv1ca", "kv1cb"}}),
    [](const auto& info) { return std::string(info.param.name); });

// A deadline counts from the block that makes the challenge, not from the start of the generation:
// the one made 100 seconds later ends at kNow + 400.
TEST_F(ChallengeGenStepsTest, ChallengesMadeInLaterBlocksGetTheWholeProofWindow) {
  // One miner and a budget of one: a block makes at most one challenge. Slots 0 and 1 are
  // the draw's, 2 the fill's.
  setGenParams({.count = 3, .rotation = 1, .proofDeadline = 300});
  addMiner("kv1solo");
  addReceipts("kv1solo", "intent_a", 3);
  ChallengeGenState s = start("epoch_2", 7);
  const int64_t blocks[] = {kNow, kNow + 100, kNow + 4000};
  for (const int64_t t : blocks) {
    // The first block is already open at kNow, so the clock moves just for the later two.
    if (t != kNow) advanceTo(t);
    int64_t made = 0;
    // A call can spend its budget on a visit that creates nothing, so a block may take several
    // calls; the loop stops at the first challenge.
    for (int call = 0; call < 4 && made == 0; ++call) made = advance(s, 1).Created;
    ASSERT_EQ(made, 1) << "block " << t - kNow;
  }
  std::map<uint64_t, int64_t> deadlines;  // by nonce, that is by slot
  std::vector<std::string> entries;
  for (const auto& [id, c] : challenges()) {
    deadlines[c.nonce()] = c.deadline_unix();
    entries.push_back(hexEncode(challengeDeadlineKey(c.deadline_unix(), id)));
  }
  EXPECT_EQ(deadlines, (std::map<uint64_t, int64_t>{
                           {7, kNow + 300}, {8, kNow + 400}, {9, kNow + 4300}}));
  // The entries were gathered in the order of the challenge map, so they are sorted to line up
  // with the key listing.
  std::sort(entries.begin(), entries.end());
  EXPECT_EQ(keysUnder(kChallengeDeadlinePrefix), entries);
  // The generation's start still stands for when the miner was challenged.
  EXPECT_EQ(miner("kv1solo").last_challenged_at_unix(), kNow);
}

}  // namespace
}  // namespace korvel::storage::testing
