/*
 * Exercises the deletion of shards from the outside in: parsing and paging of task listings, then
 * single tasks, then whole passes and the timed loop. A test puts files in the miner's store and
 * tasks or scripted answers into net_, runs the code, and then checks the files, the broadcast
 * confirmations and the log lines together. The fixtures build on each other: the earlier ones let
 * the gateway's listing decide, while the chain-checked ones switch on a chain client, after which
 * the same calls must agree with the chain's records. Requests, broadcasts and tasks pile up in
 * net_ within one test, so cases that share a test count from a saved mark or use their own ids.
 */
#include "cmd/korvel-miner/repair/delete_tasks.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include "cmd/korvel-miner/repair/delete_tasks_fixture.h"
#include "cmd/korvel-miner/repair/guarded_fetch.h"
#include "util/log.h"

namespace korvel::miner {
namespace {

using deletetest::DeleteFixture;
using korvel::testing::BroadcastScript;
using korvel::testing::Face;
using korvel::testing::HttpAnswer;
using namespace std::chrono_literals;
namespace pb = ::korvel::storage::v1;

// Surrounding white space, one "0x" and the letter case do not count. Thus " 0xAB12CD\n" and
// "\tab12cd" both come down to ab12cd, while "0x0x" plus the hash loses a single prefix and still
// differs from "0x" plus the hash, which comes down to the bare digits.
TEST(SameShardHashTest, Forms) {
  const std::string h = "ab12cd";
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {h, h, true},
      {h, "AB12CD", true},
      {"0x" + h, h, true},
      {" 0xAB12CD\n", "\tab12cd", true},
      {"0X" + h, h, false},  // only the lower-case prefix goes
      {"0x0x" + h, "0x" + h, false},
      {h, "ab12ce", false},
      {"", "", true},
      {h + "0", h, false},
  };
  // Both orders are tried, so cleaning up just one of the two arguments would not pass.
  for (const auto& c : cases) {
    EXPECT_EQ(sameShardHash(c.a, c.b), c.same) << c.a << " vs " << c.b;
    EXPECT_EQ(sameShardHash(c.b, c.a), c.same) << c.b << " vs " << c.a;
  }
}

// Entries keep their place: a null entry and an entry with a null id both become a view with an
// empty id, giving three views for three entries. Members the decoder does not know, such as
// "extra" and "total", do no harm.
TEST(DecodeDeleteTaskPageTest, MembersAndTypes) {
  auto page = decodeDeleteTaskPage(
      R"({"tasks":[{"task_id":"t1","intent_id":"i1","shard_hash":"ab","shard_cid":"bafk",)"
      R"("status":"pending","deadline_unix":-5,"miner_address":"0xm","segment_index":2,)"
      R"("shard_index":-1,"reason":"miner_drain","extra":{"x":1}},null,{"task_id":null}],)"
      R"("total":3})");
  ASSERT_TRUE(page.has_value()) << page.error().text();
  ASSERT_EQ(page->size(), 3u);
  const DeleteTaskView& t = (*page)[0];
  EXPECT_EQ(t.taskId, "t1");
  EXPECT_EQ(t.intentId, "i1");
  EXPECT_EQ(t.shardHash, "ab");
  EXPECT_EQ(t.shardCid, "bafk");
  EXPECT_EQ(t.status, "pending");
  // Negative numbers come through unchanged here and for the shard index; the decoder checks the
  // integer type, not whether the value makes sense.
  EXPECT_EQ(t.deadline, -5);
  EXPECT_EQ(t.miner, "0xm");
  EXPECT_EQ(t.segmentIdx, 2);
  EXPECT_EQ(t.shardIdx, -1);
  EXPECT_EQ(t.reason, "miner_drain");
  EXPECT_EQ((*page)[1].taskId, "");
  EXPECT_EQ((*page)[2].taskId, "");

  // An answer that holds no tasks is an empty page and not an error, whether the body is null or
  // "tasks" is absent, null or empty.
  for (const char* empty : {"{}", "null", R"({"tasks":null})", R"({"tasks":[]})"}) {
    auto p = decodeDeleteTaskPage(empty);
    ASSERT_TRUE(p.has_value()) << empty;
    EXPECT_TRUE(p->empty()) << empty;
  }

  // One bad entry refuses the whole page, and the error names its index and member. 2147483648 is
  // one more than an int32 can hold, and the second case puts the bad entry behind a good one to
  // show that the index is counted.
  const struct {
    const char* body;
    const char* error;
  } refused[] = {
      {R"({"tasks":[{"segment_index":2147483648}]})",
       "tasks[0].segment_index: cannot read 2147483648 as int32"},
      {R"({"tasks":[{},{"shard_index":1.5}]})", "tasks[1].shard_index: cannot read 1.5 as int32"},
      {R"({"tasks":[{"deadline_unix":"7"}]})",
       "tasks[0].deadline_unix: cannot read \"7\" as int64"},
      {R"({"tasks":[{"task_id":7}]})", "tasks[0].task_id: cannot read 7 as a string"},
      {R"({"tasks":[7]})", "tasks[0] is not a JSON object"},
      {R"({"tasks":{}})", "delete tasks answer: \"tasks\" is not an array"},
      {R"([])", "delete tasks answer is not a JSON object"},
  };
  for (const auto& c : refused) {
    auto p = decodeDeleteTaskPage(c.body);
    ASSERT_FALSE(p.has_value()) << c.body;
    EXPECT_EQ(p.error().text(), c.error);
  }
  EXPECT_FALSE(decodeDeleteTaskPage("{\"tasks\":[").has_value());
}

// ---- the listing ----

class DeleteListingTest : public DeleteFixture {
 protected:
  // The exact target the listing code has to request. It serves to check recorded requests and to
  // aim a scripted answer at a single page. The offset counts tasks, not pages, so the second page
  // is offset=1000.
  std::string pagePath(size_t offset, const char* status = "pending") const {
    return fmt::format("/delete-tasks?status={}&miner={}&limit=1000&offset={}", status,
                       miner_->addressHex(), offset);
  }
  // Ids are padded to five digits, so page(0, 1000) runs from t00000 to t00999 and the order of
  // the text is the order of the numbers.
  static std::string page(size_t first, size_t count, const std::string& intent = "i") {
    nlohmann::json tasks = nlohmann::json::array();
    for (size_t i = first; i < first + count; ++i) {
      tasks.push_back({{"task_id", fmt::format("t{:05}", i)}, {"intent_id", intent}});
    }
    return nlohmann::json{{"tasks", tasks}}.dump();
  }
  // Returns every listing request since the test began, in order; a caller that lists more than
  // once has to skip the earlier ones itself.
  std::vector<std::string> listingTargets() const {
    std::vector<std::string> out;
    for (const auto& r : net_.requests(Face::Gateway)) {
      if (r.target.starts_with("/delete-tasks")) out.push_back(r.target);
    }
    return out;
  }
};

// A page with fewer than 1000 entries ends the listing. With 2500 tasks the pages hold 1000, 1000
// and 500, so three requests do. With 20'500 the page limit stops it, and the last 500 tasks are
// left out of the result without an error.
TEST_F(DeleteListingTest, PagesUntilAShortPage) {
  const struct {
    size_t tasks;
    size_t listed;
    size_t requests;
  } cases[] = {
      {0, 0, 1},       {999, 999, 1},        {1000, 1000, 2},  // a full page asks for the next
      {2500, 2500, 3}, {20'500, 20'000, 20},                   // at most 20 pages
  };
  // Tasks stay on the board from case to case and only the difference is added: 0, 999, 1, 1500
  // and 18'000. The table must therefore be in rising order of tasks.
  size_t added = 0;
  for (const auto& c : cases) {
    for (; added < c.tasks; ++added) {
      pb::DeleteTask t = chainTask(fmt::format("t{:05}", added), "i", "ab");
      net_.addDeleteTask(t);
    }
    // Marks where this case's requests begin, since those of the earlier cases are still on
    // record.
    const size_t before = listingTargets().size();
    auto listed = fetchDeleteTasks(Context(), *miner_, "pending");
    ASSERT_TRUE(listed.has_value()) << listed.error().text();
    EXPECT_EQ(listed->size(), c.listed) << c.tasks;
    const auto targets = listingTargets();
    ASSERT_EQ(targets.size() - before, c.requests) << c.tasks;
    for (size_t i = 0; i < c.requests; ++i) {
      EXPECT_EQ(targets[before + i], pagePath(i * 1000));
    }
  }
}

TEST_F(DeleteListingTest, TheFirstOfEachIdWinsAndAPageOfKnownIdsEnds) {
  // The gateway answers the same full page at every offset: the second page brings nothing
  // new, so the listing ends there.
  nlohmann::json tasks = nlohmann::json::parse(page(0, 999));
  // Brings the page to 1000 entries with only 999 different ids. The second request below shows
  // that a page counts as full by its entries, before repeats are dropped.
  tasks["tasks"].push_back({{"task_id", "t00000"}, {"intent_id", "second"}});
  net_.failRoute(Face::Gateway, "GET", "/delete-tasks", HttpAnswer::json(200, tasks.dump()));
  auto listed = fetchDeleteTasks(Context(), *miner_, "pending");
  ASSERT_TRUE(listed.has_value()) << listed.error().text();
  ASSERT_EQ(listed->size(), 999u);
  EXPECT_EQ((*listed)[0].taskId, "t00000");
  // The intent tells which of the two t00000 entries survived: "second" here would mean that a
  // later entry overwrote the first.
  EXPECT_EQ((*listed)[0].intentId, "i");
  EXPECT_EQ(listingTargets(), (std::vector<std::string>{pagePath(0), pagePath(1000)}));
}

// The space becomes "+" and the "&" becomes "%26", so a status cannot end its own parameter and
// start another one.
TEST_F(DeleteListingTest, StatusAndMinerAreEscaped) {
  ASSERT_TRUE(fetchDeleteTasks(Context(), *miner_, "a b&c").has_value());
  EXPECT_EQ(listingTargets().back(),
            fmt::format("/delete-tasks?status=a+b%26c&miner={}&limit=1000&offset=0",
                        miner_->addressHex()));
}

// The first page delivers 1000 good tasks and the second one fails. The caller gets the error
// alone, never a part of the listing that could pass for the whole.
TEST_F(DeleteListingTest, AFailureDropsWhatWasRead) {
  const struct {
    HttpAnswer second;
    std::string error;
  } cases[] = {
      {HttpAnswer::json(500, R"({"error":"boom"})"), "HTTP 500"},
      {HttpAnswer::json(404, "{}"), "HTTP 404"},
      {HttpAnswer::json(200, R"({"tasks":[{"task_id":5}]})"),
       "tasks[0].task_id: cannot read 5 as a string"},
  };
  for (const auto& c : cases) {
    // The previous case scripted answers for the same two pages; they are dropped before new ones
    // are set.
    net_.clearRouteFaults();
    net_.failRoute(Face::Gateway, "GET", pagePath(1000), c.second);
    net_.failRoute(Face::Gateway, "GET", pagePath(0), HttpAnswer::json(200, page(0, 1000)));
    auto listed = fetchDeleteTasks(Context(), *miner_, "pending");
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().text(), c.error);
  }
  net_.clearRouteFaults();
  net_.failRoute(Face::Gateway, "GET", pagePath(0), HttpAnswer::json(200, "{\"tasks\":"));
  EXPECT_FALSE(fetchDeleteTasks(Context(), *miner_, "pending").has_value());
}

