/*
 * Tests the two entry points and the generator beneath them, above all that a generation cut into
 * small steps ends with the same store, events and final state as an uninterrupted one.
 * CountingMultiStore sits between the generator and the real store to count record reads.
 * ResumeTest builds one mixed set of miners and replays it from the same start in separate
 * branches. The other tests follow the stored document: removed when the work is done or there is
 * no target, kept when a call fails or names another epoch.
 */
#include "x/storage/keeper/supervision/epoch_challenges.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/multi_store.h"
#include "x/storage/keeper/supervision/challenge_gen_fixture.h"
#include "x/storage/keeper/supervision/challenge_gen_json.h"
#include "x/storage/keeper/supervision/challenge_seed.h"

namespace korvel::storage::testing {
namespace {

// A budget far above the number of miners in these tests, so one advance finishes the generation.
constexpr int64_t kOneShot = int64_t{1} << 30;
const Bytes kGarbage{0xff};  // a miner record that does not decode

// Counts the miner records read through iterators (one per entry whose value was taken,
// leaving out the undecodable filler) and the receipt records read by key.
class CountingStore final : public chain::KVStore {
 public:
  explicit CountingStore(chain::KVStore& inner) : inner_(inner) {}
  std::optional<Bytes> get(BytesView key) const override {
    // A lookup counts even when it finds no record. The counters are mutable because get() and
    // iterator() are const.
    if (!key.empty() && key[0] == kReceiptPrefix) ++receiptReads_;
    return inner_.get(key);
  }
  bool has(BytesView key) const override { return inner_.has(key); }
  void set(BytesView key, BytesView value) override { inner_.set(key, value); }
  void remove(BytesView key) override { inner_.remove(key); }
  std::unique_ptr<chain::Iterator> iterator(BytesView start, BytesView end) const override {
    // The iterator holds a reference to the counter, so it must not outlive this store.
    return std::make_unique<Counting>(inner_.iterator(start, end), minerReads_);
  }
  int64_t minerReads() const { return minerReads_; }
  int64_t receiptReads() const { return receiptReads_; }
  // Lets a test leave out the reads made before the part it measures.
  void reset() {
    minerReads_ = 0;
    receiptReads_ = 0;
  }

 private:
  class Counting final : public chain::Iterator {
   public:
    Counting(std::unique_ptr<chain::Iterator> inner, int64_t& reads)
        : inner_(std::move(inner)), reads_(reads) {}
    bool valid() const override { return inner_->valid(); }
    void next() override {
      // The new position may be counted again; without this, an iterator would count its first
      // miner and no more.
      counted_ = false;
      inner_->next();
    }
    BytesView key() const override { return inner_->key(); }
    BytesView value() const override {
      BytesView v = inner_->value();
      const BytesView k = inner_->key();
      // Repeated value() calls at one position count once, and walking over a key without taking
      // its value counts nothing. The filler is left out because the tests compare this count with
      // Examined, which does not include records that fail to decode.
      if (!counted_ && !k.empty() && k[0] == kMinerPrefix &&
          !std::equal(v.begin(), v.end(), kGarbage.begin(), kGarbage.end())) {
        counted_ = true;
        ++reads_;
      }
      return v;
    }

   private:
    std::unique_ptr<chain::Iterator> inner_;
    int64_t& reads_;
    mutable bool counted_ = false;
  };

  chain::KVStore& inner_;
  mutable int64_t minerReads_ = 0;
  mutable int64_t receiptReads_ = 0;
};

class CountingMultiStore final : public chain::MultiStore {
 public:
  // Both references are kept, so the inner store and the key must outlive this object.
  CountingMultiStore(chain::MultiStore& inner, const chain::StoreKey& counted)
      : inner_(inner), counted_(counted), store_(inner.store(counted)) {}
  chain::KVStore& store(const chain::StoreKey& key) override {
    // Keys are told apart by address. The caller has to pass the very StoreKey object that the
    // keeper uses, since an equal copy would go to the inner store uncounted.
    return &key == &counted_ ? store_ : inner_.store(key);
  }
  CountingStore& counting() { return store_; }

