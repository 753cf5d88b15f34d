/*
 * Builds the shared key forms by appending bytes, and splits time-queue keys at fixed offsets.
 */
#include "chain/keys.h"

namespace korvel::chain {

Bytes joinKey(BytesView prefix, std::initializer_list<std::string_view> parts) {
  size_t n = prefix.size();
  // Counts a separator for each part, one more than is written, which merely reserves a spare
  // byte.
  for (auto p : parts) n += p.size() + 1;
  Bytes out;
  out.reserve(n);
  append(out, prefix);
  bool first = true;
  for (auto p : parts) {
    if (!first) out.push_back(0x00);
    first = false;
    append(out, asBytes(p));
  }
  return out;
}

Bytes timeQueueKey(BytesView prefix, int64_t timeUnix, std::string_view id) {
  Bytes out;
  out.reserve(prefix.size() + 9 + id.size());
  append(out, prefix);
  putBEInt64(out, timeUnix);
  out.push_back(0x00);
  append(out, asBytes(id));
  return out;
}

std::optional<TimeQueueEntry> parseTimeQueueKey(BytesView key, size_t prefixLen) {
  // The separator is looked for at its fixed place, since time bytes may be 0x00 themselves. The
  // prefix bytes are not compared.
  if (key.size() < prefixLen + 9 || key[prefixLen + 8] != 0x00) return std::nullopt;
  TimeQueueEntry e;
  e.timeUnix = static_cast<int64_t>(loadBE64(key.data() + prefixLen));
  e.id = std::string(asChars(key.subspan(prefixLen + 9)));
  return e;
}

}  // namespace korvel::chain
