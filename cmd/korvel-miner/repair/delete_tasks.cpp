/*
 * Polls the gateway for the miner's pending delete tasks, removes the shard files they name and
 * confirms each task with a transaction. Control runs from deleteLoop through deleteOnce, which
 * reads the gateway's listing, then the chain's records, and hands both to processDeleteTask one
 * task at a time. That method settles which file is meant and whether a drain must keep it before
 * it unlinks anything, and confirms last. Nothing is remembered between passes apart from the time
 * of the last staging sweep, so a task that fails is met again only if a later listing still names
 * it.
 */
#include "cmd/korvel-miner/repair/delete_tasks.h"

#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <set>
#include <type_traits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/repair/guarded_fetch.h"
#include "cmd/korvel-miner/store/shard_store.h"
#include "cmd/korvel-miner/store/stale_sweep.h"
#include "korvel/storage/v1/tx.pb.h"
#include "p2pnet/shard_cid.h"
#include "util/log.h"
#include "util/os_error.h"
#include "util/quote.h"
#include "util/trim.h"

namespace korvel::miner {

namespace {

using nlohmann::json;

// Thrown by readMember and caught in decodeDeleteTaskPage, which turns it into a failed Result, so
// callers of the decoder never see it.
struct FieldError {
  std::string text;
};

// Null or absent leaves the field as it is; another kind, or a number that does not fit,
// fails the page rather than being cut down to fit.
template <class T>
void readMember(const json& obj, size_t index, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return;
  auto refuse = [&](std::string_view want) {
    throw FieldError{
        fmt::format("tasks[{}].{}: cannot read {} as {}", index, key, it->dump(), want)};
  };
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) refuse("a string");
    out = it->get<std::string>();
  } else {
    constexpr std::string_view want = sizeof(T) == 4 ? "int32" : "int64";
    // The library counts unsigned numbers as integers too, so this test has to come first: a value
    // above the int64 maximum would otherwise be read as a negative one. For an int32 member
    // 2147483647 passes and 2147483648 is refused.
    if (it->is_number_unsigned()) {
      const auto u = it->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) refuse(want);
      out = static_cast<T>(u);
    } else if (it->is_number_integer()) {
      const auto i = it->get<int64_t>();
      if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) refuse(want);
      out = static_cast<T>(i);
    } else {
      // Floating-point numbers end here along with strings, booleans, arrays and objects, so 3.0
      // is refused even though it is whole.
      refuse(want);
    }
  }
}

// The hash a shard is filed under: the hash itself, else the CID's sha2-256 digest; empty when
// neither names one.
std::string fileHash(std::string_view hash, std::string_view cid) {
  if (!hash.empty()) return std::string(hash);
  if (cid.empty()) return "";
  auto digest = p2pnet::HashFromCID(cid);
  return digest ? *digest : "";
}

// "remove %s: %w" over the system's failure, which stays testable by its errno.
Error removeError(const std::string& path, int code) {
  return wrapWith(osError("remove", path, code),
                  fmt::format("remove {}: {}", path, errnoText(code)));
}

// Swaps a trailing ".bin" for ".meta", so "ab.bin" gives "ab.meta"; a path without that ending
// simply gets ".meta" added.
std::string metaPathFor(const std::string& legacyPath) {
  constexpr std::string_view kBin = ".bin";
  std::string out = legacyPath;
  if (out.ends_with(kBin)) out.resize(out.size() - kBin.size());
  return out + ".meta";
}

// Do the chain's record and the listing name one shard? Hashes decide when both carry one,
// else CIDs when both carry one, else what each is filed under.
bool sameShard(const storage::v1::DeleteTask& rec, const DeleteTaskView& task) {
  if (!rec.shard_hash().empty() && !task.shardHash.empty()) {
    return sameShardHash(rec.shard_hash(), task.shardHash);
  }
  if (!rec.shard_cid().empty() && !task.shardCid.empty()) {
    if (rec.shard_cid() == task.shardCid) return true;
    // Two CIDs can spell one digest differently, so unequal text is not yet a mismatch. The empty
    // check below matters because sameShardHash calls two empty strings equal, which would make
    // two undecodable CIDs match.
    const std::string a = fileHash("", rec.shard_cid()), b = fileHash("", task.shardCid);
    return !a.empty() && sameShardHash(a, b);
  }
  // Reached when the two sides have no kind of name in common, for example a record with only a
  // hash and a listing with only a CID, or when one side names nothing.
  const std::string a = fileHash(rec.shard_hash(), rec.shard_cid());
  return !a.empty() && sameShardHash(a, fileHash(task.shardHash, task.shardCid));
}