// Every third task is expired, which leaves 1000 pending ones. t00000 is among the expired, and
// t01499 is pending because 1499 leaves a remainder of 2 when divided by 3.
TEST_F(DeleteListingTest, TheChainsTasksArePagedToo) {
  withChain();
  for (int i = 0; i < 1500; ++i) {
    net_.addDeleteTask(
        chainTask(fmt::format("t{:05}", i), "i", "ab", i % 3 == 0 ? "expired" : "pending"));
  }
  // The id sorts right behind t00001, in the midst of this miner's own tasks, so the miner address
  // is what must keep it out of the result.
  pb::DeleteTask other = chainTask("t00001x", "i", "ab");
  other.set_miner_address("korvel1someoneelse");
  net_.addDeleteTask(other);

  auto pending = fetchChainDeleteTasks(Context(), *miner_, "pending");
  ASSERT_TRUE(pending.has_value()) << pending.error().text();
  // The outer value tells whether the read worked, the inner one whether there was a chain to read
  // at all; both have to be tested before byId is used.
  ASSERT_TRUE(pending->has_value());
  EXPECT_EQ((*pending)->status, "pending");
  EXPECT_EQ((*pending)->byId.size(), 1000u);  // 1000 of the 1500 are pending: two pages
  EXPECT_FALSE((*pending)->byId.contains("t00000"));
  EXPECT_TRUE((*pending)->byId.contains("t01499"));
  EXPECT_FALSE((*pending)->byId.contains("t00001x"));
  EXPECT_EQ(net_.countRequests(Face::ChainNode, "POST", "/"), 2u);

  // The final argument makes the query fail once. The error names the status being read, which
  // tells a failed read of expired tasks from one of pending tasks.
  net_.failAbci("/korvel.storage.v1.Query/DeleteTasks", 5, "node is catching up", 1);
  auto failed = fetchChainDeleteTasks(Context(), *miner_, "expired");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(
      failed.error().text(),
      "read the chain's expired delete tasks: abci_query failed (code 5): node is catching up");

  // Having no chain client is a success that holds nothing. Callers depend on the difference: no
  // client means the gateway decides, whereas a failed read means the shards are kept.
  miner_->setChain(nullptr);
  auto none = fetchChainDeleteTasks(Context(), *miner_, "pending");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

// ---- one task, without a chain query client: the gateway's listing decides ----

class ProcessDeleteTaskTest : public DeleteFixture {
 protected:
  // The defaults stand for a pending task on a miner without a chain client: the removal is
  // confirmed and there are no chain records to compare with.
  DeleteOutcome process(const pb::DeleteTask& t, bool confirm = true,
                        const ChainDeleteTasks* onChain = nullptr) {
    return processDeleteTask(Context(), *miner_, confirm, viewOf(t), onChain);
  }
  // The task on the chain's board too, so its confirmation is taken.
  pb::DeleteTask onBoard(pb::DeleteTask t) {
    net_.addDeleteTask(t);
    return t;
  }
};

TEST_F(ProcessDeleteTaskTest, RemovesTheShardConfirmsAndLogs) {
  const std::string hash = put("intent-a", "bytes of one shard");
  const std::string kept = put("intent-a", "another shard of the same intent");
  LogCapture logs;
  auto out = process(onBoard(chainTask("t1", "intent-a", hash)));
  // The streamed text is evaluated only when the expectation fails, and then the error is present,
  // so the arrow never meets an empty optional. The same holds wherever this pattern is used
  // below.
  EXPECT_FALSE(out.error.has_value()) << out.error->text();
  EXPECT_TRUE(out.removed);
  EXPECT_FALSE(stored("intent-a", hash));
  EXPECT_TRUE(stored("intent-a", kept));  // and so the intent's directory stays
  const auto sent = confirmations();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].msg.signer(), miner_->address());
  EXPECT_EQ(sent[0].msg.task_id(), "t1");
  // The miner confirms in its own name as the signer, so the members for a relayed confirmation
  // stay empty and the nonce stays 0.
  EXPECT_EQ(sent[0].msg.relayer(), "");
  EXPECT_EQ(sent[0].msg.signature(), "");
  EXPECT_EQ(sent[0].msg.public_key(), "");
  EXPECT_EQ(sent[0].msg.nonce(), 0u);
  EXPECT_EQ(sent[0].gas, 500'000u);
  EXPECT_TRUE(sent[0].feeFree);
  // The whole list of messages is compared, so an additional line would fail the test as surely as
  // a missing one.
  EXPECT_EQ(logs.messages(), std::vector<std::string>{fmt::format(
                                 "deleted shard {} for intent intent-a (task t1)", hash)});

  // The last shard of the intent takes the directory with it.
  out = process(onBoard(chainTask("t2", "intent-a", kept)));
  EXPECT_TRUE(out.removed);
  EXPECT_FALSE(exists(store().shardDirFor("intent-a")));
}

