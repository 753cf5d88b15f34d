/*
 * Exercises the delete confirmation and the task query against a real keeper store.
 * CompleteDeleteTest starts with one pending task owned by a miner whose key the test holds, so it
 * can send unsigned, correctly signed and wrongly signed confirmations and then check that the
 * stored status moved only on success. DeleteTasksQueryTest writes records and index entries
 * directly and compares pages, filters and the scan bound on both the per-miner and the full walk.
 * Several tests depend on the order of their steps, because a completed task cannot be confirmed
 * again.
 */
#include "x/storage/keeper/deals/delete_task_handlers.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "chain/address.h"
#include "crypto/eth_address.h"
#include "crypto/keccak.h"
#include "crypto/secp256k1.h"
#include "legacysign/complete_delete.h"
#include "legacysign/signature.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/deals/delete_tasks.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace delete_task_handlers_test {

using testing::bech;

// Hashing the seed gives the same key on each run and different keys for different seeds. The
// result is dereferenced unchecked, which is acceptable for the fixed seeds used here.
Secp256k1PrivateKey keyOf(std::string_view seed) {
  return *Secp256k1PrivateKey::fromBytes(keccak256(asBytes(seed)));
}
// The account bytes are the key's Ethereum address. That is why the hex address which
// verifyDeleteSignature derives from the bech32 signer can match the address recovered from a
// signature.
std::string bechOf(const Secp256k1PrivateKey& key) {
  const EthAddress a = ethAddress(key.publicKey());
  return chain::accAddressToBech32(BytesView(a.data(), a.size()));
}
std::string pubHex(const Secp256k1PrivateKey& key) {
  return "0x" + hexEncode(key.publicKey().compressed());
}

// Holds one pending task, "intent_x:0:1", with a deadline 100 seconds after genesis. Tests change
// it by loading it, editing a field and calling put again.
class CompleteDeleteTest : public testing::KeeperTest {
 protected:
  CompleteDeleteTest() {
    v1::DeleteTask t;
    t.set_task_id("intent_x:0:1");
    t.set_intent_id("intent_x");
    t.set_miner_address(miner_);
    t.set_segment_index(0);
    t.set_shard_index(1);
    t.set_shard_hash("aa");
    t.set_status(std::string(kDeleteTaskPending));
    t.set_created_at_unix(testing::kGenesisTime);
    t.set_deadline_unix(deadline_);
    t.set_reward("0");
    put(t);
  }
  // Goes through SetDeleteTask so that the index entries are written too. The fatal assertion sits
  // in this void helper because the constructor, which calls it, cannot use one directly.
  void put(const v1::DeleteTask& t) {
    auto r = SetDeleteTask(k(), ctx(), t);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Carries no signature, so CompleteDelete skips verification unless the test sets one.
  v1::MsgCompleteDelete msg(const std::string& signer,
                            const std::string& taskId = "intent_x:0:1") const {
    v1::MsgCompleteDelete m;
    m.set_signer(signer);
    m.set_task_id(taskId);
    return m;
  }
  // A confirmation signed over the given payload fields.
  v1::MsgCompleteDelete signedMsg(const Secp256k1PrivateKey& signWith, const std::string& chainId,
                                  uint64_t signedNonce, const std::string& signedKey) const {
    // The message itself stays the same in each case: signer miner_, public key of key_ and nonce
    // 9. The arguments change only what is signed, so a differing argument makes the signature
    // cover something the message does not say.
    v1::MsgCompleteDelete m = msg(miner_);
    const std::string hexAddress = "0x" + hexEncode(ethAddress(key_.publicKey()));
    const std::string payload = legacysign::completeDeletePayload(
        m.task_id(), hexAddress, signedKey, chainId, signedNonce, 0);
    // Signs the payload hash directly, which matches version 0 in both the payload and the
    // verifier.
    m.set_signature("0x" + hexEncode(signWith.sign(legacysign::payloadHash(asBytes(payload)))));
    m.set_public_key(pubHex(key_));
    m.set_nonce(9);
    return m;
  }
  // Runs the real handler, so an "ok" has also completed the task in the store.
  std::string errorOf(const v1::MsgCompleteDelete& m) {
    auto r = CompleteDelete(k(), ctx(), m);
    return r ? std::string("ok") : r.error().text();
  }
  std::string status() { return GetDeleteTask(k(), ctx(), "intent_x:0:1")->status(); }

  // The order of these members matters: miner_ is computed from key_, and the constructor body
  // uses miner_ and deadline_.
  const Secp256k1PrivateKey key_ = keyOf("miner");
  const std::string miner_ = bechOf(key_);
  const int64_t deadline_ = testing::kGenesisTime + 100;
};

TEST_F(CompleteDeleteTest, ConfirmationAtTheDeadlineCompletesTheTask) {
  advanceTo(deadline_);
  auto r = CompleteDeleteAs(k(), ctx(), msg(miner_));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->task_id(), "intent_x:0:1");
  EXPECT_EQ(r->status(), "completed");
  EXPECT_EQ(r->completed_at_unix(), deadline_);
  auto stored = GetDeleteTask(k(), ctx(), "intent_x:0:1");
  EXPECT_EQ(stored->status(), kDeleteTaskCompleted);
  EXPECT_EQ(stored->completed_at_unix(), deadline_);
  // A completed task must leave the deadline index, or a sweep would keep meeting it.
  EXPECT_TRUE(keysUnder(kDeleteTaskDeadlinePrefix).empty());
  // The miner's index entry stays, so the finished task can still be listed for that miner.
  EXPECT_TRUE(kv().has(minerDeleteTaskKey(miner_, "intent_x:0:1")));
  const auto& events = ctx().events().events();
  ASSERT_FALSE(events.empty());
  // Only the last event is compared, so events from the setup do not matter.
  EXPECT_EQ(
      events.back(),
      (chain::Event{"korvel.storage.delete_completed",
                    {{"task_id", "intent_x:0:1"}, {"intent_id", "intent_x"}, {"miner", miner_}}}));
}

