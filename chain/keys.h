#pragma once
// Raw key forms shared by the modules' layouts: text parts joined by one 0x00 byte, and time
// queues that put a big-endian 64-bit unix time (two's complement) right after the prefix so
// that a prefix scan runs oldest first.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/endian.h"

namespace korvel::chain {

// prefix, then the parts with one 0x00 between each two.
Bytes joinKey(BytesView prefix, std::initializer_list<std::string_view> parts);

// prefix + BE64(time) + 0x00 + id.
Bytes timeQueueKey(BytesView prefix, int64_t timeUnix, std::string_view id);

struct TimeQueueEntry {
  int64_t timeUnix = 0;
  std::string id;
};

// The time and id of a time-queue key whose prefix is prefixLen bytes: at least 8 time bytes
// and the 0x00 after them (the id may be empty). Nothing for any other key.
std::optional<TimeQueueEntry> parseTimeQueueKey(BytesView key, size_t prefixLen);

}  // namespace korvel::chain
