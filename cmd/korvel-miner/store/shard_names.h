#pragma once
// The file-name keys of the shard store. A shard hash or an intent id comes from outside
// (upload documents, chain records, delete tasks), so only a small alphabet becomes a name:
// no key can hold a slash, a dot-dot or anything else that would leave the shard directory.

#include <string>
#include <string_view>

namespace korvel::miner {

// The shard hash trimmed, one leading "0x" removed, lower-cased; 1 to 128 characters of
// 0-9a-f, otherwise empty (no key).
std::string shardKey(std::string_view shardHash);

// The intent id trimmed; 1 to 96 characters of a-z 0-9 - _, not "." or "..", otherwise empty.
// The case is not folded.
std::string intentKey(std::string_view intentId);

}  // namespace korvel::miner