// No file is ever written for this hash. A missing file counts as done, which lets a task finish
// on a later pass when the file was removed earlier but the confirmation did not get through;
// removed stays false because this call deleted nothing.
TEST_F(ProcessDeleteTaskTest, AShardAlreadyGoneIsStillConfirmed) {
  const std::string hash = storage::ShardHash(Bytes{1, 2, 3});
  LogCapture logs;
  auto out = process(onBoard(chainTask("gone", "intent-b", hash)));
  EXPECT_FALSE(out.error.has_value()) << out.error->text();
  EXPECT_FALSE(out.removed);
  EXPECT_EQ(confirmedIds(), std::vector<std::string>{"gone"});
  EXPECT_TRUE(logs.contains(fmt::format("deleted shard {} for intent intent-b (task gone)", hash)));
}

// The text fits in one 4096-byte leaf, and for such content the digest inside the CID equals the
// hash the shard is filed under. A longer shard could not be found this way without the chain's
// record.
TEST_F(ProcessDeleteTaskTest, ACidNamesTheShardByItsDigest) {
  const std::string text = "a shard of one leaf, named by its CID";
  const std::string hash = put("intent-c", text);
  pb::DeleteTask t = chainTask("by-cid", "intent-c", "");
  t.set_shard_cid(rawCIDForBytes(Bytes(text.begin(), text.end())));
  // An empty CID would turn this into the case of a task that names no shard at all, and the test
  // would prove nothing.
  ASSERT_FALSE(t.shard_cid().empty());
  LogCapture logs;
  auto out = process(onBoard(t));
  EXPECT_FALSE(out.error.has_value()) << out.error->text();
  EXPECT_TRUE(out.removed);
  EXPECT_FALSE(stored("intent-c", hash));
  EXPECT_EQ(confirmedIds(), std::vector<std::string>{"by-cid"});
  // The key of the task's lines is what the task named.
  EXPECT_TRUE(logs.contains(
      fmt::format("deleted shard {} for intent intent-c (task by-cid)", t.shard_cid())));
}

