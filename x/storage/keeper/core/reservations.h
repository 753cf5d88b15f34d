#pragma once
// The slots of an intent's placement and the bytes each reserves on its miner.

#include <compare>
#include <cstdint>
#include <set>

#include "korvel/storage/v1/storage.pb.h"

namespace korvel::storage {

struct AssignmentSlot {
  int32_t segment = 0;
  int32_t shard = 0;
  auto operator<=>(const AssignmentSlot&) const = default;
};

using SlotSet = std::set<AssignmentSlot>;

// The bytes one shard of segment s takes: ceil(segment length / data shards), with 4 data
// shards when the intent has no erasure policy or it says 0; 0 for a negative segment or one
// past the end of the file.
uint64_t assignmentSlotBytes(const v1::Intent& intent, int32_t segment);

}  // namespace korvel::storage