 private:
  chain::MultiStore& inner_;
  const chain::StoreKey& counted_;
  CountingStore store_;
};

class EpochChallengesTest : public ChallengeGenTest {
 protected:
  // The raw text of the document, or an empty string when there is none. Comparing text also
  // catches a rewrite that decodes to the same state.
  std::string doc() {
    auto raw = kv().get(Bytes{kChallengeGenStateKey});
    return raw ? std::string(raw->begin(), raw->end()) : std::string();
  }
};

TEST_F(EpochChallengesTest, NoTargetMakesNothingAndLeavesNoDocument) {
  // A count of zero leaves no target, although there is a miner with receipts to prove. Both entry
  // points must treat that as success.
  setGenParams({.count = 0});
  addMiner("kv1a");
  addReceipts("kv1a", "intent_a", 3);
  const EpochChallengeTotal total = GenerateEpochChallenges(k(), ctx(), "epoch_2", 9);
  EXPECT_FALSE(total.error);
  EXPECT_EQ(total.created, 0);
  EXPECT_FALSE(challengeGenPending(k(), ctx()));
  const ChallengeGenAdvance step = AdvanceEpochChallenges(k(), ctx(), "epoch_2", 9, 1);
  EXPECT_FALSE(step.error);
  EXPECT_EQ(step.result, (ChallengeGenResult{.Created = 0, .Examined = 0, .Done = true}));
  EXPECT_FALSE(challengeGenPending(k(), ctx()));
  EXPECT_TRUE(challenges().empty());
  EXPECT_EQ(miner("kv1a").challenges_assigned(), 0u);
}

TEST_F(EpochChallengesTest, DocumentLivesWhileStepsRunAndGoesWhenDone) {
  // Four challenges with at most two miner records a call need several calls, so the document can
  // be looked at between them.
  setGenParams({.count = 4, .rotation = 1});
  for (const char* a : {"kv1a", "kv1b", "kv1c"}) {
    addMiner(a);
    addReceipts(a, std::string("intent_") + a, 2);
  }
  int64_t created = 0;
  int calls = 0;
  for (;; ++calls) {
    // Ends the test if the steps stop making progress, instead of looping for ever.
    ASSERT_LT(calls, 100);
    const ChallengeGenAdvance step = AdvanceEpochChallenges(k(), ctx(), "epoch_3", 77, 2);
    ASSERT_FALSE(step.error) << step.error->text();
    EXPECT_LE(step.result.Examined, 2);
    created += step.result.Created;
    if (step.result.Done) break;
    auto stored = storedState();
    ASSERT_TRUE(stored.has_value()) << "call " << calls;
    EXPECT_EQ(stored->epochId, "epoch_3");
    // Created in a step's result covers that call alone, while the stored figure is the running
    // total, so the sum of the first must equal the second.
    EXPECT_EQ(stored->created, created);
  }
  // Had the first call finished the work, the checks on the stored document above would not have
  // run at all.
  EXPECT_GT(calls, 1);
  EXPECT_FALSE(challengeGenPending(k(), ctx()));
  EXPECT_EQ(created, 4);
  EXPECT_EQ(challenges().size(), 4u);
}

TEST_F(EpochChallengesTest, AnotherEpochInFlightIsRefusedAndNothingChanges) {
  setGenParams({.count = 6, .rotation = 1});
  addMiner("kv1a");
  addReceipts("kv1a", "intent_a", 3);
  addMiner("kv1b");
  addReceipts("kv1b", "intent_b", 3);
  // A budget of one record leaves epoch_1 unfinished, with its document in the store.
  const ChallengeGenAdvance first = AdvanceEpochChallenges(k(), ctx(), "epoch_1", 5, 1);
  ASSERT_FALSE(first.error);
  ASSERT_FALSE(first.result.Done);
  const auto before = dump();

  const EpochChallengeTotal total = GenerateEpochChallenges(k(), ctx(), "epoch_2", 5);
  ASSERT_TRUE(total.error);
  EXPECT_EQ(total.error->text(),
            "challenge generation for epoch_1 is still in flight; cannot start epoch_2");
  EXPECT_EQ(total.created, 0);
  const ChallengeGenAdvance step = AdvanceEpochChallenges(k(), ctx(), "epoch_2", 5, 10);
  ASSERT_TRUE(step.error);
  EXPECT_EQ(step.error->text(),
            "challenge generation for epoch_1 is still in flight; cannot start epoch_2");
  EXPECT_EQ(step.result, ChallengeGenResult{});
  // Comparing the entire store shows that the refused calls touched neither the document nor a
  // miner, a receipt or a challenge.
  EXPECT_EQ(dump(), before);

  // The same epoch resumes, and the one-shot reports every challenge of the generation.
  const EpochChallengeTotal resumed = GenerateEpochChallenges(k(), ctx(), "epoch_1", 5);
  EXPECT_FALSE(resumed.error);
  // The six include what the first step made, because the total is read from the resumed state.
  EXPECT_EQ(resumed.created, 6);
  EXPECT_EQ(challenges().size(), 6u);
  EXPECT_FALSE(challengeGenPending(k(), ctx()));
}

TEST_F(EpochChallengesTest, FailuresLeaveTheDocumentAsItWas) {
  addMiner("kv1a");
  addReceipts("kv1a", "intent_a", 2);
  // This JSON is cut short, so reading the stored state fails. The call must return that error
  // before it starts a new generation over the document.
  kv().set(Bytes{kChallengeGenStateKey}, toBytes("{\"seed\":"));
  const EpochChallengeTotal total = GenerateEpochChallenges(k(), ctx(), "epoch_2", 1);
  ASSERT_TRUE(total.error);
  EXPECT_TRUE(total.error->text().starts_with("challenge generation state: "))
      << total.error->text();
  EXPECT_EQ(doc(), "{\"seed\":");

  // A document that reads well but names an unknown phase gets past openGeneration and fails
  // inside advanceChallengeGen, the second place where a call can stop.
  ChallengeGenState s;
  s.epochId = "epoch_2";
  s.count = 3;
  s.totalWeight = 10;
  s.phase = 4;
  ASSERT_TRUE(setChallengeGen(k(), ctx(), s));
  const std::string stored = doc();
  const ChallengeGenAdvance step = AdvanceEpochChallenges(k(), ctx(), "epoch_2", 1, 0);
  ASSERT_TRUE(step.error);
  EXPECT_EQ(step.error->text(), "challenge generation epoch_2: unknown phase 4");
  EXPECT_FALSE(step.result.Done);
  EXPECT_EQ(doc(), stored);
  // The one-shot meets the same error. Its clearing comes after the error check, so the document
  // must survive here too.
  const EpochChallengeTotal again = GenerateEpochChallenges(k(), ctx(), "epoch_2", 1);
  ASSERT_TRUE(again.error);
  EXPECT_EQ(doc(), stored);
}

TEST_F(EpochChallengesTest, RepeatedIdKeepsTheAnsweredChallengeClosed) {
  // One miner with one receipt, and an audit total twice its weight: draws whose point lands in
  // the missing half end empty. With seed 10 phase 1 fills slots 0, 2, 3 and 4 but not 1, so
  // the fill's first slot is numbered 4 and lands on the same miner: the same id as slot 4's.
  setGenParams({.count = 6, .rotation = 1});
  addMiner("kv1solo");
  addReceipts("kv1solo", "intent_a", 1, 1000);
  k().setAggregate(ctx(), kAuditWeightKey, 2000);
  v1::MinerReceipt receipt = receiptOf("intent_a", 0, 0, "kv1solo", "", 0);
  // The id depends on the slot number and not on the phase that made it, so it can be worked out
  // beforehand and used to find the record.
  const std::string repeated = epochChallengeId("epoch_9", receipt, 4);

  // One slot per call while the draw visits its one miner.
  int calls = 0;
  while (challenges().size() < 4) {
    ASSERT_LT(++calls, 10);
    const ChallengeGenAdvance step = AdvanceEpochChallenges(k(), ctx(), "epoch_9", 10, 1);
    ASSERT_FALSE(step.error) << step.error->text();
    ASSERT_FALSE(step.result.Done);
  }
  // Slot 1 came up empty, so the next slot is 5 while only four challenges exist. This gap is what
  // lets the fill use number 4 a second time.
  ASSERT_EQ(storedState()->slot, 5);
  ASSERT_EQ(storedState()->created, 4);

  // The miner answers slot 4's challenge before the fill comes round.
  v1::Challenge answered = challenges().at(repeated);
  // The record is closed and a proof stored. If the second creation overwrote it, expired would
  // turn false again or a deadline entry would come back.
  answered.set_expired(true);
  ASSERT_TRUE(SetChallenge(k(), ctx(), answered));
  v1::Proof proof;
  proof.set_challenge_id(repeated);
  proof.set_success(true);
  ASSERT_TRUE(SetProof(k(), ctx(), proof));

  // Starts from the four already made, since each step reports only its own. The call counter runs
  // on from the first loop.
  int64_t created = 4;
  for (;;) {
    ASSERT_LT(++calls, 30);
    const ChallengeGenAdvance step = AdvanceEpochChallenges(k(), ctx(), "epoch_9", 10, 1);
    ASSERT_FALSE(step.error) << step.error->text();
    created += step.result.Created;
    if (step.result.Done) break;
  }
  // Six challenges count as created, five records exist, and the answered one stays closed
  // with no deadline entry.
  EXPECT_EQ(created, 6);
  const auto all = challenges();
  EXPECT_EQ(all.size(), 5u);
  EXPECT_TRUE(all.at(repeated).expired());
  EXPECT_TRUE(HasProof(k(), ctx(), repeated));
  // Five records but four deadlines: the answered challenge is the one without.
  EXPECT_EQ(keysUnder(kChallengeDeadlinePrefix).size(), 4u);
  // The repeated creation still counts as an assignment, so the miner's figure follows the six
  // created and not the five records.
  EXPECT_EQ(miner("kv1solo").challenges_assigned(), 6u);
}

TEST_F(EpochChallengesTest, AnAdvanceReadsEachMinersReceiptsOnce) {
  // Thirty slots over two miners, most of them landing on the same miner again.
  addMiner("kv1a");
  addReceipts("kv1a", "intent_a", 10);
  addMiner("kv1b");
  addReceipts("kv1b", "intent_b", 5);
  chain::Branch branch = ctx().CacheContext();
  CountingMultiStore counting(branch.ctx().multiStore(), storeKey_);
  // The context is rebuilt around the counting store but keeps the branch's header, events and
  // logger, so the generator works as it would on the plain branch.
  const chain::Context c(std::make_shared<const chain::BlockHeader>(branch.ctx().header()),
                         counting, branch.ctx().events(), branch.ctx().logger(), false);
  auto s = startChallengeGen(k(), c, "epoch_2", 4, "epoch_1", "<nil>");
  ASSERT_TRUE(s) << s.error().text();
  // Drops whatever startChallengeGen read, so that only the advance is measured.
  counting.counting().reset();
  const ChallengeGenAdvance step = advanceChallengeGen(k(), c, *s, kOneShot);
  ASSERT_FALSE(step.error) << step.error->text();
  EXPECT_EQ(step.result.Created, 30);
  // Ten receipts of one miner and five of the other, each read once although thirty challenges are
  // drawn from them. Reading them again for each slot would exceed 15.
  EXPECT_EQ(counting.counting().receiptReads(), 15);
}

// The world of the resume test: miners of different weights, with nothing to prove, degraded,
// exiting, undecodable, and rotation candidates of different ages.
class ResumeTest : public EpochChallengesTest {
 protected:
  static constexpr uint64_t kSeed = 1;
  static constexpr const char* kEpoch = "epoch_7";
  static constexpr const char* kStake = "1000000000000000000";  // 1 KVL: 10^9 bytes of weight

