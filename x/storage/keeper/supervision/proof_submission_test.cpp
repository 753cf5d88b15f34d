/*
 * Drives the proof handler from both sides. Refused messages run on a store branch that is thrown
 * away and are matched by exact text and registered error. Accepted ones run on the live context,
 * where the stored proof, the challenge, the miner record and the event are then read back. Tables
 * feed the parameterised suites: one row per refusal, per recovery rule and per set of probed
 * leaves. Challenges and proofs come from the shared fixture, except for retrieval probes, whose
 * small tree and Merkle paths are built by hand here.
 */
#include "x/storage/keeper/supervision/proof_submission.h"

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/supervision/challenge_expiry.h"
#include "x/storage/keeper/supervision/proof_fixture.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/params.h"

namespace korvel::storage {
namespace {

using testing::bech;

// Declared ahead because RefusalCase takes the fixture by reference while the fixture returns a
// list of RefusalCase.
class SubmitProofTest;

// One refused message: setup arranges the store and builds the message, then the handler must
// answer with exactly this text and this registered error.
struct RefusalCase {
  const char* name;
  // Sets up the store and returns the message to submit.
  std::function<v1::MsgSubmitProof(SubmitProofTest&)> setup;
  // Compared whole, so it includes the registered error's own text at the end, such as ": invalid
  // request".
  std::string text;
  // Compared by address, so it must point at the very object that StorageErrors() lists.
  const RegisteredError* code;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name; without it a
// failing case would be shown as raw bytes.
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

// Shared by all suites below that need a store. refusal() is a dry run that leaves the live store
// alone, while accept() and prove() change it, so their effects add up within a test.
class SubmitProofTest : public testing::ProofTest {
 public:
  // Public because the suite instantiation calls it from outside the class.
  static const std::vector<RefusalCase>& refusalCases();

