#pragma once
// Rules of the miner, challenge and proof records: the values their text fields take.

#include <cstdint>
#include <string>
#include <string_view>

namespace korvel::storage {

// Miner.status.
inline constexpr std::string_view kMinerActive = "active";
inline constexpr std::string_view kMinerDegraded = "degraded";
inline constexpr std::string_view kMinerExiting = "exiting";
inline constexpr std::string_view kMinerExited = "exited";

// The statuses whose miners challenges draw and new data may be placed with.
inline bool challengedMinerStatus(std::string_view status) {
  return status == kMinerActive || status == kMinerDegraded;
}

// Challenge ids: "ch_" (storage challenges) or "rp_" (retrieval probes) and 16 hex digits.
inline constexpr std::string_view kStorageChallengePrefix = "ch_";
inline constexpr std::string_view kRetrievalProbePrefix = "rp_";

// A challenge's seed as it is written: lower-case hex without leading zeros ("0" for zero).
std::string ChallengeSeedText(uint64_t seed);

// "epoch_" and the epoch index.
std::string EpochID(uint64_t index);

}  // namespace korvel::storage
