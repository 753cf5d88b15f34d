/*
 * Runs the miner's Prover against a fake network and checks what reaches the chain, the metrics
 * and the log. The fixture builds a TxClient and a Miner over a temporary directory; its
 * challenge() writes shard bytes to the store and returns a challenge that matches them, a test
 * queues that with addChallenge, runs a pass and reads back broadcasts and accepted proofs. Time
 * has two sides: clock_ is what the Prover takes as now, while setBlockTime sets what the chain
 * takes as now. Tests about recovery keep one Prover over several passes, because the restore
 * tasks belong to it.
 */
#include "cmd/korvel-miner/loops/prover.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "cmd/korvel-miner/store/shard_store.h"
#include "testing/fake_network/fake_network.h"
#include "testing/fake_network/step_clock.h"
#include "util/log.h"
#include "x/storage/types/shard_merkle.h"
#include "x/storage/types/storage_proof.h"

namespace korvel::miner {
namespace prover_test {

namespace fs = std::filesystem;
namespace pb = storage::v1;
using namespace std::chrono_literals;
using korvel::testing::BroadcastScript;
using korvel::testing::Face;
using korvel::testing::FakeNetwork;
using korvel::testing::HttpAnswer;
using korvel::testing::StepClock;

constexpr char kKey[] = "4C0883A69102937D6231471B5DBB6204FE5129617082792AE468D01A3F362318";
constexpr int64_t kNow = 1704067200;  // the fake clocks' start

// Repeatable filler bytes. i * 31 alone repeats every 256 bytes, so i >> 8 is added to make
// neighbouring leaves differ: with seed 1, byte 0 is 1 and byte 4096 is 1 + 0 + 16 = 17.
Bytes shardBytes(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return b;
}

// miner_ is declared last and so destroyed first, while the network and the clocks still exist.
class ProverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/korvel-prover-XXXXXX";
    dir_ = mkdtemp(tmpl);
    // The client runs on txClock_, so a test that advances clock_ for the Prover does not move the
    // client's time.
    auto tx = TxClient::create(net_.gatewayUrl(), kKey, net_.chainId(), "wei", 2'000'000, txClock_);
    ASSERT_TRUE(tx.has_value());
    std::shared_ptr<TxClient> shared(std::move(*tx));
    // The address comes from the client, so the account can only be added once the client exists.
    net_.addAccount(shared->address(), 3, 0, math::Int(10).pow(24));
    net_.setBlockTime(kNow);
    auto m = Miner::create(net_.gatewayUrl(), shared, dir_);
    ASSERT_TRUE(m.has_value());
    miner_ = std::move(*m);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Stores a shard and returns a challenge on it as the chain would draw it.
  pb::Challenge challenge(const std::string& id, const Bytes& data, std::vector<int32_t> leaves,
                          int64_t deadline, const std::string& intent = "intent-1") {
    // One hash serves as storage name, shard_hash and sector_commitment, which makes the challenge
    // consistent from the start. Tests of bad input change single fields afterwards.
    const std::string hash = storage::ShardHash(data);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and this method
    // returns one.
    EXPECT_TRUE(ShardStore(miner_->shardDir()).putShard(intent, hash, data).has_value());
    pb::Challenge c;
    c.set_challenge_id(id);
    c.set_intent_id(intent);
    c.set_miner_address(miner_->address());
    c.set_shard_hash(hash);
    c.set_deadline_unix(deadline);
    c.set_proof_type("merkle-por-v1");
    c.set_sector_commitment(hash);
    c.set_challenge_hash(storage::ChallengeHash(id, hash));
    c.set_miner_seal(storage::MinerSeal(hash, miner_->address()));
    c.set_shard_size(static_cast<int64_t>(data.size()));
    c.set_leaf_size(4096);
    // Both ways of naming leaves get used: {0} fills the single leaf_index, {0, 1} fills the
    // leaf_indices list.
    if (leaves.size() == 1) {
      c.set_leaf_index(leaves[0]);
    } else {
      for (int32_t l : leaves) c.add_leaf_indices(l);
    }
    return c;
  }