TEST_F(CompleteDeleteTest, ConfirmationAfterTheDeadlineIsRefused) {
  // One second past the deadline is the first refused block time. No sweep has run, so the refusal
  // comes from the handler's own deadline check and the status is still pending.
  advanceTo(deadline_ + 1);
  auto r = CompleteDelete(k(), ctx(), msg(miner_));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrInvalidRequest));
  EXPECT_EQ(r.error().text(), "delete task deadline passed: invalid request");
  EXPECT_EQ(status(), kDeleteTaskPending);

  // A task without a deadline can be confirmed at any time.
  v1::DeleteTask open = *GetDeleteTask(k(), ctx(), "intent_x:0:1");
  // The clock is still past the old deadline here, so success shows that 0 switches the check off.
  open.set_deadline_unix(0);
  put(open);
  EXPECT_EQ(errorOf(msg(miner_)), "ok");
}

TEST_F(CompleteDeleteTest, RefusalsBeforeAnySignatureCheck) {
  v1::MsgCompleteDelete bogus = msg(bech(7));
  // The text is not a valid signature, yet the error must be about ownership. That proves the task
  // checks come before the signature is looked at.
  bogus.set_signature("0xnot-a-signature");
  EXPECT_EQ(errorOf(bogus), "delete task belongs to another miner: invalid request");
  EXPECT_EQ(errorOf(msg(miner_, "nope")), "delete task nope not found: invalid request");

  // Completes the task for real, so that the next confirmation meets a closed one.
  ASSERT_EQ(errorOf(msg(miner_)), "ok");
  EXPECT_EQ(errorOf(msg(miner_)), "delete task is completed: invalid request");

  v1::DeleteTask expired = *GetDeleteTask(k(), ctx(), "intent_x:0:1");
  expired.set_status(std::string(kDeleteTaskExpired));
  // Puts the same task back as expired; its status alone must cause the refusal, as the deadline
  // has not passed.
  put(expired);
  EXPECT_EQ(errorOf(msg(miner_)), "delete task is expired: invalid request");
}

// Each failing case differs from the good one in a single respect. The good case has to stay last:
// it completes the task, and a case after it would fail on the status instead of the signature.
TEST_F(CompleteDeleteTest, SignedConfirmations) {
  const std::string chainId = ctx().chainId();
  const Secp256k1PrivateKey other = keyOf("someone else");
  struct Case {
    std::string name;
    v1::MsgCompleteDelete m;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"wrong chain id", signedMsg(key_, "korvel-other", 9, pubHex(key_)), false},
      {"wrong nonce", signedMsg(key_, chainId, 10, pubHex(key_)), false},
      {"wrong key in payload", signedMsg(key_, chainId, 9, pubHex(other)), false},
      {"signed by another key", signedMsg(other, chainId, 9, pubHex(key_)), false},
      {"good", signedMsg(key_, chainId, 9, pubHex(key_)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = CompleteDelete(k(), ctx(), c.m);
    ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
    if (!c.ok) {
      EXPECT_TRUE(r.error().is(ErrInvalidClientSignature));
      // A wrong chain id, nonce or payload key shows up as an address mismatch, just like a
      // foreign signer, because those values are checked only through the hash that was signed.
      EXPECT_TRUE(r.error().text().starts_with("signature does not match expected address"))
          << r.error().text();
      EXPECT_EQ(status(), kDeleteTaskPending);
    }
  }
  EXPECT_EQ(status(), kDeleteTaskCompleted);
}

TEST_F(CompleteDeleteTest, SignatureChecksOwnErrors) {
  // Called directly, since CompleteDelete does not verify a message with an empty signature and
  // would never return this error.
  auto none = verifyDeleteSignature(msg(miner_), ctx());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrInvalidClientSignature));
  EXPECT_EQ(none.error().text(),
            "delete confirmation signature is required: invalid client signature");

  // A task filed under a miner text that is no account address.
  v1::DeleteTask odd = *GetDeleteTask(k(), ctx(), "intent_x:0:1");
  // The task's miner and the signer are the same odd text, so the ownership check passes and the
  // address parser is reached.
  odd.set_miner_address("miner-7");
  put(odd);
  v1::MsgCompleteDelete m = msg("miner-7");
  // It only has to be non-empty to trigger verification; the address fails to parse before the
  // signature is used.
  m.set_signature("0x00");
  auto r = CompleteDelete(k(), ctx(), m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrInvalidRequest));
  EXPECT_TRUE(r.error().text().starts_with("invalid miner address: ")) << r.error().text();
  EXPECT_EQ(status(), kDeleteTaskPending);
}