TEST_F(ProcessDeleteTaskTest, UnusableTasksTouchNothing) {
  const std::string hash = put("intent-d", "kept");
  // The hash stays empty so that the CID is the only name the task offers; being unreadable, it is
  // quoted in the error in place of the hash.
  pb::DeleteTask badCid = chainTask("t", "intent-d", "");
  badCid.set_shard_cid("bnotacid");
  pb::DeleteTask noId = chainTask("", "intent-d", hash);
  // All these tasks are turned down before a file is touched. Intent ids are taken as spelled, so
  // "Intent-D" does not fall back to intent-d, and "../x" would lead out of the shard directory.
  // An upper-case "0X" is not stripped, just as in sameShardHash, so the name is no usable hash.
  const struct {
    pb::DeleteTask task;
    std::string error;
  } cases[] = {
      {noId, "task has no id"},
      {chainTask("t", "intent-d", ""), "unusable shard \"\" for intent \"intent-d\""},
      {badCid, "unusable shard \"bnotacid\" for intent \"intent-d\""},
      {chainTask("t", "Intent-D", hash),
       fmt::format("unusable shard \"{}\" for intent \"Intent-D\"", hash)},
      {chainTask("t", "../x", hash),
       fmt::format("unusable shard \"{}\" for intent \"../x\"", hash)},
      {chainTask("t", "intent-d", "0X" + hash),
       fmt::format("unusable shard \"0X{}\" for intent \"intent-d\"", hash)},
  };
  for (const auto& c : cases) {
    auto out = process(c.task);
    ASSERT_TRUE(out.error.has_value()) << c.error;
    EXPECT_EQ(out.error->text(), c.error);
    EXPECT_FALSE(out.removed);
  }
  // Three of the tasks above carry the hash of this very file, so its survival shows that the
  // refusal came before the removal.
  EXPECT_TRUE(stored("intent-d", hash));
  EXPECT_TRUE(confirmations().empty());
}

// The path of a flat file does not say which intent it belongs to; only the .meta record beside it
// does. If that record is absent or names another intent, the bytes may be needed elsewhere and
// stay, yet the task is confirmed because nothing of its own intent is left.
TEST_F(ProcessDeleteTaskTest, LegacyFlatFilesGoOnlyWhenTheirRecordNamesTheIntent) {
  const struct {
    const char* name;
    std::string record;  // the .meta record's intent; none when empty
    bool goes;
  } cases[] = {
      {"record names the intent", "intent-e", true},
      {"record names another intent", "intent-other", false},
      {"no record", "", false},
  };
  for (const auto& c : cases) {
    // The case name is part of the content, so each case gets its own hash and its own files.
    const std::string hash = putLegacy(std::string("legacy: ") + c.name, c.record);
    const std::string flat = store().legacyShardPath(hash);
    const std::string meta = miner_->shardDir() + "/" + hash + ".meta";
    auto out = process(onBoard(chainTask(c.name, "intent-e", hash)));
    EXPECT_FALSE(out.error.has_value()) << c.name;
    EXPECT_EQ(out.removed, c.goes) << c.name;
    EXPECT_EQ(exists(flat), !c.goes) << c.name;
    // A record is expected only where the case wrote one and the file stayed, which is the second
    // case. In the first it goes together with the file, and in the third there never was one.
    EXPECT_EQ(exists(meta), !c.goes && !c.record.empty()) << c.name;
  }
  EXPECT_EQ(confirmations().size(), 3u);  // confirmed either way
}

// The same bytes lie under the intent's directory and as a flat file with its record. A single
// task has to clear all three files, or the leftover copy would outlive the deletion.
TEST_F(ProcessDeleteTaskTest, BothCopiesGoWhenTheRecordNamesTheIntent) {
  const std::string text = "held twice";
  const std::string hash = put("intent-f", text);
  ASSERT_TRUE(writeNewFile(store().legacyShardPath(hash), Bytes(text.begin(), text.end())));
  ASSERT_TRUE(
      writeNewFile(miner_->shardDir() + "/" + hash + ".meta", R"({"intent_id":"intent-f"})"));
  auto out = process(onBoard(chainTask("t", "intent-f", hash)));
  EXPECT_TRUE(out.removed);
  EXPECT_FALSE(stored("intent-f", hash));
  EXPECT_FALSE(exists(store().legacyShardPath(hash)));
  EXPECT_FALSE(exists(miner_->shardDir() + "/" + hash + ".meta"));
}