  // The proof messages of every broadcast, per broadcast.
  std::vector<std::vector<pb::MsgSubmitProof>> proofTxs() const {
    // The message type is not checked before parsing, so this suits tests whose broadcasts carry
    // proofs and nothing else. The outer index is the broadcast, the inner one the message's place
    // in it.
    std::vector<std::vector<pb::MsgSubmitProof>> out;
    for (const auto& b : net_.broadcasts()) {
      auto& tx = out.emplace_back();
      for (const auto& any : b.body.messages()) {
        pb::MsgSubmitProof m;
        EXPECT_TRUE(m.ParseFromString(any.value()));
        tx.push_back(m);
      }
    }
    return out;
  }

  FakeNetwork net_;
  StepClock txClock_;
  FakeClock clock_;
  std::string dir_;
  std::unique_ptr<Miner> miner_;
};

// Deadline 0 means no deadline and sorts last although it is the smallest number. The two entries
// at 100 keep their input order, so the sort has to be stable.
TEST(OrderByDeadlineTest, AscendingDeadlinesThenNone) {
  std::vector<pb::Challenge> in(4);
  const int64_t deadlines[] = {0, 200, 100, 100};
  const char* ids[] = {"none", "late", "first", "second"};
  for (size_t i = 0; i < 4; ++i) {
    in[i].set_deadline_unix(deadlines[i]);
    in[i].set_challenge_id(ids[i]);
  }
  const auto out = orderByDeadline(in);
  std::vector<std::string> order;
  for (const auto& c : out) order.push_back(c.challenge_id());
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second", "late", "none"}));
  EXPECT_EQ(in[0].challenge_id(), "none");  // the input stays as it was
}

TEST_F(ProverTest, BuiltProofPassesTheChainRule) {
  const Bytes data = shardBytes(5000, 1);
  pb::Challenge c = challenge("c1", data, {0, 1}, 0);
  // With the type left blank in the challenge, the proof still has to come out as merkle-por-v1.
  c.clear_proof_type();
  auto msg = buildProof(*miner_, c);
  ASSERT_TRUE(msg.has_value()) << msg.error().text();
  const pb::Proof& p = (*msg)->proof();
  EXPECT_EQ((*msg)->signer(), miner_->address());
  EXPECT_EQ(p.proof_type(), "merkle-por-v1");
  ASSERT_EQ(p.leaf_payloads_size(), 2);
  EXPECT_EQ(p.leaf_payloads(0).size(), 4096u);
  EXPECT_EQ(p.leaf_payloads(1).size(), 904u);  // the short tail of a 5,000-byte shard
  // The single-leaf fields repeat the first entry of the lists, even when the challenge asks for
  // several leaves.
  EXPECT_EQ(p.leaf_index(), 0);
  EXPECT_EQ(p.leaf_hash(), p.leaf_hashes(0));
  EXPECT_EQ(p.merkle_path_size(), p.merkle_paths(0).items_size());
  EXPECT_TRUE(p.intent_id().empty() && !p.success() && p.leaf_data_base64().empty());
  // Hash and proof are checked with the storage module's own functions against the same challenge,
  // blank type included.
  EXPECT_EQ(p.proof_hash(), storage::ExpectedProofHash(c, p));
  EXPECT_TRUE(storage::ValidateStorageProof(c, p).has_value());
}

// Each case spoils a valid challenge in one respect, and buildProof has to return an error instead
// of a message. Only the start of the error is compared, since some texts go on with further
// detail.
TEST_F(ProverTest, UnprovableChallenges) {
  const Bytes data = shardBytes(3 * 4096, 2);
  const pb::Challenge good = challenge("c", data, {0}, 0);
  // One more than the 64 indices allowed. All of them are 0, so it is the count that gets refused
  // and not the range.
  std::vector<int32_t> many(65, 0);
  // Nine indices pass the limit of 64 and all lie within the three-leaf shard, so a proof is built
  // and fails only at the closing local check.
  std::vector<int32_t> nine = {0, 1, 2, 0, 1, 2, 0, 1, 2};
  struct Case {
    const char* name;
    pb::Challenge c;
    std::string error;
  };
  std::vector<Case> cases;
  {
    pb::Challenge c = good;
    c.set_shard_hash(std::string(64, 'a'));
    cases.push_back({"missing shard", c, "shard " + std::string(64, 'a') + " not stored: "});
  }
  // 0 is reported as a missing size rather than a bad one; 512 falls below the lower bound of
  // 1,024 and 2,097,152 above the upper bound of 1,048,576.
  for (int32_t size : {0, 512, 2'097'152}) {
    pb::Challenge c = good;
    c.set_leaf_size(size);
    cases.push_back({"leaf size", c,
                     size == 0 ? "challenge names no leaf size"
                               : fmt::format("challenge leaf size {} is outside the accepted range "
                                             "[1024, 1048576]",
                                             size)});
  }
  {
    pb::Challenge c = good;
    for (int32_t l : many) c.add_leaf_indices(l);
    cases.push_back({"65 indices", c, "challenge carries 65 leaf indices (limit 64)"});
  }
  {
    pb::Challenge c = good;
    for (int32_t l : nine) c.add_leaf_indices(l);
    cases.push_back({"nine leaves", c, "locally built proof rejected: "});
  }
  {
    pb::Challenge c = good;
    // Three leaves of 4,096 bytes give valid indices 0 to 2.
    c.set_leaf_index(7);
    cases.push_back({"index past the shard", c, "leaf index out of range"});
  }
  {
    // The chain thinks the shard is longer than what is stored.
    pb::Challenge c = challenge("short", shardBytes(5000, 3), {1}, 0, "intent-short");
    // Leaf 1 would now cover bytes 4,096 to 8,191, but the stored shard ends after 5,000.
    c.set_shard_size(8192);
    cases.push_back({"stated size past the stored bytes", c, "leaf range out of shard bounds"});
  }
  for (const auto& k : cases) {
    auto r = buildProof(*miner_, k.c);
    ASSERT_FALSE(r.has_value()) << k.name;
    EXPECT_TRUE(r.error().text().starts_with(k.error)) << k.name << ": " << r.error().text();
  }
}

// Challenge i is due at kNow + 1000 - i, so c19 is the most urgent. The batches are c19 to c11,
// c10 to c02, and then c01 with c00.
TEST_F(ProverTest, TwentyChallengesGoInBatchesOfNineByDeadline) {
  for (int i = 0; i < 20; ++i) {
    // Listed latest first so the order has to come from the deadlines.
    net_.addChallenge(challenge(fmt::format("c{:02}", i), shardBytes(4096 * 2, uint8_t(i)), {1},
                                kNow + 1000 - i, fmt::format("intent-{}", i)));
  }
  LogCapture logs;
  Prover(*miner_, clock_).proveOnce(Context());
  const auto txs = proofTxs();
  ASSERT_EQ(txs.size(), 3u);
  EXPECT_EQ(txs[0].size(), 9u);
  EXPECT_EQ(txs[1].size(), 9u);
  EXPECT_EQ(txs[2].size(), 2u);
  EXPECT_EQ(txs[0][0].proof().challenge_id(), "c19");
  EXPECT_EQ(txs[2][1].proof().challenge_id(), "c00");
  EXPECT_EQ(net_.acceptedProofs().size(), 20u);
  EXPECT_TRUE(net_.pendingChallenges().empty());
  EXPECT_TRUE(logs.contains("submitted 9 proofs in one tx"));
  EXPECT_TRUE(logs.contains("submitted 2 proofs in one tx"));
  // The ids are logged in the order they were sent, together with the hash of the third broadcast.
  EXPECT_TRUE(
      logs.contains("proofs submitted challenges=[c01 c00] tx=" + net_.broadcasts()[2].hash));
  EXPECT_FALSE(logs.contains("skipped"));
  EXPECT_EQ(miner_->metrics().proofFailures(), 0u);
  // Each batch pays the proof-batch gas.
  EXPECT_GT(net_.broadcasts()[0].authInfo.fee().gas_limit(), 1'600'000u);
  EXPECT_FALSE(net_.broadcasts()[0].authInfo.fee().amount().empty());
}

// The first batch goes through and the second gets HTTP 400, so the last two challenges are not
// sent: two broadcasts instead of three. A gateway error counts as one failure for the whole batch
// and, unlike a refusal by the chain, leads to no retry proof by proof.
TEST_F(ProverTest, FailedBatchEndsThePass) {
  for (int i = 0; i < 20; ++i) {
    net_.addChallenge(challenge(fmt::format("c{:02}", i), shardBytes(4096, uint8_t(i)), {0},
                                kNow + 100 + i, fmt::format("intent-{}", i)));
  }
  net_.scriptBroadcast(BroadcastScript::acceptOnly());
  net_.scriptBroadcast(BroadcastScript::http(400, "gateway refused the document"));
  LogCapture logs;
  Prover(*miner_, clock_).proveOnce(Context());
  ASSERT_EQ(net_.broadcasts().size(), 2u);
  EXPECT_EQ(miner_->metrics().proofFailures(), 1u);
  EXPECT_TRUE(logs.contains("proof batch (9) failed: broadcast: gateway refused the document"));
  EXPECT_FALSE(logs.contains("skipped"));
  EXPECT_FALSE(logs.contains("one at a time"));
}

// There are two ways to be expired: the flag, even with 100 seconds left, and a deadline that is
// not later than now. A deadline of 0 is no deadline and gets proven.
TEST_F(ProverTest, ExpiredChallengesAreSkippedAndCounted) {
  const Bytes data = shardBytes(4096, 9);
  pb::Challenge flagged = challenge("flagged", data, {0}, kNow + 100);
  flagged.set_expired(true);
  net_.addChallenge(flagged);
  // Equal to the clock's time, which already counts as expired.
  net_.addChallenge(challenge("due-now", data, {0}, kNow));
  net_.addChallenge(challenge("no-deadline", data, {0}, 0));
  LogCapture logs;
  Prover(*miner_, clock_).proveOnce(Context());
  const auto txs = proofTxs();
  ASSERT_EQ(txs.size(), 1u);
  ASSERT_EQ(txs[0].size(), 1u);
  EXPECT_EQ(txs[0][0].proof().challenge_id(), "no-deadline");
  EXPECT_TRUE(logs.contains("skipped 2 expired challenges (of 3 pending)"));
}

// Deadlines from kNow + 10 to kNow + 18 put the nine unprovable challenges into the first batch
// and "kept" into the second. A batch with nothing to send does not end the pass, whereas a failed
// broadcast does.
TEST_F(ProverTest, BatchThatBuildsNothingMovesOn) {
  for (int i = 0; i < 9; ++i) {
    pb::Challenge c = challenge(fmt::format("gone{}", i), shardBytes(4096, 1), {0}, kNow + 10 + i);
    // Changed after the shard was stored, so the challenge now names a hash that the store does
    // not hold.
    c.set_shard_hash(std::string(64, 'b'));
    net_.addChallenge(c);
  }
  net_.addChallenge(challenge("kept", shardBytes(4096, 2), {0}, kNow + 100, "intent-2"));
  LogCapture logs;
  Prover(*miner_, clock_).proveOnce(Context());
  const auto txs = proofTxs();
  // A single transaction shows that no empty one was sent for the first batch.
  ASSERT_EQ(txs.size(), 1u);
  EXPECT_EQ(txs[0][0].proof().challenge_id(), "kept");
  EXPECT_TRUE(logs.contains("challenge gone0: shard " + std::string(64, 'b') + " not stored: "));
}

// One unknown member or a cut-off answer discards the whole list: nothing is proven from the part
// that could be read, and one line is logged.
TEST_F(ProverTest, StrictDecodingDropsThePass) {
  const std::string path = "/challenges?pending=true&miner=" + miner_->addressHex();
  const struct {
    const char* body;
    const char* wantLog;  // one line: a syntax error does not echo the answer
  } cases[] = {
      {R"({"challenges":[{"challengeId":"a","bogus":1}]})",
       "challenge parse failed: (challenges[0]) bogus: Cannot find field."},
      {R"({"challenges":[{"challengeId":"a"},)",
       "challenge parse failed: Unexpected end of string. Expected a value or ] within an array."},
  };
  Prover prover(*miner_, clock_);
  for (const auto& c : cases) {
    // The last argument limits the scripted answer to one request, so each case uses up its own.
    net_.failRoute(Face::Gateway, "GET", path, HttpAnswer::json(200, c.body), 1);
    LogCapture logs;
    prover.proveOnce(Context());
    EXPECT_TRUE(net_.broadcasts().empty());
    EXPECT_EQ(logs.messages(), std::vector<std::string>{c.wantLog});
  }

  // Both name forms and 64-bit numbers as strings decode.
  auto ok = decodeChallenges(
      R"({"challenges":[{"challenge_id":"a","deadlineUnix":"7","shard_size":12,"leafIndices":[1,2]}]})");
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_EQ(ok->challenges(0).deadline_unix(), 7);
  EXPECT_EQ(ok->challenges(0).leaf_indices_size(), 2);
}

// Polls one to three get 503 and raise the flag. The fourth succeeds, clears it and starts the
// restore; the fifth finds the flag already down and starts nothing.
TEST_F(ProverTest, FailedPollsRaiseTheFlagAndTheFirstGoodOneRestoresOnce) {
  std::atomic<int> restores{0};
  // The callback runs as a task of the Prover and not in line with the test, hence the atomic
  // counter.
  miner_->setOnRestore([&](const Context&) { restores.fetch_add(1); });
  const std::string path = "/challenges";
  net_.failRoute(Face::Gateway, "GET", path, HttpAnswer::json(503, "{}"), 3);
  LogCapture logs;
  {
    Prover prover(*miner_, clock_);
    for (int i = 0; i < 5; ++i) prover.proveOnce(Context());
  }  // the restore task has ended here
  EXPECT_EQ(restores.load(), 1);
  EXPECT_FALSE(miner_->chainDown().load());
  const auto msgs = logs.messages();
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "challenge poll: HTTP 503"), 3);
  EXPECT_EQ(std::count(msgs.begin(), msgs.end(),
                       "chain connection restored; refreshing the provider announcement"),
            1);
}

