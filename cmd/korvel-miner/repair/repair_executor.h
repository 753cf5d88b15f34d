#pragma once
// The repair executor: polls the chain's pending repair tasks, picks those this miner can and
// will take, and runs each in a worker of its own through claim, acquisition, store,
// completion and a check of the outcome. A chain refusal cools a task down; a finished worker
// wakes the loop so the next task starts at once.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cmd/korvel-miner/core/context.h"
#include "cmd/korvel-miner/core/miner.h"
#include "cmd/korvel-miner/repair/repair_acquire.h"
#include "cmd/korvel-miner/repair/repair_settings.h"
#include "cmd/korvel-miner/store/disk_guard.h"
#include "korvel/storage/v1/storage.pb.h"
#include "util/clock.h"
#include "util/error.h"

namespace korvel::miner {

inline constexpr auto kRepairDefaultInterval = std::chrono::minutes(2);
inline constexpr int64_t kRepairDefaultConcurrency = 2;
inline constexpr auto kRepairDefaultTaskTimeout = std::chrono::minutes(10);
inline constexpr auto kRepairCoolDown = std::chrono::seconds(600);
inline constexpr uint32_t kRepairPageLimit = 200;
inline constexpr uint32_t kRepairScanOffsetLimit = 5000;
inline constexpr uint64_t kClaimRepairGas = 1'500'000;
inline constexpr uint64_t kCompleteRepairGas = 2'500'000;

// The defaults for unset or out-of-range settings.
RepairSettings normalizedRepairSettings(RepairSettings s);

// What tests replace; the defaults are the daemon's.
struct RepairSeams {
  const Clock* clock = nullptr;  // null: the miner's clock
  std::chrono::nanoseconds coolDown = kRepairCoolDown;
  FreeSpaceReader freeSpace;               // null: diskFreeBytes
  Reconstructor reconstruct;               // null: the erasure coder
  const GuardedClient* guarded = nullptr;  // null: the process's guarded client
  const HttpClient* relay = nullptr;       // null: the process's relay client
  // A worker's task in place of runRepairTask.
  std::function<Result<void>(const Context&, const storage::v1::RepairTask&)> runTask;
};

class RepairExecutor {
 public:
  RepairExecutor(Miner& miner, RepairSettings settings, RepairSeams seams = {});
  // Waits for the workers, which end with the context they were given.
  ~RepairExecutor();
  RepairExecutor(const RepairExecutor&) = delete;
  RepairExecutor& operator=(const RepairExecutor&) = delete;

  const RepairSettings& settings() const { return settings_; }

  // The loop: one scan now, then one per tick or wake until ctx ends.
  void run(const Context& ctx);
  // One scan; workers start in the background.
  void scan(const Context& ctx);

  Result<std::vector<storage::v1::RepairTask>> fetchRepairCandidates(const Context& ctx) const;
  bool wantRepairTask(const Context& ctx, const storage::v1::RepairTask& task) const;
  Result<void> runRepairTask(const Context& ctx, const storage::v1::RepairTask& task) const;
  Result<void> inspectRepairOutcome(const Context& ctx, const std::string& txHash,
                                    const storage::v1::RepairTask& task) const;
  struct SlotHolder {
    bool held = false;
    std::string holder;
  };
  Result<SlotHolder> drainSlotHeldBySelf(const Context& ctx,
                                         const storage::v1::RepairTask& task) const;

  // Observation for tests.
  size_t inFlightCount() const;
  std::optional<std::chrono::steady_clock::time_point> coolDownUntil(const std::string& id) const;
  // Waits (real time) until no worker runs; false on timeout.
  bool waitIdle(std::chrono::milliseconds timeout) const;

 private:
  bool selfAddress(std::string_view address) const;
  void startWorker(const Context& ctx, storage::v1::RepairTask task);
  void worker(const Context& ctx, const storage::v1::RepairTask& task);
  void notifyWake();
  // Sleeps until deadline or a wake notice; false when ctx ended.
  bool waitForWakeOrTick(const Context& ctx, std::chrono::steady_clock::time_point deadline);

  Miner& miner_;
  const RepairSettings settings_;
  const Clock& clock_;
  const std::chrono::nanoseconds coolDown_;
  FreeSpaceReader freeSpace_;
  RepairShardSource source_;
  std::function<Result<void>(const Context&, const storage::v1::RepairTask&)> runTask_;

  // Guards inFlight_, coolDown_, running_ and the workers; never held across a call out.
  mutable std::mutex mu_;
  mutable std::condition_variable idle_;
  std::set<std::string> inFlight_;
  std::map<std::string, std::chrono::steady_clock::time_point> coolDownUntil_;
  int64_t running_ = 0;  // places taken in the slots
  int64_t alive_ = 0;    // workers not yet returned

  // The wake signal: room for one pending notice.
  std::mutex wakeMu_;
  bool wakePending_ = false;
  std::stop_source* waiting_ = nullptr;  // the loop's current wait, if it waits
};

// The daemon's loop, started by start-up when -repair is on.
void repairLoop(const Context& ctx, Miner& miner, const RepairSettings& settings);

}  // namespace korvel::miner