// This is the path for expired tasks: the file goes, nothing is broadcast, and the log line has
// its own wording.
TEST_F(ProcessDeleteTaskTest, WithoutConfirmOnlyTheFileGoes) {
  const std::string hash = put("intent-g", "expired shard");
  LogCapture logs;
  auto out = process(chainTask("x1", "intent-g", hash, "expired"), false);
  EXPECT_FALSE(out.error.has_value());
  EXPECT_TRUE(out.removed);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{fmt::format(
                                 "removed expired shard {} for intent intent-g (task x1)", hash)});
  // Nothing there: nothing logged.
  LogCapture again;
  // The confirming path logs "deleted" even for a file that was already gone. Here silence
  // matters, as an expired task may be listed again on later passes with nothing left to do.
  out = process(chainTask("x1", "intent-g", hash, "expired"), false);
  EXPECT_FALSE(out.removed);
  EXPECT_TRUE(again.messages().empty());
  EXPECT_TRUE(net_.broadcasts().empty());
}

// The file is removed first and the confirmation follows, so one outcome can carry an error and
// removed = true at once. A caller must not read the error as a sign that the shard is still
// there.
TEST_F(ProcessDeleteTaskTest, ARefusedConfirmationComesBackAfterTheRemoval) {
  const std::string hash = put("intent-h", "refused");
  net_.scriptBroadcast(BroadcastScript::reject(1101, "delete task is completed: invalid request"));
  auto out = process(chainTask("t", "intent-h", hash));
  ASSERT_TRUE(out.error.has_value());
  EXPECT_TRUE(out.error->text().starts_with("confirm: ")) << out.error->text();
  EXPECT_NE(out.error->text().find("delete task is completed"), std::string::npos);
  EXPECT_TRUE(out.removed);
  EXPECT_FALSE(stored("intent-h", hash));
}

TEST_F(ProcessDeleteTaskTest, ARemovalFailureIsReported) {
  // A directory where the shard file should be cannot be unlinked.
  const std::string hash = storage::ShardHash(Bytes{9});
  const std::string path = store().shardPath("intent-i", hash);
  // Creating "inner" below it makes the shard's own path a directory, and one that is not empty.
  std::filesystem::create_directories(path + "/inner");
  auto out = process(chainTask("t", "intent-i", hash));
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->text(), fmt::format("remove {}: is a directory", path)) << out.error->text();
  // A failed removal ends the task before the broadcast; otherwise the chain would record a
  // deletion that did not happen.
  EXPECT_TRUE(confirmations().empty());
}

// After a drain hand-over the miner may still owe the same bytes for another slot, and only the
// chain's receipts can tell. Without a chain client the task is refused and the file stays.
TEST_F(ProcessDeleteTaskTest, ADrainHandOverIsNeverBlind) {
  const std::string hash = put("intent-j", "drained");
  pb::DeleteTask t = chainTask("drain:r1", "intent-j", hash);
  t.set_reason("miner_drain");
  // The second round shows that the refusal leaves nothing behind that would let a repeated task
  // through.
  for (int pass = 0; pass < 2; ++pass) {
    auto out = process(t);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->text(),
              "drain delete drain:r1: no -chain-rpc to verify sibling receipts; refusing to "
              "delete blind");
  }
  EXPECT_TRUE(stored("intent-j", hash));
  EXPECT_TRUE(net_.broadcasts().empty());
}

// ---- one task, with a chain query client ----

class ChainCheckedDeleteTest : public ProcessDeleteTaskTest {
 protected:
  // From here on a null onChain means something else: with a chain client present it stands for
  // tasks that could not be read, and processDeleteTask then keeps the shard, where the base
  // fixture's calls went ahead.
  void SetUp() override {
    ProcessDeleteTaskTest::SetUp();
    withChain();
  }
  // Reads the chain's tasks of the status the way a pass does.
  ChainDeleteTasks onChain(const char* status = "pending") {
    auto read = fetchChainDeleteTasks(Context(), *miner_, status);
    EXPECT_TRUE(read.has_value() && read->has_value());
    // EXPECT_TRUE does not leave the function, so a failed read must be handled again here; the
    // double star opens the result first and then the optional inside it.
    return read.has_value() && read->has_value() ? **read : ChainDeleteTasks{};
  }
  // The chain is read at the time of the call, so a test has to add its records first. Only
  // pending tasks are confirmed, as in a real pass, and the status given here should be that of
  // the listed task.
  DeleteOutcome processChecked(const pb::DeleteTask& listed, const char* status = "pending") {
    const ChainDeleteTasks chain = onChain(status);
    return process(listed, std::string_view(status) == "pending", &chain);
  }
};

TEST_F(ChainCheckedDeleteTest, AgreeingRecordsRemoveAndConfirm) {
  const std::string hash = put("intent-k", "agreed");
  pb::DeleteTask t = chainTask("t", "intent-k", hash);
  net_.addDeleteTask(t);
  pb::DeleteTask listed = t;
  // The chain's record has no prefix. The two are compared as hashes and not as text, so the
  // differing spelling does not count as a disagreement.
  listed.set_shard_hash("0x" + hash);  // the gateway's spelling of the same hash
  auto out = processChecked(listed);
  EXPECT_FALSE(out.error.has_value()) << out.error->text();
  EXPECT_TRUE(out.removed);
  EXPECT_EQ(confirmedIds(), std::vector<std::string>{"t"});
}