// A gateway that keeps going away and coming back starts one restore task per recovery; the
// finished ones are joined as new ones start instead of piling up until the process ends. A
// restore still running when the daemon stops ends with its context.
TEST_F(ProverTest, RestoreTasksOfPastRecoveriesAreReaped) {
  std::atomic<int> restores{0};
  std::atomic<bool> lastWaits{false};
  miner_->setOnRestore([&](const Context& ctx) {
    // Read before the counter goes up. The test sets lastWaits as soon as it sees the seventh
    // restore counted, so reading it afterwards could make that task wait as well.
    const bool wait = lastWaits.load();
    restores.fetch_add(1);
    while (wait && !ctx.done()) std::this_thread::sleep_for(1ms);
  });
  // Waits about two seconds at the least before giving up. It sees the callback count itself, not
  // the task end, which is why the previous task may still be kept.
  auto waitForRestores = [&](int n) {
    for (int i = 0; i < 2000 && restores.load() < n; ++i) std::this_thread::sleep_for(1ms);
    return restores.load() == n;
  };
  std::stop_source stop;
  const Context ctx(stop.get_token());
  Prover prover(*miner_, clock_);
  constexpr int kRecoveries = 8;
  for (int i = 1; i <= kRecoveries; ++i) {
    // Set before the recovery that starts the last task, so that the task is sure to see it.
    if (i == kRecoveries) lastWaits = true;
    net_.failRoute(Face::Gateway, "GET", "/challenges", HttpAnswer::json(503, "{}"), 1);
    prover.proveOnce(ctx);  // down
    prover.proveOnce(ctx);  // back: one more restore task
    ASSERT_TRUE(waitForRestores(i)) << "recovery " << i;
    // The one just started, and at most the one before it if it had not quite finished.
    EXPECT_LE(prover.restoreTasksKept(), 2u) << "recovery " << i;
  }
  EXPECT_GE(prover.restoreTasksKept(), 1u);  // the last one is still waiting on its context
  // The last callback loops until its context ends, so the stop has to come before prover goes out
  // of scope and waits for it.
  stop.request_stop();
}

