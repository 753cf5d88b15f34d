#pragma once
// The repair executor's settings as start-up fills them from the flags.

#include <chrono>
#include <cstdint>

#include "math/int.h"

namespace korvel::miner {

struct RepairSettings {
  bool enabled = true;
  std::chrono::nanoseconds interval{0};
  int64_t concurrency = 0;
  math::Int minReward;
  std::chrono::nanoseconds taskTimeout{0};
};

}  // namespace korvel::miner
