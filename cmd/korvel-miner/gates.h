#pragma once
// Admission: before the daemon registers and mines, what the operator declared (stake, capacity,
// free-disk floor) is held against the chain's mining parameters and the volume's free space.
// Also the reconnect window: the exponential retry of start-up steps while the chain or the
// gateway cannot be reached.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvel-miner/core/context.h"
#include "math/int.h"
#include "util/clock.h"
#include "util/error.h"

namespace korvel::miner {

inline constexpr uint64_t kBuiltInMinCapacityBytes = 300'000'000'000;
inline constexpr uint64_t kBuiltInCapacityPerKvl = 1'000'000'000;

// The default stake floor of the storage parameters (1000 KVL), copied once at process start.
const math::Int& builtInStakeFloor();

// The gateway's "/params" answer.
struct ChainMiningParams {
  std::string minMinerStake;               // min_miner_stake, decimal wei; may be empty
  uint64_t minMinerCapacityBytes = 0;      // min_miner_capacity_bytes
  uint64_t rewardCapacityBytesPerKvl = 0;  // reward_capacity_bytes_per_kvl

  // Each with its built-in floor.
  math::Int minStakeWei() const;
  uint64_t minCapacityBytes() const;
  uint64_t capacityPerKvl() const;
};

// GET gateway + "/params" (15 s, 1 MiB). Errors: the read's, or "decode params: %w".
Result<ChainMiningParams> fetchMiningParams(const Context& ctx, std::string_view gateway);
Result<ChainMiningParams> decodeMiningParams(std::string_view body);

struct GateResult {
  math::Int stake;
  uint64_t capacity = 0;
  uint64_t freeDiskFloor = 0;  // 0 when disabled
  std::vector<std::string> notes;
};

// Pure. Fails only for a volume below the floor or a capacity below the chain minimum.
Result<GateResult> applyStartupGates(const std::optional<math::Int>& stake, uint64_t capacity,
                                     int64_t minFreeDisk, bool floorDisabled, uint64_t freeBytes,
                                     const ChainMiningParams& params);

// The capacity a stake covers: whole KVL times bytesPerKvl, 0 for none, saturating at the 64-bit
// maximum.
uint64_t capacityForStake(const std::optional<math::Int>& stake, uint64_t bytesPerKvl);

struct ReconnectWindow {
  std::chrono::nanoseconds initial;
  std::chrono::nanoseconds max;
  Result<void> validate() const;
};

using RetryWait = std::function<Result<void>(const Context&, std::chrono::nanoseconds)>;

// Runs op until it succeeds, fails with an error that is not recoverable, or the wait fails. The
// delays double from first up to max; each retry is logged.
Result<void> retryChain(const Context& ctx, std::string_view label, std::chrono::nanoseconds first,
                        std::chrono::nanoseconds max, const std::function<Result<void>()>& op,
                        const RetryWait& wait);

// Waits d on clock, or fails with the context's error when it ends first.
Result<void> waitOrDone(const Context& ctx, std::chrono::nanoseconds d,
                        const Clock& clock = systemClock());

// Errors that look like an unreachable or busy chain path.
bool recoverableChainError(const Error* err);

}  // namespace korvel::miner
