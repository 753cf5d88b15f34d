#pragma once
// Capacity scaling: the declared capacity follows what the volume can hold. Every interval the
// task derives a target from the volume's size and free space, the disk reserve, the chain's used
// and reserved bytes, the stake ceiling and the operator's bounds, and sends MsgAdjustCapacity
// when the target is far enough from the current declaration.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "cmd/korvel-miner/core/context.h"
#include "cmd/korvel-miner/core/miner.h"
#include "util/error.h"

namespace korvel::miner {

inline constexpr uint64_t kCapacityScaleMinStep = 10'000'000'000;

struct OnChainCapacity {
  uint64_t capacity = 0;
  uint64_t used = 0;
  uint64_t reserved = 0;
  std::string status;
};

struct VolumeSize {
  uint64_t total = 0;
  uint64_t free = 0;
};
// The size and free space of the file system holding a path.
using VolumeSizeReader = std::function<Result<VolumeSize>(const std::string& path)>;
Result<VolumeSize> readVolumeSize(const std::string& path);

// Every sum saturates at the 64-bit maximum. The floor and the committed bytes come last, so
// the target may exceed the ceiling, the operator's bound and the volume.
uint64_t capacityScaleTarget(uint64_t total, uint64_t free, uint64_t reserve, uint64_t ceiling,
                             uint64_t max, uint64_t floor, uint64_t used, uint64_t reserved);

// The gateway's miner record of this miner.
Result<OnChainCapacity> fetchOnChainCapacity(const Context& ctx, const Miner& miner);

// One step; the declaration after it.
Result<uint64_t> scaleCapacityOnce(const Context& ctx, Miner& miner, uint64_t reserve,
                                   const VolumeSizeReader& volume = readVolumeSize);

// Off when interval <= 0 or reserve == 0; else one step per interval (the first one interval
// after the start) on the miner's clock until ctx ends.
void capacityScaleLoop(const Context& ctx, Miner& miner, std::chrono::nanoseconds interval,
                       uint64_t reserve, const VolumeSizeReader& volume = readVolumeSize);

}  // namespace korvel::miner