// Takes the slot through three states: held by the signer, held by nobody, and held by another
// miner. Only the first may block the confirmation.
TEST_F(CompleteDeleteTest, DrainCleanupWaitsUntilTheShardMoved) {
  v1::DeleteTask drain = *GetDeleteTask(k(), ctx(), "intent_x:0:1");
  drain.set_reason(std::string(kReasonMinerDrain));
  put(drain);
  putIntent(testing::paidIntent("intent_x", bech(9)));
  putMiner(testing::activeMiner(miner_));
  putMiner(testing::activeMiner(bech(3)));

  append(testing::receiptOf("intent_x", 0, 1, miner_, "aa", 10));
  EXPECT_EQ(errorOf(msg(miner_)), "shard is still held by this miner: invalid request");

  // Gone: confirmable.
  ASSERT_TRUE(k().DeleteReceipt(ctx(), *k().GetReceipt(ctx(), "intent_x", 0, 1)));
  {
    // Completes the task in a cached branch that is never written back. The task therefore stays
    // pending, as checked below, and can be confirmed again for the third state.
    auto branch = ctx().CacheContext();
    auto r = CompleteDelete(k(), branch.ctx(), msg(miner_));
    EXPECT_TRUE(r) << r.error().text();
  }
  EXPECT_EQ(status(), kDeleteTaskPending);

  // Held by another miner: confirmable.
  append(testing::receiptOf("intent_x", 0, 1, bech(3), "aa", 10));
  EXPECT_EQ(errorOf(msg(miner_)), "ok");
}

// Walks the precheck through the same conditions as CompleteDelete: owner, existence, drain
// hand-over and deadline. The steps move the clock forwards only, so the deadline comes last.
TEST_F(CompleteDeleteTest, ExemptPrecheckRepeatsTheTaskChecks) {
  auto precheck = [&](const std::string& signer, const std::string& taskId = "intent_x:0:1") {
    return DeleteCompleteExemptPrecheck(k(), ctx(), taskId, signer);
  };
  EXPECT_TRUE(precheck(miner_));
  EXPECT_FALSE(precheck(bech(7)));
  EXPECT_FALSE(precheck(miner_, "nope"));

  v1::DeleteTask drain = *GetDeleteTask(k(), ctx(), "intent_x:0:1");
  drain.set_reason(std::string(kReasonMinerDrain));
  put(drain);
  putIntent(testing::paidIntent("intent_x", bech(9)));
  putMiner(testing::activeMiner(miner_));
  append(testing::receiptOf("intent_x", 0, 1, miner_, "aa", 10));
  EXPECT_FALSE(precheck(miner_));
  ASSERT_TRUE(k().DeleteReceipt(ctx(), *k().GetReceipt(ctx(), "intent_x", 0, 1)));
  EXPECT_TRUE(precheck(miner_));

  advanceTo(deadline_);
  EXPECT_TRUE(precheck(miner_));
  advanceTo(deadline_ + 1);
  EXPECT_FALSE(precheck(miner_));
  // After all the accepted prechecks the task is still pending, which shows that asking does not
  // complete it.
  EXPECT_EQ(status(), kDeleteTaskPending);
}

