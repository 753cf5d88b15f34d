#pragma once
// The prove task: every prove interval it asks the gateway for the miner's pending challenges,
// orders them by deadline, proves each from the stored shard, checks every proof with the chain's
// own rule before anything is sent, skips expired challenges, and submits the proofs in batches
// of at most 9 per transaction. The poll doubles as the health probe of the chain path.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "cmd/korvel-miner/core/context.h"
#include "cmd/korvel-miner/core/miner.h"
#include "korvel/storage/v1/query.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/clock.h"
#include "util/error.h"

namespace korvel::miner {

inline constexpr size_t kMaxProofsPerTx = 9;
inline constexpr int64_t kMinLeafSize = 1024;
inline constexpr int64_t kMaxLeafSize = 1 << 20;
inline constexpr int64_t kMaxLeavesPerShard = 1 << 20;
inline constexpr size_t kMaxLeafIndices = 64;

// The gateway's pending challenges, decoded strictly: a member the schema lacks fails it all.
Result<storage::v1::QueryChallengesResponse> decodeChallenges(std::string_view body);

// A stable copy in proving order: ascending non-zero deadlines, then those without one.
std::vector<storage::v1::Challenge> orderByDeadline(
    const std::vector<storage::v1::Challenge>& challenges);

// The proof of one challenge over the stored shard, already checked with the chain's rule.
Result<std::shared_ptr<storage::v1::MsgSubmitProof>> buildProof(const Miner& miner,
                                                                const storage::v1::Challenge& c);

// One proof transaction with the batch's gas.
Result<void> submitProofs(const Context& ctx, Miner& miner, const TxMsgs& msgs,
                          const std::vector<std::string>& challengeIds);

class Prover {
 public:
  explicit Prover(Miner& miner, const Clock& clock = systemClock());
  ~Prover();
  Prover(const Prover&) = delete;
  Prover& operator=(const Prover&) = delete;

  // One polling pass.
  void proveOnce(const Context& ctx);
  // A pass every interval (the first one interval after the start) until ctx ends. Passes never
  // overlap; a tick that falls due during a pass starts the next one at once, further ones are
  // dropped.
  void proveLoop(const Context& ctx, std::chrono::nanoseconds interval);

  // Restore tasks still kept: those running, and finished ones not yet joined.
  size_t restoreTasksKept() const;

 private:
  // A batch the chain refused as a whole goes again one proof at a time, so one bad proof
  // cannot hold back the others. False when the walk must end.
  bool submitOneByOne(const Context& ctx, const TxMsgs& msgs, const std::vector<std::string>& ids);

  // A restore callback on its own thread; done is set when the callback has returned.
  struct RestoreTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  // Starts onRestore in a new task and joins those that have finished, so a daemon whose
  // gateway keeps coming back does not keep one thread per recovery.
  void startRestore(const Context& ctx);

  Miner& miner_;
  const Clock& clock_;
  mutable std::mutex restoreMu_;
  std::vector<RestoreTask> restoreTasks_;  // guarded by restoreMu_
};

}  // namespace korvel::miner