  ResumeTest() {
    setGenParams({.count = 12,
                  .rotation = 3,
                  .degradedRecovery = 2,
                  .freeRecovery = 1,
                  .capacityPerKvl = 1'000'000'000});
    add("kv1m00", kMinerActive, kStake, 0, [&] {
      addReceipts("kv1m00", "intent_a", 4);
      addReceipts("kv1m00", "intent_b", 3);
    });
    // This miner has a stake but no receipts at all.
    add("kv1m01", kMinerActive, kStake, 0, [] {});
    add("kv1m02", kMinerDegraded, kStake, 0, [&] { addReceipts("kv1m02", "intent_a", 5); });
    add("kv1m03", kMinerActive, kStake, 0,
        [&] { addReceipts("kv1m03", "intent_c", 3, 10000, 4096, /*commitment=*/false); });
    add("kv1m04", kMinerExiting, kStake, 0, [&] { addReceipts("kv1m04", "intent_a", 2); });
    // This one has a receipt but an empty stake, unlike the other miners here.
    add("kv1m05", kMinerActive, "", 100, [&] { addReceipts("kv1m05", "intent_b", 1); });
    // By address this record falls between kv1m05 and kv1m06, so a scan has to get past it midway.
    // kMiners does not include it.
    kv().set(minerKey("kv1m055"), kGarbage);
    add("kv1m06", kMinerActive, kStake, 50, [&] { addReceipts("kv1m06", "intent_c", 2); });
    add("kv1m07", kMinerActive, kStake, 0,
        [&] { addReceipts("kv1m07", "intent_b", 2, 10000, /*leaf=*/0); });
    add("kv1m08", kMinerActive, kStake, 30, [&] { addReceipts("kv1m08", "intent_a", 1); });
    add("kv1m09", kMinerActive, kStake, 200,
        [&] { addReceipts("kv1m09", "intent_c", 3, 10000, 4096, /*commitment=*/false); });
  }
  static constexpr int64_t kMiners = 10;  // decodable ones

  template <class Fn>
  void add(const std::string& address, std::string_view status, const std::string& stake,
           int64_t lastChallenged, Fn&& receipts) {
    // The miner is written first and read back, so only its last-challenged time changes. The
    // receipts come last, so that putMiner cannot overwrite with its older copy anything that
    // adding them changes in the record.
    addMiner(address, status, stake);
    v1::Miner m = miner(address);
    m.set_last_challenged_at_unix(lastChallenged);
    putMiner(m);
    receipts();
  }

  // What one run leaves behind. The store, the events, the final state and the created total are
  // compared between budgets; the flags and createdAtFill show where the run was interrupted.
  // calls counts unfinished advances, so a run that ends in its first advance has 0.
  struct Outcome {
    std::map<Bytes, Bytes> store;
    std::vector<chain::Event> events;
    std::string finalState;
    int64_t created = 0;
    int calls = 0;
    bool sawWrapped = false;
    bool sawRotationScan = false;
    int64_t createdAtFill = -1;  // created when the fill phase was first seen
  };

  // The epoch roll's way: each call reads the document, advances it and saves it, in a fresh
  // branch of the same start.
  Outcome roll(int64_t budget) {
    Outcome out;
    chain::Branch branch = ctx().CacheContext();
    const chain::Context& base = branch.ctx();
    CountingMultiStore counting(base.multiStore(), storeKey_);
    const chain::Context c(std::make_shared<const chain::BlockHeader>(base.header()), counting,
                           base.events(), base.logger(), false);
    auto started = startChallengeGen(k(), c, kEpoch, kSeed, "epoch_6", "<nil>");
    EXPECT_TRUE(started);
    for (;; ++out.calls) {
      // A budget that makes no progress would otherwise loop for ever.
      if (out.calls > 100000) {
        ADD_FAILURE() << "no end with budget " << budget;
        break;
      }
      // The state is read from the store on each round and not carried over in memory, so a field
      // lost on the way through the document would change the result.
      auto stored = getChallengeGen(k(), c);
      if (!stored || !*stored) {
        ADD_FAILURE() << "document missing with budget " << budget;
        break;
      }
      ChallengeGenState s = **stored;
      counting.counting().reset();
      const ChallengeGenAdvance step = advanceChallengeGen(k(), c, s, budget);
      if (step.error) {
        ADD_FAILURE() << step.error->text();
        break;
      }
      // Examined must equal the miner records really read in this advance, or the budget would not
      // bound the work. The counters are reset just before it for that reason.
      EXPECT_EQ(counting.counting().minerReads(), step.result.Examined) << "budget " << budget;
      EXPECT_LE(step.result.Examined, budget);
      out.created += step.result.Created;
      if (step.result.Done) {
        // The final state is kept as text here because the document is deleted on the next line.
        out.finalState = encodeChallengeGenState(s);
        clearChallengeGen(k(), c);
        break;
      }
      EXPECT_TRUE(setChallengeGen(k(), c, s));
      const auto raw = k().store(c).get(Bytes{kChallengeGenStateKey});
      const std::string text(raw->begin(), raw->end());
      // Decoding and encoding again must give the same text, so a field that is written but not
      // read back shows at once.
      auto decoded = decodeChallengeGenState(text);
      EXPECT_TRUE(decoded);
      if (decoded) {
        EXPECT_EQ(encodeChallengeGenState(*decoded), text);
      }
      // These flags look at saved states, so they tell that a call stopped in the middle of such a
      // scan, not merely that the scan took place.
      out.sawWrapped = out.sawWrapped || s.wrapped;
      out.sawRotationScan = out.sawRotationScan || (s.phase == 2 && s.rotScanning);
      // Stays -1 when no saved state is in phase 3, as in a run that needs a single advance.
      if (s.phase == 3 && out.createdAtFill < 0) out.createdAtFill = s.created;
    }
    // Taken after the document has been cleared, so a finished run is compared by its lasting
    // records.
    out.store = dumpOf(k(), c);
    out.events = base.events().events();
    return out;
  }
};

TEST_F(ResumeTest, EveryBudgetGivesTheUninterruptedResult) {
  const Outcome whole = roll(kOneShot);
  // Zero unfinished calls means the reference run was never interrupted.
  ASSERT_EQ(whole.calls, 0);
  ASSERT_FALSE(whole.finalState.empty());
  const auto finalState = decodeChallengeGenState(whole.finalState);
  ASSERT_TRUE(finalState);

  // The world exercises what it should: a full generation through all three phases, skipped
  // rotation candidates, the degraded cap, and the fill making challenges.
  EXPECT_EQ(whole.created, 12);
  EXPECT_EQ(finalState->phase, 3);
  int skipped = 0;
  for (const auto& e : whole.events) {
    skipped += e.type == "korvel.storage.challenge_rotation_skipped" ? 1 : 0;
  }
  EXPECT_GE(skipped, 1);
  v1::Miner degraded;
  ASSERT_TRUE(decodeRecord(whole.store.at(minerKey("kv1m02")), degraded));
  // The degraded miner holds five receipts, yet gets exactly one challenge.
  EXPECT_EQ(degraded.challenges_assigned(), 1u);

  // The one-shot entry point is the same run.
  {
    chain::Branch branch = ctx().CacheContext();
    // This entry point starts with two empty strings where roll passes "epoch_6" and "<nil>". The
    // equal stores show that those arguments leave no trace once the document is gone.
    const EpochChallengeTotal total = GenerateEpochChallenges(k(), branch.ctx(), kEpoch, kSeed);
    ASSERT_FALSE(total.error);
    EXPECT_EQ(total.created, whole.created);
    EXPECT_EQ(dumpOf(k(), branch.ctx()), whole.store);
  }

  // Budgets of 9, 10 and 11 lie just below, at and just above the ten decodable miners, where an
  // off-by-one in resuming would show. A budget of 1 stops as often as possible.
  for (const int64_t budget : {int64_t{1}, int64_t{2}, int64_t{3}, int64_t{7}, kMiners - 1, kMiners,
                               kMiners + 1, int64_t{500}}) {
    SCOPED_TRACE(budget);
    const Outcome stepped = roll(budget);
    EXPECT_EQ(stepped.created, whole.created);
    EXPECT_EQ(stepped.finalState, whole.finalState);
    EXPECT_TRUE(stepped.store == whole.store);
    EXPECT_EQ(stepped.events, whole.events);
    // With one record per call the run must have paused after wrapping, inside a rotation scan and
    // in the fill. Larger budgets may step over these points, so nothing is demanded of them.
    if (budget == 1) {
      EXPECT_TRUE(stepped.sawWrapped);
      EXPECT_TRUE(stepped.sawRotationScan);
      EXPECT_GE(stepped.createdAtFill, 0);
      EXPECT_LT(stepped.createdAtFill, whole.created);  // the fill made some
    }
  }

  // The exported step, which saves the document itself, agrees as well.
  chain::Branch branch = ctx().CacheContext();
  int64_t created = 0;
  for (int calls = 0;; ++calls) {
    ASSERT_LT(calls, 100000);
    // The step loads and saves the document itself, so this loop carries nothing from call to call
    // but the sum.
    const ChallengeGenAdvance step = AdvanceEpochChallenges(k(), branch.ctx(), kEpoch, kSeed, 1);
    ASSERT_FALSE(step.error) << step.error->text();
    created += step.result.Created;
    if (step.result.Done) break;
  }
  EXPECT_EQ(created, whole.created);
  EXPECT_TRUE(dumpOf(k(), branch.ctx()) == whole.store);
}

}  // namespace
}  // namespace korvel::storage::testing