// What the task is handled with: the chain's record when it was checked, so a listing cannot
// hide a drain hand-over or move it onto a sibling's slot.
struct TaskFacts {
  std::string reason;
  int32_t segmentIdx = 0;
  int32_t shardIdx = 0;
  std::string hash;  // the shard's file name
};

Result<TaskFacts> checkAgainstChain(const Miner& miner, const DeleteTaskView& task,
                                    const std::string& hash, const ChainDeleteTasks* onChain) {
  // Without a chain query client there is nothing to compare with, so the listing's own values are
  // used. Drain tasks are still turned down later, in drainSiblingHolds.
  if (!miner.chain()) return TaskFacts{task.reason, task.segmentIdx, task.shardIdx, hash};
  // A miner with a client must never fall back to the listing alone, so a null pointer is refused
  // here instead of being taken for "no chain".
  if (onChain == nullptr) return fail("the chain's delete tasks were not read; keeping the shard");
  auto it = onChain->byId.find(task.taskId);
  // The status is compared with the one the records were asked for, so a record in another state
  // does not authorise a delete. The miner may be named in either of its two address forms.
  if (it == onChain->byId.end() || it->second.status() != onChain->status ||
      !sameMinerAddress(it->second.miner_address(), miner.address(), miner.addressHex())) {
    return fail("the chain does not list it for this miner; keeping the shard");
  }
  const storage::v1::DeleteTask& rec = it->second;
  // The intent is part of the shard's path, so a differing one would point the delete at another
  // deal's file.
  if (rec.intent_id() != task.intentId) {
    return failf("the chain's record of it names intent {}; keeping the shard",
                 quote(rec.intent_id()));
  }
  if (!sameShard(rec, task)) {
    return failf("the chain's record of it names shard {}; keeping the shard",
                 quote(rec.shard_hash().empty() ? rec.shard_cid() : rec.shard_hash()));
  }
  // A shard is filed under its Merkle root, which a CID does not give for shards of more than
  // one leaf: the chain's hash names the file when the listing gave none.
  std::string file = hash;
  // With only a CID in the listing, hash holds the CID's digest and the record's hash replaces it.
  // When the listing did give a hash, its own spelling is kept.
  if (task.shardHash.empty() && !rec.shard_hash().empty()) file = rec.shard_hash();
  return TaskFacts{rec.reason(), rec.segment_index(), rec.shard_index(), std::move(file)};
}

// Does another slot of the deal, held by this miner, carry the same bytes?
Result<bool> drainSiblingHolds(const Context& ctx, const Miner& miner, const DeleteTaskView& task,
                               const TaskFacts& facts) {
  // This has to be an error and not false, because the caller takes false as leave to unlink the
  // file.
  if (!miner.chain()) {
    return failf(
        "drain delete {}: no -chain-rpc to verify sibling receipts; refusing to delete blind",
        task.taskId);
  }
  auto receipts = miner.chain()->queryIntentReceipts(ctx, task.intentId);
  if (!receipts) {
    return fail(wrapf(receipts.error(), "drain delete {}: read sibling receipts", task.taskId));
  }
  for (const auto& r : receipts->receipts()) {
    if (!sameShardHash(r.shard_hash(), facts.hash)) continue;
    if (!sameMinerAddress(r.miner_address(), miner.address(), miner.addressHex())) continue;
    // The slot being given up does not count as its own sibling. For a task on segment 0, shard 2,
    // a matching receipt for 0/2 is passed over, while one for 1/2 or 0/3 means the bytes are
    // still needed.
    if (r.segment_index() != facts.segmentIdx || r.shard_index() != facts.shardIdx) return true;
  }
  return false;
}

}  // namespace