 protected:
  // The handler's outcome on a branch that is dropped, as the host drops a failed message.
  std::string refusal(const v1::MsgSubmitProof& m, const RegisteredError** code = nullptr) {
    auto branch = ctx().CacheContext();
    auto r = SubmitProof(k(), branch.ctx(), m);
    if (r) return "ok";
    if (code != nullptr) {
      // If no registered error matches, *code keeps the caller's null, and the comparison with the
      // expected error fails instead of passing by accident.
      for (const RegisteredError* e : StorageErrors()) {
        if (r.error().is(*e)) *code = e;
      }
    }
    return r.error().text();
  }
  v1::MsgSubmitProofResponse accept(const v1::MsgSubmitProof& m) {
    // Goes through the exported twin while refusal() calls SubmitProof directly, so both entry
    // points are exercised.
    auto r = SubmitProofAs(k(), ctx(), m);
    EXPECT_TRUE(r) << r.error().text();
    // EXPECT_TRUE does not stop the test, so a refusal yields an empty response here rather than
    // reading a missing value.
    return r.value_or(v1::MsgSubmitProofResponse{});
  }
  // Stores a fresh challenge and answers it.
  void prove(const std::string& id) {
    // Each call needs an id not used before: the proof stays recorded under its challenge id, so
    // storing the same challenge again would only get it refused as already answered.
    v1::Challenge c = challenge(id);
    putChallenge(c);
    accept(proofOf(c));
  }
};

// Each case is refused at its own check while every later check would also fail where that
// can be arranged, so a reordering shows.
const std::vector<RefusalCase>& SubmitProofTest::refusalCases() {
  // Static, so the rows are built once and the returned reference stays valid for the rest of the
  // run.
  static const std::vector<RefusalCase> cases = {
      {"NoProof",
       [](SubmitProofTest& t) {
         // Only the signer is set; the proof submessage is absent altogether, which differs from a
         // proof with empty fields.
         v1::MsgSubmitProof m;
         m.set_signer(t.address_);
         return m;
       },
       "proof is required: invalid request", &ErrInvalidRequest},
      {"EmptySigner",
       [](SubmitProofTest& t) {
         // Both addresses are emptied, so they are equal. A check that only compared them would
         // let this through; the refusal shows that an empty signer is rejected in its own right.
         v1::MsgSubmitProof m = t.proofOf(t.challenge("ch_unknown"));
         m.set_signer("");
         m.mutable_proof()->set_miner_address("");
         return m;
       },
       "signer must be the proof miner: invalid request", &ErrInvalidRequest},
      {"SignerIsNotTheProofMiner",
       [](SubmitProofTest& t) {
         // The signer now differs from the miner named in the proof. The challenge is not stored
         // either, so looking it up first would give "challenge not found" instead.
         v1::MsgSubmitProof m = t.proofOf(t.challenge("ch_unknown"));
         m.set_signer(bech(0x44));
         return m;
       },
       "signer must be the proof miner: invalid request", &ErrInvalidRequest},
      {"NoChallenge", [](SubmitProofTest& t) { return t.proofOf(t.challenge("ch_unknown")); },
       "challenge not found: invalid request", &ErrInvalidRequest},
      {"ChallengeOfAnotherMiner",
       [](SubmitProofTest& t) {
         // The proof is built before the challenge changes hands, so signer and proof miner still
         // agree and only the stored challenge names someone else. Marking it expired as well
         // shows that ownership is checked before closure.
         v1::Challenge c = t.challenge("ch_other");
         v1::MsgSubmitProof m = t.proofOf(c);
         c.set_miner_address(bech(0x44));
         c.set_expired(true);
         t.putChallenge(c);
         return m;
       },
       "challenge belongs to another miner: invalid request", &ErrInvalidRequest},
      {"ChallengeClosed",
       [](SubmitProofTest& t) {
         // Three reasons apply at once: closed, one second past its deadline, and already holding
         // a proof. The closed state must be the one reported.
         v1::Challenge c = t.challenge("ch_closed");
         c.set_expired(true);
         c.set_deadline_unix(t.now() - 1);
         t.putChallenge(c);
         auto stored = SetProof(t.k(), t.ctx(), t.proofOf(c).proof());
         EXPECT_TRUE(stored);
         return t.proofOf(c);
       },
       "challenge already expired: invalid request", &ErrInvalidRequest},
      {"AlreadyAnswered",
       [](SubmitProofTest& t) {
         // The same set-up without the expired flag: a recorded proof has to be noticed before the
         // passed deadline.
         v1::Challenge c = t.challenge("ch_answered");
         c.set_deadline_unix(t.now() - 1);
         t.putChallenge(c);
         auto stored = SetProof(t.k(), t.ctx(), t.proofOf(c).proof());
         EXPECT_TRUE(stored);
         return t.proofOf(c);
       },
       "challenge already answered: invalid request", &ErrInvalidRequest},
      {"UndecodableProofRecordCountsAsAnswered",
       [](SubmitProofTest& t) {
         v1::Challenge c = t.challenge("ch_garbage");
         t.putChallenge(c);
         // These two bytes do not decode as a proof. The presence of the key alone must block a
         // second answer, otherwise a damaged record would let the challenge be answered again.
         t.kv().set(proofKey("ch_garbage"), Bytes{0xff, 0xff});
         return t.proofOf(c);
       },
       "challenge already answered: invalid request", &ErrInvalidRequest},
      {"OneSecondAfterDeadline",
       [](SubmitProofTest& t) {
         // The last moment to answer is the deadline's own second, so now - 1 is the closest value
         // that is too late. The proof hash is spoiled too, to show that the deadline is checked
         // before the proof.
         v1::Challenge c = t.challenge("ch_late");
         c.set_deadline_unix(t.now() - 1);
         t.putChallenge(c);
         v1::MsgSubmitProof m = t.proofOf(c);
         m.mutable_proof()->set_proof_hash("0");
         return m;
       },
       "challenge deadline passed: invalid request", &ErrInvalidRequest},
      {"ProofHashWrong",
       [](SubmitProofTest& t) {
         v1::Challenge c = t.challenge("ch_hash");
         t.putChallenge(c);
         // With the miner record gone as well, a handler that loaded the miner before checking the
         // proof would answer "miner not found".
         t.kv().remove(minerKey(t.address_));
         v1::MsgSubmitProof m = t.proofOf(c);
         m.mutable_proof()->set_proof_hash(std::string(64, '0'));
         return m;
       },
       "invalid proof: proof hash mismatch: invalid request", &ErrInvalidRequest},
      {"ProofOfAnotherLeaf",
       [](SubmitProofTest& t) {
         v1::Challenge c = t.challenge("ch_leaf");
         t.putChallenge(c);
         // The proof is built against a copy that asks for leaf 1, so it is consistent in itself
         // and fails only when held against the stored challenge. Both the single index and the
         // first list entry change, to keep the copy coherent.
         v1::Challenge other = c;
         other.set_leaf_index(1);
         other.set_leaf_indices(0, 1);
         return t.proofOf(other);
       },
       "invalid proof: proof leaf challenge mismatch: invalid request", &ErrInvalidRequest},
      {"MinerRecordGone",
       [](SubmitProofTest& t) {
         // The proof is valid in every respect, so this reaches the last check of the table. The
         // error comes back bare, without a prefix or the "invalid request" ending.
         v1::Challenge c = t.challenge("ch_nominer");
         t.putChallenge(c);
         t.kv().remove(minerKey(t.address_));
         return t.proofOf(c);
       },
       "miner not found", &ErrMinerNotFound},
  };
  return cases;
}

class SubmitProofRefusal : public SubmitProofTest,
                           public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SubmitProofRefusal, RefusedWithItsTextAndCode) {
  const RefusalCase& c = GetParam();
  const v1::MsgSubmitProof m = c.setup(*this);
  // Taken after setup, because setup itself writes challenges, proofs or removals to the store.
  const auto before = dump();
  const RegisteredError* code = nullptr;
  EXPECT_EQ(refusal(m, &code), c.text);
  // The text alone would not tell two registered errors apart if one merely wrapped the wording of
  // the other.
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(dump(), before);
}

// GoogleTest builds test names from these, so each case name must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(InOrder, SubmitProofRefusal,
                         ::testing::ValuesIn(SubmitProofTest::refusalCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SubmitProofTest, AcceptedInTheDeadlinesOwnSecond) {
  v1::Challenge c = challenge("ch_ontime");
  // The inclusive edge: deadline == now is accepted, while OneSecondAfterDeadline shows now - 1
  // being refused.
  c.set_deadline_unix(now());
  putChallenge(c);
  EXPECT_EQ(refusal(proofOf(c)), "ok");

  // Without a deadline there is nothing to miss.
  c.set_challenge_id("ch_nodeadline");
  // The challenge hash is computed from the id, so a renamed challenge needs a fresh one before a
  // proof can be made for it.
  c.set_challenge_hash(ChallengeHash(c.challenge_id(), c.sector_commitment()));
  // Zero means no deadline. Compared as a plain time it would lie far in the past and refuse the
  // proof.
  c.set_deadline_unix(0);
  putChallenge(c);
  EXPECT_EQ(refusal(proofOf(c)), "ok");
}

TEST_F(SubmitProofTest, RealProofIsRecordedStrippedAndClosesTheChallenge) {
  v1::Challenge c = challenge("ch_real", {0, 2});
  // The distance to the deadline returns in the event as deadline_slack_seconds: (now + 45) - now
  // = 45.
  c.set_deadline_unix(now() + 45);
  putChallenge(c);
  const v1::MsgSubmitProof m = proofOf(c);

  const v1::MsgSubmitProofResponse resp = accept(m);
  EXPECT_EQ(resp.challenge_id(), "ch_real");
  EXPECT_EQ(resp.reward(), "0");
  EXPECT_EQ(resp.status(), "accepted");

  auto stored = GetProof(k(), ctx(), "ch_real");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->intent_id(), kIntent);
  EXPECT_TRUE(stored->success());
  EXPECT_EQ(stored->submitted_at_unix(), now());
  EXPECT_EQ(stored->reward(), "0");
  // The record drops leaf hashes, base64 payloads and Merkle paths but keeps the raw payloads, one
  // for each of the two sampled leaves.
  EXPECT_EQ(stored->leaf_hashes_size(), 0);
  EXPECT_EQ(stored->leaf_payloads_base64_size(), 0);
  EXPECT_EQ(stored->merkle_path_size(), 0);
  EXPECT_EQ(stored->merkle_paths_size(), 0);
  ASSERT_EQ(stored->leaf_payloads_size(), 2);
  EXPECT_EQ(stored->leaf_payloads(0), m.proof().leaf_payloads(0));
  EXPECT_EQ(stored->leaf_payloads(1).size(), 1808u);
  EXPECT_EQ(stored->proof_hash(), m.proof().proof_hash());
  EXPECT_EQ(stored->leaf_hash(), m.proof().leaf_hash());

