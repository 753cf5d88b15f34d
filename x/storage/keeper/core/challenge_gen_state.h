#pragma once
// The resumable state of one epoch's challenge generation, stored as a JSON document while a
// generation is in flight. Fields in document order.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace korvel::storage {

struct ChallengeGenCount {
  std::string miner;
  int64_t count = 0;
};

struct ChallengeGenPick {
  std::string miner;
  int64_t lastChallenged = 0;
};

// Carried for the epoch roll; the generator never reads it.
struct ChallengeGenRoll {
  std::string closedEpoch;
  std::string distributed;  // decimal, or "<nil>" when the epoch distributed nothing
};

struct ChallengeGenState {
  std::string epochId;
  uint64_t seed = 0;
  int64_t now = 0;
  int64_t count = 0;
  int64_t rotation = 0;
  int64_t proofDeadlineSeconds = 0;
  uint64_t capacityBytesPerKvl = 0;
  int64_t degradedLimit = 0;
  uint64_t totalWeight = 0;
  int64_t phase = 1;
  int64_t slot = 0;
  int64_t created = 0;
  int64_t rotated = 0;
  std::string cursor;
  uint64_t cum = 0;
  bool probing = false;
  std::string startAddr;
  bool wrapped = false;
  std::optional<std::vector<std::string>> picked;
  std::optional<std::vector<ChallengeGenCount>> counts;
  bool rotScanning = false;
  std::string rotCursor;
  std::optional<std::vector<ChallengeGenPick>> rotTop;
  int64_t rotNext = 0;
  ChallengeGenRoll roll;
};

}  // namespace korvel::storage