TEST_F(ChainCheckedDeleteTest, ListingsTheChainDoesNotBackAreRefused) {
  const std::string hash = put("intent-l", "guarded");
  const std::string other = storage::ShardHash(Bytes{4, 5, 6});
  // Starts from a record that agrees with the listing in full and lets edit change one member, so
  // each refusal below has a single cause.
  auto record = [&](const std::string& id, auto&& edit) {
    pb::DeleteTask t = chainTask(id, "intent-l", hash);
    edit(t);
    net_.addDeleteTask(t);
  };
  record("done", [](pb::DeleteTask& t) { t.set_status("completed"); });
  record("theirs", [](pb::DeleteTask& t) { t.set_miner_address("korvel1someoneelse"); });
  record("moved", [](pb::DeleteTask& t) { t.set_intent_id("intent-other"); });
  record("other-shard", [&](pb::DeleteTask& t) { t.set_shard_hash(other); });
  const std::string notListed = "the chain does not list it for this miner; keeping the shard";
  // "done" and "theirs" give the same error as an id that does not exist: the chain is read by
  // status and miner, so a completed task or another miner's task never gets into the set that is
  // searched. "moved" and "other-shard" are found there and fail the comparison of their members.
  const struct {
    std::string id;
    std::string error;
  } cases[] = {
      {"unknown", notListed},
      {"done", notListed},
      {"theirs", notListed},
      {"moved", "the chain's record of it names intent \"intent-other\"; keeping the shard"},
      {"other-shard",
       fmt::format("the chain's record of it names shard \"{}\"; keeping the shard", other)},
  };
  for (const auto& c : cases) {
    auto out = processChecked(chainTask(c.id, "intent-l", hash));
    ASSERT_TRUE(out.error.has_value()) << c.id;
    EXPECT_EQ(out.error->text(), c.error);
    EXPECT_FALSE(out.removed);
  }
  // An expired listing is checked against the chain's expired tasks.
  auto out = processChecked(chainTask("done", "intent-l", hash, "expired"), "expired");
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->text(), notListed);
  // A pass that could not read the chain's tasks keeps everything.
  out = process(chainTask("done", "intent-l", hash));
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->text(), "the chain's delete tasks were not read; keeping the shard");

  EXPECT_TRUE(stored("intent-l", hash));
  EXPECT_TRUE(net_.broadcasts().empty());
}

TEST_F(ChainCheckedDeleteTest, TheChainsReasonAndSlotDecideTheDrainTest) {
  // Two slots of one deal hold the same bytes; the chain's task releases slot (0, 1).
  const std::string hash = put("intent-m", "shared by two slots");
  // The two receipts spell the miner's address in different forms, and both have to be recognised
  // as this miner's own.
  receipt("intent-m", 0, 1, hash, miner_->address());
  receipt("intent-m", 0, 2, hash, miner_->addressHex());
  pb::DeleteTask t = chainTask("drain:r2", "intent-m", hash);
  t.set_reason("miner_drain");
  t.set_segment_index(0);
  t.set_shard_index(1);
  net_.addDeleteTask(t);

  // Each listing contradicts the chain in one member. The chain's values win, miner_drain and slot
  // (0, 1), so the receipt for slot (0, 2) still counts as a sibling and the bytes stay. Going by
  // the empty reason would have made this a plain deletion.
  const struct {
    const char* name;
    std::string reason;
    int32_t shard;
  } listings[] = {
      {"listing hides the hand-over", "", 1},
      {"listing moves it onto the sibling's slot", "miner_drain", 2},
  };
  for (const auto& l : listings) {
    net_.addDeleteTask(t);  // pending again
    pb::DeleteTask listed = t;
    listed.set_reason(l.reason);
    listed.set_shard_index(l.shard);
    auto out = processChecked(listed);
    EXPECT_FALSE(out.error.has_value()) << l.name;
    EXPECT_FALSE(out.removed) << l.name;
    EXPECT_TRUE(stored("intent-m", hash)) << l.name;
  }
}