// Fills the store with small tasks for the query. It has no need of valid segments, shards or
// deadlines, so records carry little more than an id, a miner and a status.
class DeleteTasksQueryTest : public testing::KeeperTest {
 protected:
  // Written straight to the store: the query reads records and the miner's index only.
  void putRaw(const std::string& id, const std::string& miner, std::string_view status) {
    v1::DeleteTask t;
    t.set_task_id(id);
    t.set_miner_address(miner);
    t.set_status(std::string(status));
    t.set_reward("0");
    kv().set(deleteTaskKey(id), encodeRecord(t));
    // The index value is empty because the key already holds the miner and the task id; both
    // writes are needed for a task to be seen by either walk.
    kv().set(minerDeleteTaskKey(miner, id), Bytes{});
  }
  v1::QueryDeleteTasksResponse query(const std::string& miner, const std::string& status,
                                     uint32_t limit, uint32_t offset) {
    v1::QueryDeleteTasksRequest req;
    req.set_miner_address(miner);
    req.set_status(status);
    req.set_limit(limit);
    req.set_offset(offset);
    auto r = QueryDeleteTasks(k(), ctx(), req);
    EXPECT_TRUE(r) << r.error().text();
    // The fallback lets the test go on with an empty page after a failed query, instead of reading
    // a value that is not there.
    return r.value_or(v1::QueryDeleteTasksResponse{});
  }
  static std::vector<std::string> ids(const v1::QueryDeleteTasksResponse& r) {
    std::vector<std::string> out;
    for (const auto& t : r.tasks()) out.push_back(t.task_id());
    return out;
  }
};

TEST_F(DeleteTasksQueryTest, FiltersAndPages) {
  putRaw("a", bech(1), kDeleteTaskPending);
  putRaw("b", bech(2), kDeleteTaskPending);
  putRaw("c", bech(1), kDeleteTaskCompleted);
  putRaw("d", bech(1), kDeleteTaskPending);
  putRaw("e", bech(1), kDeleteTaskPending);
  kv().set(deleteTaskKey("f"), Bytes{0xff});  // skipped, not examined
  // Points the miner's index at the unreadable record, so the per-miner walk has to pass over it
  // as well as the full walk.
  kv().set(minerDeleteTaskKey(bech(1), "f"), Bytes{});

  struct Case {
    std::string miner, status;
    uint32_t limit, offset;
    std::vector<std::string> want;
  };
  // The offset applies after the filters. For pending tasks of the first miner with limit 1 and
  // offset 1, a is skipped, d fills the page and e is left out. The row with limit 2 and offset 4
  // shows a last page that is shorter than its limit.
  const std::vector<Case> cases = {
      {"", "", 0, 0, {"a", "b", "c", "d", "e"}},
      {bech(1), "", 0, 0, {"a", "c", "d", "e"}},
      {bech(1), "pending", 0, 0, {"a", "d", "e"}},
      {bech(1), "pending", 0, 1, {"d", "e"}},
      {bech(1), "pending", 1, 1, {"d"}},
      {"", "completed", 0, 0, {"c"}},
      {"", "", 2, 4, {"e"}},
      {bech(3), "", 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {} {}", c.miner, c.status, c.limit, c.offset));
    auto r = query(c.miner, c.status, c.limit, c.offset);
    EXPECT_EQ(ids(r), c.want);
    EXPECT_EQ(r.returned(), c.want.size());
    // Even the rows cut short by their limit are not truncated, as that flag reports the scan
    // bound only.
    EXPECT_FALSE(r.truncated());
  }
}

// Tasks t00000 to t05000 are completed, and the last two, t05001 and t05002, are pending. The ids
// are padded with zeros so that key order is the same as number order.
TEST_F(DeleteTasksQueryTest, PageSizesAndTheScanBound) {
  for (int i = 0; i < 5003; ++i) {
    putRaw(fmt::format("t{:05}", i), bech(1), i < 5001 ? kDeleteTaskCompleted : kDeleteTaskPending);
  }
  EXPECT_EQ(query("", "", 0, 0).returned(), 200u);
  auto capped = query("", "", 5000, 0);
  EXPECT_EQ(capped.returned(), 1000u);
  // The walk stops once the page of 1000 is full, long before the scan bound.
  EXPECT_FALSE(capped.truncated());

  // An empty miner takes the full walk and the named one takes the index; both must stop at the
  // same bound.
  for (const std::string& miner : {std::string(), bech(1)}) {
    SCOPED_TRACE(miner);
    auto pending = query(miner, "pending", 0, 0);
    EXPECT_EQ(pending.returned(), 0u);  // both lie past the first 5000 examined
    EXPECT_TRUE(pending.truncated());
    // Skips t00000 to t04994, then collects five tasks up to t04999. The next visit finds 5000
    // examined and stops, so the page holds 5 of the 10 asked for and is marked truncated.
    auto done = query(miner, "completed", 10, 4995);
    EXPECT_EQ(ids(done),
              (std::vector<std::string>{"t04995", "t04996", "t04997", "t04998", "t04999"}));
    EXPECT_TRUE(done.truncated());
  }
}

}  // namespace
}  // namespace korvel::storage