Result<std::vector<DeleteTaskView>> decodeDeleteTaskPage(std::string_view body) {
  try {
    const json j = json::parse(body);
    std::vector<DeleteTaskView> out;
    // A body of null, an object without "tasks" and a null "tasks" all read as an empty page,
    // which ends the paging in fetchDeleteTasks without an error.
    if (j.is_null()) return out;
    if (!j.is_object()) return fail("delete tasks answer is not a JSON object");
    auto tasks = j.find("tasks");
    if (tasks == j.end() || tasks->is_null()) return out;
    if (!tasks->is_array()) return fail("delete tasks answer: \"tasks\" is not an array");
    for (size_t i = 0; i < tasks->size(); ++i) {
      const json& t = (*tasks)[i];
      DeleteTaskView v;
      // A null entry still yields a view, with every member at its default, so the page size used
      // for paging stays true. Its empty id makes processDeleteTask refuse it.
      if (!t.is_null()) {
        if (!t.is_object()) return failf("tasks[{}] is not a JSON object", i);
        readMember(t, i, "task_id", v.taskId);
        readMember(t, i, "intent_id", v.intentId);
        readMember(t, i, "shard_hash", v.shardHash);
        readMember(t, i, "shard_cid", v.shardCid);
        readMember(t, i, "status", v.status);
        readMember(t, i, "deadline_unix", v.deadline);
        readMember(t, i, "miner_address", v.miner);
        readMember(t, i, "segment_index", v.segmentIdx);
        readMember(t, i, "shard_index", v.shardIdx);
        readMember(t, i, "reason", v.reason);
      }
      out.push_back(std::move(v));
    }
    return out;
  } catch (const json::exception& e) {
    return fail(e.what());
  } catch (const FieldError& e) {
    return fail(e.text);
  }
}