TEST_F(ChainCheckedDeleteTest, ACidOnlyListingUsesTheChainsHash) {
  // More than one leaf: the CID's digest is not the name the shard is filed under.
  std::string text(10'000, 'x');
  const Bytes data(text.begin(), text.end());
  // 10'000 bytes make three leaves of 4096, 4096 and 1808 bytes, so the Merkle root used as the
  // file name differs from the sha2-256 of the whole that the CID holds.
  const std::string hash = put("intent-n", text);
  const std::string cid = rawCIDForBytes(data);
  pb::DeleteTask t = chainTask("t", "intent-n", hash);
  t.set_shard_cid(cid);
  net_.addDeleteTask(t);
  pb::DeleteTask listed = t;
  // Now the listing offers the CID alone, whose digest would lead to a file that does not exist.
  // The removal below can only succeed with the hash from the chain's record.
  listed.set_shard_hash("");
  auto out = processChecked(listed);
  EXPECT_FALSE(out.error.has_value()) << out.error->text();
  EXPECT_TRUE(out.removed);
  EXPECT_FALSE(stored("intent-n", hash));
}

TEST_F(ChainCheckedDeleteTest, DrainSiblingTest) {
  const std::string kept =
      "drain hand-over: confirmed slot release for shard {0} intent {1} (task {2}); local bytes "
      "kept for a sibling slot";
  const std::string deleted =
      "drain hand-over: deleted shard {0} for intent {1} (task {2}); the slot now belongs to the "
      "new holder";
  // The task always releases slot (3, 0). The sibling at (3, 5) differs from it in the shard index
  // alone and the one at (4, 0) in the segment alone, so both numbers must be compared to tell the
  // task's own receipt from a sibling.
  const struct {
    const char* name;
    int32_t siblingSegment, siblingShard;  // -1: no second receipt
    bool upperCase0x;                      // the sibling's hash upper-cased after a "0x"
    std::string siblingMiner;              // "hex", "bech32" or another miner
    bool keep;
  } cases[] = {
      {"sibling in another shard index", 3, 5, true, "hex", true},
      {"sibling in another segment", 4, 0, false, "bech32", true},
      {"only the task's own slot", -1, -1, false, "", false},
      {"same bytes held by another miner", 3, 5, false, "korvel1someoneelse", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case has its own intent and its own bytes; otherwise a receipt from an earlier case
    // could pass for a sibling in the next one.
    const std::string intent = fmt::format("intent-o{}", n);
    const std::string id = fmt::format("drain:{}", n++);
    const std::string hash = put(intent, intent + " bytes");
    receipt(intent, 3, 0, hash, miner_->address());  // the task's own slot
    if (c.siblingSegment >= 0) {
      std::string spelt = hash;
      if (c.upperCase0x) {
        for (char& ch : spelt) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        // The prefix is put on after the upper-casing so that it stays "0x"; an "0X" would not be
        // stripped when the hashes are compared.
        spelt = "0x" + spelt;
      }
      const std::string who = c.siblingMiner == "hex"      ? miner_->addressHex()
                              : c.siblingMiner == "bech32" ? miner_->address()
                                                           : c.siblingMiner;
      receipt(intent, c.siblingSegment, c.siblingShard, spelt, who);
    }
    pb::DeleteTask t = chainTask(id, intent, hash);
    t.set_reason("miner_drain");
    t.set_segment_index(3);
    t.set_shard_index(0);
    net_.addDeleteTask(t);
    LogCapture logs;
    auto out = processChecked(t);
    EXPECT_FALSE(out.error.has_value()) << c.name << ": " << out.error->text();
    // The file and the confirmation are separate matters: a kept shard is confirmed as well,
    // because the task's slot is released even though the bytes remain for the sibling.
    EXPECT_EQ(out.removed, !c.keep) << c.name;
    EXPECT_EQ(stored(intent, hash), c.keep) << c.name;
    ASSERT_FALSE(confirmedIds().empty());
    EXPECT_EQ(confirmedIds().back(), id) << c.name;
    // Keeping the bytes logs two lines in a fixed order, first the decision and then the confirmed
    // release; a deletion logs one.
    std::vector<std::string> want;
    if (c.keep) {
      want.push_back(fmt::format(
          "drain hand-over: kept shard {} for intent {} (task {}): a sibling slot still holds "
          "these bytes",
          hash, intent, id));
    }
    // The template is chosen while running, so fmt::runtime is needed to get past the compile-time
    // check of format strings.
    want.push_back(fmt::format(fmt::runtime(c.keep ? kept : deleted), hash, intent, id));
    EXPECT_EQ(logs.messages(), want) << c.name;
  }
}

// Receipts that cannot be read might have held a sibling, so the failure counts against deleting
// and the task is left for a later pass.
TEST_F(ChainCheckedDeleteTest, UnreadableReceiptsKeepADrainedShard) {
  const std::string hash = put("intent-p", "receipts unreadable");
  pb::DeleteTask t = chainTask("drain:r3", "intent-p", hash);
  t.set_reason("miner_drain");
  net_.addDeleteTask(t);
  // The tasks are read before the fault is set, so the failure can only come from the receipts
  // query made while the task is processed.
  const ChainDeleteTasks chain = onChain();
  net_.failAbci("/korvel.storage.v1.Query/Receipts", 5, "not now", 1);
  auto out = process(t, true, &chain);
  ASSERT_TRUE(out.error.has_value());
  EXPECT_EQ(out.error->text(),
            "drain delete drain:r3: read sibling receipts: abci_query failed (code 5): not now");
  EXPECT_TRUE(stored("intent-p", hash));
  EXPECT_TRUE(net_.broadcasts().empty());
}

// ---- passes and the loop ----

class DeleteOnceTest : public ChainCheckedDeleteTest {};

// Both tasks name the same stored shard. "Bad" is no usable intent because of its capital letter,
// and its error must neither end the pass nor keep the second task from removing the file.
TEST_F(DeleteOnceTest, EachTaskOnItsOwnAndFailuresLogged) {
  const std::string hash = put("intent-q", "one pass");
  net_.addDeleteTask(chainTask("a-bad", "Bad", hash));
  net_.addDeleteTask(chainTask("b-good", "intent-q", hash));
  LogCapture logs;
  deleteOnce(Context(), *miner_);
  EXPECT_EQ(logs.messages(),
            (std::vector<std::string>{
                fmt::format("delete task a-bad: unusable shard \"{}\" for intent \"Bad\"", hash),
                fmt::format("deleted shard {} for intent intent-q (task b-good)", hash)}));
  EXPECT_EQ(confirmedIds(), std::vector<std::string>{"b-good"});
  // The confirmation has closed the task on the chain, so it is no longer among the pending ones a
  // later pass reads.
  EXPECT_EQ(net_.deleteTask("b-good")->status(), "completed");
}

// The chain is asked only once the gateway has listed something, so an idle miner costs the node
// no queries.
TEST_F(DeleteOnceTest, AnEmptyBoardIsQuietAndAsksTheChainNothing) {
  LogCapture logs;
  deleteOnce(Context(), *miner_);
  EXPECT_TRUE(logs.messages().empty());
  EXPECT_EQ(net_.countRequests(Face::ChainNode, "", ""), 0u);
}

TEST_F(DeleteOnceTest, AFailedReadEndsThePassAndKeepsTheFiles) {
  const std::string hash = put("intent-r", "kept through failures");
  net_.addDeleteTask(chainTask("t", "intent-r", hash));
  // The faults are functions because each one has to be armed right before its own pass; each is
  // good for one request. The first hits the gateway's listing and the second the chain's.
  const struct {
    std::function<void()> fault;
    std::string line;
  } cases[] = {
      {[&] {
         net_.failRoute(Face::Gateway, "GET", "/delete-tasks", HttpAnswer::text(502, "x"), 1);
       },
       "delete poll failed: HTTP 502"},
      {[&] { net_.failAbci("/korvel.storage.v1.Query/DeleteTasks", 5, "lagging", 1); },
       "delete poll failed: read the chain's pending delete tasks: abci_query failed (code 5): "
       "lagging"},
  };
  for (const auto& c : cases) {
    c.fault();
    LogCapture logs;
    deleteOnce(Context(), *miner_);
    // A single line means the pass stopped at the failed read, without going on to the task and
    // logging that as well.
    EXPECT_EQ(logs.messages(), std::vector<std::string>{c.line});
  }
  EXPECT_TRUE(stored("intent-r", hash));
  EXPECT_TRUE(net_.broadcasts().empty());
  // The next pass goes through.
  deleteOnce(Context(), *miner_);
  EXPECT_FALSE(stored("intent-r", hash));
}

// The listed task names a real intent and a shard that is really stored; the one thing missing is
// a record of it on the chain. That alone must be enough to keep the file.
TEST_F(DeleteOnceTest, AHostileListingDestroysNothing) {
  const std::string hash = put("intent-s", "paid to keep");
  net_.failRoute(
      Face::Gateway, "GET", "/delete-tasks",
      HttpAnswer::json(
          200,
          nlohmann::json{
              {"tasks", {{{"task_id", "forged"}, {"intent_id", "intent-s"}, {"shard_hash", hash}}}}}
              .dump()));
  LogCapture logs;
  deleteOnce(Context(), *miner_);
  EXPECT_EQ(
      logs.messages(),
      std::vector<std::string>{
          "delete task forged: the chain does not list it for this miner; keeping the shard"});
  EXPECT_TRUE(stored("intent-s", hash));
  EXPECT_TRUE(net_.broadcasts().empty());
}

// Sets the access and the modification time alike. The time is split into whole seconds and the
// rest: 1'500'000'000 ns becomes {1, 500'000'000}. The ASSERT leaves only this helper, so the
// calling test carries on after a failure.
void setMtime(const std::string& path, std::chrono::system_clock::time_point t) {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec ts[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                          {ns / 1'000'000'000, ns % 1'000'000'000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
}

TEST_F(DeleteFixture, LoopPassesEveryIntervalAndSweepsEveryTenMinutes) {
  FakeClock clock;
  makeMiner(clock);
  // The two names stand for different kinds of staging files, a ".part" and an ".owner" beside
  // one; the sweep has to collect both once they are old enough.
  const std::string old = miner_->shardDir() + "/intent-t/aa.bin.part";
  const std::string young = miner_->shardDir() + "/intent-t/bb.bin.part.part.owner";
  std::filesystem::create_directories(miner_->shardDir() + "/intent-t");
  ASSERT_TRUE(writeNewFile(old, std::string_view("12345")));
  ASSERT_TRUE(writeNewFile(young, std::string_view("1")));
  setMtime(old, clock.now() - 2h);
  // One hour old 90 s after the start: past the first sweep, in time for the second.
  setMtime(young, clock.now() - 1h + 90s);

  LogCapture logs;
  std::stop_source stop;
  std::thread loop([&] { deleteLoop(Context(stop.get_token()), *miner_, 60s); });
  // While the board is empty a pass makes one listing request, so the number of requests is the
  // number of passes.
  auto passes = [&] { return net_.countRequests(Face::Gateway, "GET", "/delete-tasks"); };
  // The loop's thread has to be asleep on the fake clock before the time is moved; an advance made
  // earlier could go by before the loop begins to wait.
  ASSERT_TRUE(clock.waitForSleepers(1));
  EXPECT_EQ(passes(), 0u);  // no pass at the start

  // Moves the clock by one interval and gives the loop up to 1000 times 5 ms, about five real
  // seconds, to send its request. The request comes in the middle of a pass; only when the loop
  // sleeps again is the work done and the files ready to be checked.
  auto tick = [&](size_t n) {
    clock.advance(60s);
    for (int i = 0; i < 1000 && passes() < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(passes(), n);
    ASSERT_TRUE(clock.waitForSleepers(1));
  };
  // The first sweep comes with the first pass, at 60 s. The young file is then 59 min 30 s old,
  // half a minute short of the hour.
  tick(1);
  EXPECT_FALSE(exists(old));
  EXPECT_TRUE(exists(young));
  EXPECT_TRUE(logs.contains("partial sweep: removed 1 abandoned staging file(s), 5 bytes"));
  for (size_t n = 2; n <= 10; ++n) tick(n);
  EXPECT_TRUE(exists(young));  // 540 s since the last sweep
  // This pass is 660 s after the start and 600 s after the first sweep, so the second one is due;
  // the young file is now 1 h 9 min 30 s old.
  tick(11);
  EXPECT_FALSE(exists(young));
  EXPECT_TRUE(logs.contains("partial sweep: removed 1 abandoned staging file(s), 1 bytes"));

  // The loop is asleep on a clock that no longer moves, so the stop request has to wake it, or
  // join would wait forever.
  stop.request_stop();
  loop.join();
  // The miner was built on the clock, which is a local of this test, while the fixture lives on
  // after it; the miner has to go first.
  miner_.reset();
}

}  // namespace
}  // namespace korvel::miner
