#pragma once
// The delete tasks: every -delete-interval (a minute by default) the miner reads its pending
// delete tasks from the gateway, removes each named shard file and confirms the task on chain
// without a fee. A drain hand-over keeps the file while another slot of the same deal that this
// miner holds carries the same bytes. With a chain query client, a task is acted on only when the
// chain's own record of it agrees with the gateway's listing, so a wrong listing cannot destroy
// shards the miner must keep. The same loop sweeps abandoned staging files every ten minutes.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvel-miner/core/context.h"
#include "cmd/korvel-miner/core/miner.h"
#include "korvel/storage/v1/storage.pb.h"
#include "util/error.h"

namespace korvel::miner {

inline constexpr uint32_t kDeleteTaskPage = 1000;
inline constexpr int kDeleteTaskMaxPages = 20;
inline constexpr uint64_t kCompleteDeleteGas = 500'000;
inline constexpr std::string_view kMinerDrainReason = "miner_drain";
inline constexpr auto kPartialSweepEvery = std::chrono::seconds(600);
inline constexpr auto kPartialSweepAge = std::chrono::seconds(3600);

// One delete task as the gateway lists it; members it does not name are ignored.
struct DeleteTaskView {
  std::string taskId;
  std::string intentId;
  std::string shardHash;
  std::string shardCid;  // names the shard when shardHash is empty
  std::string status;
  int64_t deadline = 0;
  std::string miner;
  int32_t segmentIdx = 0;
  int32_t shardIdx = 0;
  std::string reason;  // "miner_drain" for a drain hand-over
};

// One page of the gateway's listing: {"tasks": [...]}. A listed member of the wrong type, or a
// number that does not fit, fails the page.
Result<std::vector<DeleteTaskView>> decodeDeleteTaskPage(std::string_view body);

// Equal after trimming blanks and one leading lower-case "0x" from each, regardless of case.
bool sameShardHash(std::string_view a, std::string_view b);

// Every task of this miner with the status, in pages of 1000 and at most 20 pages; the first
// task of each id wins. Any failure drops what was read before it.
Result<std::vector<DeleteTaskView>> fetchDeleteTasks(const Context& ctx, const Miner& miner,
                                                     std::string_view status);

// This miner's tasks of one status as the chain itself records them, by task id.
struct ChainDeleteTasks {
  std::string status;
  std::map<std::string, storage::v1::DeleteTask> byId;
};

// The chain's tasks of this miner with the status, paged like the gateway's listing; none when
// the miner has no chain query client. Failure: "read the chain's %s delete tasks: %w".
Result<std::optional<ChainDeleteTasks>> fetchChainDeleteTasks(const Context& ctx,
                                                              const Miner& miner,
                                                              std::string_view status);

// Handles one task: removes its shard file (and a legacy flat copy filed for this intent, and
// the intent directory once it is empty), and when confirm is set confirms it on chain.
// onChain holds the chain's tasks of the listing's status; it must be given whenever the miner
// has a chain query client, and the task is then acted on only when the chain agrees. True when
// a shard file was actually deleted, also alongside an error of a later step.
struct DeleteOutcome {
  bool removed = false;
  std::optional<Error> error;
};
DeleteOutcome processDeleteTask(const Context& ctx, Miner& miner, bool confirm,
                                const DeleteTaskView& task, const ChainDeleteTasks* onChain);

// One pass over the pending tasks; failures are logged.
void deleteOnce(const Context& ctx, Miner& miner);

// One sweep of staging files at least maxAge old under the shard directory, logged.
void sweepStalePartials(const Miner& miner, std::chrono::nanoseconds maxAge);

// A pass every interval on the miner's clock (the first one interval after the start), each
// followed by a staging sweep when none ran in the last ten minutes; until ctx ends.
void deleteLoop(const Context& ctx, Miner& miner, std::chrono::nanoseconds interval);

}  // namespace korvel::miner
