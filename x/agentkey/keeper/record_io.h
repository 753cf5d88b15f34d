#pragma once
// How the keeper reads and writes its protobuf records: an absent or undecodable entry reads as
// nothing, and a record that would not decode again is refused before it is written.

#include <memory>
#include <optional>

#include <google/protobuf/message.h>

#include "chain/codec.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::agentkey {

template <class Record>
std::optional<Record> decodedRecord(const std::optional<Bytes>& raw) {
  if (!raw) return std::nullopt;
  Record r;
  if (!chain::unmarshal(*raw, r)) return std::nullopt;
  return r;
}

// Texts that are not valid UTF-8 would be stored but never read back.
Result<Bytes> encodedRecord(const google::protobuf::Message& record);

}  // namespace korvel::agentkey