  auto closed = k().GetChallenge(ctx(), "ch_real");
  ASSERT_TRUE(closed);
  EXPECT_TRUE(closed->expired());
  // The deadline entry went with the close.
  EXPECT_TRUE(keysUnder(kChallengeDeadlinePrefix).empty());

  auto events = eventsOf("korvel.storage.submit_proof");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(attrs(events[0]),
            (std::vector<std::pair<std::string, std::string>>{{"challenge_id", "ch_real"},
                                                              {"miner", address_},
                                                              {"proof_type", "merkle-por-v1"},
                                                              {"reward", "0"},
                                                              {"deadline_slack_seconds", "45"}}));

  // The challenge is now closed and also has a proof on record; the closed state is checked first,
  // so that is the text returned.
  EXPECT_EQ(refusal(m), "challenge already expired: invalid request");
}

TEST_F(SubmitProofTest, SlackIsZeroWithoutADeadline) {
  v1::Challenge c = challenge("ch_slack");
  c.set_deadline_unix(0);
  putChallenge(c);
  accept(proofOf(c));
  auto events = eventsOf("korvel.storage.submit_proof");
  ASSERT_EQ(events.size(), 1u);
  // The slack is the event's last attribute. With a deadline of 0 a plain subtraction would give a
  // large negative number, so 0 is expected instead.
  EXPECT_EQ(events[0].attributes.back().value, "0");
}

TEST_F(SubmitProofTest, StorageProofResetsTheFailureRunAndLowersThePenalty) {
  // The seeds are all distinguishable from their expected results, so a counter that is wrongly
  // reset or left alone shows up.
  editMiner(address_, [](v1::Miner& m) {
    m.set_proof_success(4);
    m.set_proof_failure(3);
    m.set_consecutive_failures(3);
    m.set_proof_success_streak(0);
    m.set_failed_since_unix(1234);
    m.set_capacity_penalty_bytes(15000);
    m.set_retrieval_probe_success(2);
  });
  prove("ch_a");
  v1::Miner m = miner(address_);
  EXPECT_EQ(m.proof_success(), 5u);
  // The failure total is a running count and stays at 3; only the consecutive run and the time the
  // failures began are cleared.
  EXPECT_EQ(m.proof_failure(), 3u);
  EXPECT_EQ(m.consecutive_failures(), 0u);
  EXPECT_EQ(m.proof_success_streak(), 1u);
  EXPECT_EQ(m.failed_since_unix(), 0);
  EXPECT_EQ(m.last_proof_success_at_unix(), now());
  // One proof took 10000 off the 15000. The second finds only 5000 left, and since the field is
  // unsigned it must stop at 0 rather than wrap.
  EXPECT_EQ(m.capacity_penalty_bytes(), 5000u);
  EXPECT_EQ(m.retrieval_probe_success(), 2u);
  EXPECT_EQ(m.status(), "active");

  // The penalty stops at 0.
  prove("ch_b");
  EXPECT_EQ(miner(address_).capacity_penalty_bytes(), 0u);
}

// One recovery scenario. The miner starts with the given status, slash time and stake, then
// submits one proof for each entry of statusAfterEachProof.
struct RecoveryCase {
  const char* name;
  uint32_t recoveryProofs;
  // 0 stands for a miner that was never slashed, for whom the stake floor does not matter.
  int64_t lastSlash;
  int64_t stake;  // the serving floor is 900
  std::vector<const char*> statusAfterEachProof;
  // Comes last with a default, so rows about degraded miners can leave it out.
  const char* status = "degraded";  // before the first proof
};
void PrintTo(const RecoveryCase& c, std::ostream* os) { *os << c.name; }

class RecoveryTest : public SubmitProofTest, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(RecoveryTest, DegradedMinerComesBackAfterItsRun) {
  const RecoveryCase& c = GetParam();
  // Set before the first proof, because the handler judges recovery with the parameters in force
  // when each proof arrives.
  setParam([&](v1::Params& p) { p.set_degraded_recovery_proofs(c.recoveryProofs); });
  editMiner(address_, [&](v1::Miner& m) {
    m.set_status(c.status);
    m.set_last_slash_at_unix(c.lastSlash);
    m.set_stake(std::to_string(c.stake));
  });
  for (size_t i = 0; i < c.statusAfterEachProof.size(); ++i) {
    prove("ch_r" + std::to_string(i));
    EXPECT_EQ(miner(address_).status(), c.statusAfterEachProof[i]) << "after proof " << i + 1;
  }
}

// With a floor of 900, a slashed miner holding exactly 900 returns and one holding 899 stays
// degraded even after its full run of two. A miner never slashed returns with a stake of only 10.
INSTANTIATE_TEST_SUITE_P(
    Rule, RecoveryTest,
    ::testing::Values(RecoveryCase{"OneProofByDefault", 1, 0, 5000, {"active"}},
                      RecoveryCase{"ZeroCountsAsOne", 0, 0, 5000, {"active"}},
                      RecoveryCase{"TwoProofs", 2, 0, 5000, {"degraded", "active"}},
                      RecoveryCase{"SlashedAtTheFloor", 1, 100, 900, {"active"}},
                      RecoveryCase{
                          "SlashedBelowTheFloorStays", 2, 100, 899, {"degraded", "degraded"}},
                      RecoveryCase{"NeverSlashedBelowTheFloor", 1, 0, 10, {"active"}},
                      // Only a degraded miner recovers; one on its way out stays so.
                      RecoveryCase{"ExitingStaysExiting", 1, 0, 5000, {"exiting"}, "exiting"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SubmitProofTest, AFailureBetweenRecoveryProofsResetsTheStreak) {
  // The streak goes 1, then 0 after the missed challenge, then 1 and 2. Three successes in total
  // are therefore needed, because only an unbroken run counts.
  setParam([](v1::Params& p) { p.set_degraded_recovery_proofs(2); });
  editMiner(address_, [](v1::Miner& m) { m.set_status("degraded"); });
  prove("ch_1");
  EXPECT_EQ(miner(address_).proof_success_streak(), 1u);
  v1::Challenge missed = challenge("ch_missed");
  putChallenge(missed);
  // Expiry is called directly, without moving the clock, and counts the unanswered challenge as a
  // failure on the miner.
  auto expired = expireChallenge(k(), ctx(), missed);
  ASSERT_TRUE(expired) << expired.error().text();
  EXPECT_EQ(miner(address_).proof_success_streak(), 0u);
  prove("ch_2");
  EXPECT_EQ(miner(address_).status(), "degraded");
  prove("ch_3");
  EXPECT_EQ(miner(address_).status(), "active");
}

TEST(MinerProofRecovered, StreakAndFloor) {
  // With a minimum stake of 1000 and the other defaults, the serving floor comes out at 900, which
  // the 899 and 900 below probe from both sides.
  v1::Params p = DefaultParams();
  p.set_min_miner_stake("1000");
  p.set_degraded_recovery_proofs(3);
  v1::Miner m;
  // Below the floor on purpose: until a slash time is set, a streak of 2 out of 3 fails and 3 out
  // of 3 passes whatever the stake.
  m.set_stake("899");
  m.set_proof_success_streak(2);
  EXPECT_FALSE(minerProofRecovered(m, p));
  m.set_proof_success_streak(3);
  EXPECT_TRUE(minerProofRecovered(m, p));
  m.set_last_slash_at_unix(5);
  EXPECT_FALSE(minerProofRecovered(m, p));
  m.set_stake("900");
  EXPECT_TRUE(minerProofRecovered(m, p));
  // An empty stake counts as below the floor, so a slashed miner without one cannot recover.
  m.clear_stake();
  EXPECT_FALSE(minerProofRecovered(m, p));
}

// One probe: which leaves it samples and how many bytes the miner should be credited for them.
struct ProbeBytesCase {
  const char* name;
  std::vector<int32_t> leafIndices;  // empty: the single leaf index below
  int32_t leafIndex;
  uint64_t bytes;
};
void PrintTo(const ProbeBytesCase& c, std::ostream* os) { *os << c.name; }

class ProbeProofTest : public SubmitProofTest,
                       public ::testing::WithParamInterface<ProbeBytesCase> {
 protected:
  // A probe over a 3500-byte shard cut at 1024: leaves of 1024, 1024, 1024 and 428 bytes. Its
  // sector commitment is the tree of those leaves and one empty fifth leaf, so that leaf 4 (past
  // the shard's end) has a provable empty payload too.
  const Bytes small_ = testing::shardBytes(3500);

  v1::Challenge probe(const ProbeBytesCase& c) {
    std::vector<std::string> leaves = leafHashes(small_, 1024);
    // Hash of an empty payload, so a proof for leaf 4 can be verified although the shard has no
    // bytes there.
    leaves.push_back(HashBytes(BytesView{}));
    const std::string root = MerkleRoot(leaves);
    v1::Challenge p;
    p.set_challenge_id("rp_00000000000000aa");
    p.set_intent_id(kIntent);
    p.set_miner_address(address_);
    p.set_shard_hash(ShardHash(small_));
    p.set_nonce(5);
    p.set_deadline_unix(now() + 30);
    p.set_proof_type(std::string(kProofTypeRetrievalProbe));
    p.set_sector_commitment(root);
    p.set_challenge_hash(ChallengeHash(p.challenge_id(), root));
    // The real size, not the size the five leaves suggest: leaf 4 would start at 4096, past byte
    // 3500, and so must add nothing.
    p.set_shard_size(3500);
    p.set_leaf_size(1024);
    p.set_leaf_index(c.leafIndex);
    // A non-empty list takes precedence over the single leaf index set above; with an empty list
    // that index is the one sampled.
    for (int32_t i : c.leafIndices) p.add_leaf_indices(i);
    p.set_sample_count(1);
    return p;
  }
  v1::MsgSubmitProof answer(const v1::Challenge& c) {
    std::vector<std::string> leaves = leafHashes(small_, 1024);
    leaves.push_back(HashBytes(BytesView{}));
    v1::Proof p;
    p.set_challenge_id(c.challenge_id());
    p.set_miner_address(address_);
    p.set_shard_hash(c.shard_hash());
    p.set_proof_type(c.proof_type());
    p.set_challenge_hash(c.challenge_hash());
    p.set_shard_size(c.shard_size());
    p.set_sector_commitment(c.sector_commitment());
    p.set_leaf_size(c.leaf_size());
    // Uses the same index rule as the challenge, so hashes, paths and payloads are appended in the
    // order in which the leaves were asked for.
    for (int64_t i : ChallengeLeafIndices(c)) {
      p.add_leaf_indices(static_cast<int32_t>(i));
      p.add_leaf_hashes(leaves[static_cast<size_t>(i)]);
      // Paths run from the leaf upwards. Five leaves shrink to 3, 2 and 1 nodes, so each path has
      // three siblings.
      v1::MerklePath* path = p.add_merkle_paths();
      // Siblings of a five-leaf tree whose unpaired nodes pair with themselves.
      if (i == 4) {
        // Leaf 4 has no neighbour: its sibling is itself, then its parent is paired with itself,
        // and last comes the root of leaves 0 to 3.
        path->add_items(leaves[4]);
        path->add_items(MerkleRoot(std::vector<std::string>{leaves[4], leaves[4]}));
        path->add_items(MerkleRoot(std::vector<std::string>(leaves.begin(), leaves.begin() + 4)));
      } else {
        // Flipping the lowest bit gives the neighbour: 0 with 1, 2 with 3. The next sibling is the
        // other pair, starting at leaf 2 for leaves 0 and 1, and at 0 for leaves 2 and 3.
        const size_t pair = static_cast<size_t>(i) ^ 1;
        const size_t half = static_cast<size_t>(i) < 2 ? 2 : 0;
        path->add_items(leaves[pair]);
        path->add_items(
            MerkleRoot(std::vector<std::string>(leaves.begin() + half, leaves.begin() + half + 2)));
        path->add_items(
            MerkleRoot(std::vector<std::string>{leaves[4], leaves[4], leaves[4], leaves[4]}));
      }
      // Both ends are held at the shard size. Leaf 3 covers 3072 to 3500, which is 428 bytes; leaf
      // 4 becomes 3500 to 3500, an empty payload.
      const int64_t start = std::min<int64_t>(i * 1024, 3500);
      const int64_t end = std::min<int64_t>(start + 1024, 3500);
      p.add_leaf_payloads(std::string(reinterpret_cast<const char*>(small_.data()) + start,
                                      static_cast<size_t>(end - start)));
    }
    // Computed from the proof as filled in so far, so it has to follow the fields above.
    p.set_proof_hash(ExpectedProofHash(c, p));
    v1::MsgSubmitProof m;
    m.set_signer(address_);
    *m.mutable_proof() = std::move(p);
    return m;
  }
};

TEST_P(ProbeProofTest, CountsTheSampledBytesWithinTheShard) {
  const ProbeBytesCase& c = GetParam();
  editMiner(address_, [](v1::Miner& m) {
    m.set_retrieval_probe_success(1);
    m.set_retrieval_probe_bytes(100);
    // The storage counters get values that a storage proof would change, so a probe handled as one
    // would be caught below.
    m.set_proof_success(7);
    m.set_consecutive_failures(2);
    m.set_failed_since_unix(99);
    m.set_proof_success_streak(0);
    m.set_capacity_penalty_bytes(4000);
  });
  const v1::Miner before = miner(address_);
  const v1::Challenge p = probe(c);
  putChallenge(p);
  accept(answer(p));

  v1::Miner after = miner(address_);
  EXPECT_EQ(after.retrieval_probe_success(), 2u);
  EXPECT_EQ(after.retrieval_probe_bytes(), 100 + c.bytes);
  // The storage counters are not a probe's business.
  after.set_retrieval_probe_success(before.retrieval_probe_success());
  after.set_retrieval_probe_bytes(before.retrieval_probe_bytes());
  // With the two probe counters put back, comparing the serialized records covers every remaining
  // field at once.
  EXPECT_EQ(after.SerializeAsString(), before.SerializeAsString());

  auto events = eventsOf("korvel.storage.submit_proof");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].attributes[2].value, "retrieval-probe-v1");
}

// The last row samples leaves 1 and 3, so it credits 1024 + 428 = 1452 bytes and ignores index 4.
INSTANTIATE_TEST_SUITE_P(Leaves, ProbeProofTest,
                         ::testing::Values(ProbeBytesCase{"ShortTail", {}, 3, 428},
                                           ProbeBytesCase{"PastTheEnd", {}, 4, 0},
                                           ProbeBytesCase{"FirstLeaf", {}, 0, 1024},
                                           ProbeBytesCase{
                                               "ListOverridesTheIndex", {1, 3}, 4, 1452}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvel::storage