// No HTTP answer arrives at all, so the log line differs from the one for a bad status code.
// Creating the client and the miner succeeds without a gateway; the first poll is what notices.
TEST_F(ProverTest, UnreachableGatewayIsAFailedPoll) {
  auto tx = TxClient::create("http://127.0.0.1:1", kKey, "korvel-testnet", "wei", 1);
  ASSERT_TRUE(tx.has_value());
  auto m = Miner::create("http://127.0.0.1:1", std::shared_ptr<TxClient>(std::move(*tx)), dir_);
  ASSERT_TRUE(m.has_value());
  LogCapture logs;
  Prover(**m, clock_).proveOnce(Context());
  EXPECT_TRUE((*m)->chainDown().load());
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_TRUE(logs.messages()[0].starts_with("challenge poll failed: ")) << logs.messages()[0];
}

// The chain takes a batch's proofs all or none. A batch it refuses is sent again proof by proof,
// so the proofs it would accept are not held back behind the one it refuses.
TEST_F(ProverTest, RefusedBatchIsRetriedProofByProof) {
  // Due at kNow + 100, which is still open for the Prover's clock at kNow but past for a chain at
  // kNow + 500. It therefore gets into the batch and sinks it.
  net_.addChallenge(challenge("stale", shardBytes(4096, 1), {0}, kNow + 100, "i1"));
  net_.addChallenge(challenge("b", shardBytes(4096, 2), {0}, kNow + 1000, "i2"));
  net_.addChallenge(challenge("c", shardBytes(4096, 3), {0}, kNow + 2000, "i3"));
  net_.setBlockTime(kNow + 500);  // the chain already counts the first one as overdue
  LogCapture logs;
  Prover(*miner_, clock_).proveOnce(Context());
  std::vector<std::string> proven;
  for (const auto& p : net_.acceptedProofs()) proven.push_back(p.challenge_id());
  EXPECT_EQ(proven, (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(net_.broadcasts().size(), 4u);  // the batch, then one per proof
  // One for the refused batch and one for "stale" sent alone.
  EXPECT_EQ(miner_->metrics().proofFailures(), 2u);
  EXPECT_TRUE(logs.contains("proof batch (3) failed: "));
  EXPECT_TRUE(logs.contains("challenge stale: proof refused by the chain: "));
}

TEST_F(ProverTest, LoopRunsOneIntervalAfterTheStartUntilStopped) {
  std::stop_source stop;
  const Context ctx(stop.get_token());
  Prover prover(*miner_, clock_);
  std::thread loop([&] { prover.proveLoop(ctx, 15s); });
  // Once the loop sleeps on the fake clock, a count of zero proves that nothing was polled at the
  // start, and the advance cannot come too early.
  ASSERT_TRUE(clock_.waitForSleepers(1));
  EXPECT_EQ(net_.countRequests(Face::Gateway, "GET", "/challenges"), 0u);
  clock_.advance(15s);
  // The poll happens on the loop's thread, so the test gives it about five seconds of real time.
  for (int i = 0; i < 500 && net_.countRequests(Face::Gateway, "GET", "/challenges") == 0; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(net_.countRequests(Face::Gateway, "GET", "/challenges"), 1u);
  // The loop has to be asleep again before the stop. The final count then shows that waking up to
  // stop does not cause another poll.
  ASSERT_TRUE(clock_.waitForSleepers(1));
  stop.request_stop();
  loop.join();
  EXPECT_EQ(net_.countRequests(Face::Gateway, "GET", "/challenges"), 1u);
}

}  // namespace
}  // namespace korvel::miner