// Two blank strings compare equal, so callers that must not match on missing hashes check for that
// themselves.
bool sameShardHash(std::string_view a, std::string_view b) {
  auto norm = [](std::string_view s) {
    s = trimAsciiSpace(s);
    // The prefix is looked for after trimming, so " 0xAB" equals "ab"; "0XAB" does not, since its
    // prefix stays and the lengths differ.
    if (s.starts_with("0x")) s.remove_prefix(2);
    return s;
  };
  a = norm(a);
  b = norm(b);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

Result<std::vector<DeleteTaskView>> fetchDeleteTasks(const Context& ctx, const Miner& miner,
                                                     std::string_view status) {
  std::vector<DeleteTaskView> out;
  std::set<std::string> seen;
  size_t offset = 0;
  for (int page = 0; page < kDeleteTaskMaxPages; ++page) {
    const std::string path =
        fmt::format("/delete-tasks?status={}&miner={}&limit={}&offset={}", queryEscape(status),
                    queryEscape(miner.addressHex()), kDeleteTaskPage, offset);
    GatewayReply reply = miner.get(ctx, path);
    if (reply.error) return fail(*reply.error);
    if (reply.status != 200) return failf("HTTP {}", reply.status);
    auto tasks = decodeDeleteTaskPage(reply.body);
    if (!tasks) return fail(tasks.error());
    size_t fresh = 0;
    for (auto& t : *tasks) {
      // Rows can repeat when the listing shifts between page requests. Repeats are dropped here so
      // that a task is not handled twice in one pass.
      if (!seen.insert(t.taskId).second) continue;
      out.push_back(std::move(t));
      ++fresh;
    }
    // A short page is the last one. A full page with nothing new means the offset is not getting
    // any further, and going on would only repeat requests up to the page limit.
    if (tasks->size() < kDeleteTaskPage || fresh == 0) break;
    // Advances by the rows received, repeats included, because the offset counts rows of the
    // listing and not distinct tasks. Pages of 1000, 1000 and 400 are read at offsets 0, 1000 and
    // 2000.
    offset += tasks->size();
  }
  return out;
}

Result<std::optional<ChainDeleteTasks>> fetchChainDeleteTasks(const Context& ctx,
                                                              const Miner& miner,
                                                              std::string_view status) {
  const auto& chain = miner.chain();
  // An empty optional inside a successful result means there is no client, which deleteOnce has to
  // tell apart from a failed read.
  if (!chain) return std::optional<ChainDeleteTasks>();
  ChainDeleteTasks out;
  out.status = std::string(status);
  uint32_t offset = 0;
  for (int page = 0; page < kDeleteTaskMaxPages; ++page) {
    auto resp = chain->queryDeleteTasks(ctx, miner.address(), out.status, kDeleteTaskPage, offset);
    if (!resp) return fail(wrapf(resp.error(), "read the chain's {} delete tasks", status));
    size_t fresh = 0;
    for (const auto& t : resp->tasks()) {
      if (out.byId.emplace(t.task_id(), t).second) ++fresh;
    }
    const auto n = static_cast<uint32_t>(resp->tasks_size());
    // A truncated answer also ends the paging. Tasks left unread are then absent from byId, and
    // checkAgainstChain keeps their shards.
    if (n < kDeleteTaskPage || fresh == 0 || resp->truncated()) break;
    offset += n;
  }
  return std::optional<ChainDeleteTasks>(std::move(out));
}

// Works in the order check, delete, confirm. A refusal returns before any file is touched, and a
// failed unlink of a shard returns before the confirmation, so the chain is not told of a delete
// that did not happen.
DeleteOutcome processDeleteTask(const Context& ctx, Miner& miner, bool confirm,
                                const DeleteTaskView& task, const ChainDeleteTasks* onChain) {
  if (task.taskId.empty()) return {false, Error("task has no id")};
  const ShardStore store(miner.shardDir());
  // A task that names only a CID is looked up by the CID's digest.
  const std::string key = task.shardHash.empty() ? task.shardCid : task.shardHash;
  const std::string hash = fileHash(task.shardHash, task.shardCid);
  // An empty path from the store marks an intent or hash it cannot place, and the task is refused
  // before the chain's records are consulted.
  const std::string listedPath = hash.empty() ? "" : store.shardPath(task.intentId, hash);
  if (listedPath.empty()) {
    return {false, errorf("unusable shard {} for intent {}", quote(key), quote(task.intentId))};
  }
  auto facts = checkAgainstChain(miner, task, hash, onChain);
  if (!facts) return {false, facts.error()};
  const std::string path =
      facts->hash == hash ? listedPath : store.shardPath(task.intentId, facts->hash);
  if (path.empty()) {
    return {false, errorf("unusable shard {} for intent {}", quote(key), quote(task.intentId))};
  }

  // Taken from the checked facts, not from the task: a listing that left the reason out would
  // otherwise skip the sibling check.
  const bool drain = facts->reason == kMinerDrainReason;
  bool sibling = false;
  if (drain) {
    auto held = drainSiblingHolds(ctx, miner, task, *facts);
    if (!held) return {false, held.error()};
    sibling = *held;
  }

  bool removed = false;
  if (sibling) {
    logf(
        "drain hand-over: kept shard {} for intent {} (task {}): a sibling slot still holds these "
        "bytes",
        key, task.intentId, task.taskId);
  } else {
    if (::unlink(path.c_str()) == 0) {
      // A file that is already gone is no error: removed stays false and the task goes on to be
      // confirmed.
      removed = true;
    } else if (errno != ENOENT) {
      return {false, removeError(path, errno)};
    }
    // A flat copy from an older layout goes only when its record files it under this intent.
    const std::string legacy = store.legacyShardPath(facts->hash);
    // The flat path is built from the hash alone, so deals with the same bytes share it. Without
    // the intent check this task could delete another deal's copy.
    if (!legacy.empty() && store.legacyShardIntent(facts->hash) == task.intentId) {
      // The shard goes before its ".meta" record. Were the record removed first and this unlink
      // then failed, a retry could no longer tell whose copy it is.
      if (::unlink(legacy.c_str()) == 0) {
        removed = true;
      } else if (errno != ENOENT) {
        return {removed, removeError(legacy, errno)};
      }
      ::unlink(metaPathFor(legacy).c_str());
    }
    // Goes only once empty.
    if (const std::string dir = store.shardDirFor(task.intentId); !dir.empty()) {
      ::rmdir(dir.c_str());
    }
  }

  if (confirm) {
    // Also sent when a sibling slot kept the file, since the slot is released even though the
    // bytes stay.
    auto msg = std::make_shared<storage::v1::MsgCompleteDelete>();
    msg->set_signer(miner.address());
    msg->set_task_id(task.taskId);
    auto sent = miner.tx().submitMaybeFree(ctx, kCompleteDeleteGas, true, TxMsgs{msg});
    // The file may be gone by now with the task unconfirmed. If the task is still pending at the
    // next pass, the unlink finds nothing and the confirmation is sent again.
    if (!sent) return {removed, wrap(sent.error(), "confirm")};
    if (!drain) {
      logf("deleted shard {} for intent {} (task {})", key, task.intentId, task.taskId);
    } else if (sibling) {
      logf(
          "drain hand-over: confirmed slot release for shard {} intent {} (task {}); local bytes "
          "kept for a sibling slot",
          key, task.intentId, task.taskId);
    } else {
      logf(
          "drain hand-over: deleted shard {} for intent {} (task {}); the slot now belongs to the "
          "new holder",
          key, task.intentId, task.taskId);
    }
  } else if (removed) {
    logf("removed expired shard {} for intent {} (task {})", key, task.intentId, task.taskId);
  }
  return {removed, std::nullopt};
}

void deleteOnce(const Context& ctx, Miner& miner) {
  auto tasks = fetchDeleteTasks(ctx, miner, "pending");
  if (!tasks) {
    logf("delete poll failed: {}", tasks.error().text());
    return;
  }
  // Spares the chain query when there is nothing to do.
  if (tasks->empty()) return;
  auto onChain = fetchChainDeleteTasks(ctx, miner, "pending");
  if (!onChain) {
    logf("delete poll failed: {}", onChain.error().text());
    return;
  }
  // Points into onChain, which has to outlive the loop. It is null only when the miner has no
  // chain client, as a failed read has already returned.
  const ChainDeleteTasks* chain = *onChain ? &**onChain : nullptr;
  for (const auto& t : *tasks) {
    // An error is logged and the loop moves on, so one bad task does not hold up the others.
    auto out = processDeleteTask(ctx, miner, true, t, chain);
    if (out.error) logf("delete task {}: {}", t.taskId, out.error->text());
  }
}

void sweepStalePartials(const Miner& miner, std::chrono::nanoseconds maxAge) {
  if (miner.shardDir().empty()) return;
  auto swept = removeStalePartials(miner.shardDir(), maxAge, miner.clock().now());
  if (!swept) {
    logf("partial sweep: {}", swept.error().text());
  } else if (swept->files > 0) {
    logf("partial sweep: removed {} abandoned staging file(s), {} bytes", swept->files,
         swept->bytes);
  }
}

void deleteLoop(const Context& ctx, Miner& miner, std::chrono::nanoseconds interval) {
  // Besides switching the loop off, this keeps the catch-up loop below finite: adding a zero or
  // negative interval would never bring next past the clock.
  if (interval <= std::chrono::nanoseconds::zero()) return;
  const Clock& clock = miner.clock();
  std::optional<std::chrono::steady_clock::time_point> lastSweep;
  auto next = clock.steady() + interval;
  while (!ctx.done()) {
    // Negative after a slow pass. With a 60 s interval, a pass that starts at 60 and ends at 210
    // leaves next at 120 and a wait of -90 s; next then moves to 240, so passes run at 210 and 240
    // and the schedule keeps its multiples of 60.
    const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - clock.steady());
    if (!ctx.sleep(clock, wait)) return;
    // A slow pass is followed by one more at once; missed ticks beyond that are dropped.
    next += interval;
    while (next <= clock.steady()) next += interval;
    deleteOnce(ctx, miner);
    const auto now = clock.steady();
    // With no earlier sweep the first pass does one. An interval of ten minutes or more sweeps
    // after every pass, and a failed delete poll does not prevent it.
    if (!lastSweep || now - *lastSweep >= kPartialSweepEvery) {
      sweepStalePartials(miner, kPartialSweepAge);
      lastSweep = now;
    }
  }
}

}  // namespace korvel::miner
