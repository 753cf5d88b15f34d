#pragma once
// The intent rules that need no store: which intents count as pending, how many segments an
// intent has, the segment-plan check and the byte capacity batch commits may fill.

#include <cstdint>
#include <string>
#include <string_view>

#include "korvel/storage/v1/storage.pb.h"
#include "util/error.h"

namespace korvel::storage {

// status "pending", "uploaded" or "committing".
bool isUnfinalized(std::string_view status);
// Unfinalized and owned (user not empty): counted in its owner's pending usage.
bool countsAsPending(const v1::Intent& intent);
// ceil(file_size / segment_size) when both are positive, else 0.
int64_t intentSegmentCount(const v1::Intent& intent);

// "at least %d" when capped, else "%d".
std::string eligibleMinerLabel(int64_t count, bool capped);

// The segment plan of intent creation; failures are 1101 with their detail.
Result<void> validateSegmentPlan(const v1::Intent& intent);

struct ReceiptCapacity {
  int64_t segments = 0;
  int64_t capacityBytes = 0;  // saturates at the int64 maximum
  bool ok = false;
  bool operator==(const ReceiptCapacity&) const = default;
};
// The segment count and the bytes every shard of every segment takes, for data + parity
// shards per segment; not ok outside 1..64 shards (data at least 1), 1..150 segments, or when a
// segment's shard would be empty.
ReceiptCapacity intentReceiptCapacity(int64_t dataShards, int64_t parityShards,
                                      const v1::Intent& intent);

}  // namespace korvel::storage
