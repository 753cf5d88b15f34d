#pragma once
// Binary codec of the storage records with their Amount fields: every amount is written ("0"
// when absent in memory), every decoded amount is checked (at most 256 bits, decimal), and
// nested records that are never absent are written even when empty. Plain protobuf binary
// otherwise, deterministic.

#include <span>
#include <string_view>

#include <google/protobuf/message.h>

#include "util/bytes.h"
#include "util/error.h"

namespace korvel::storage {

// The amount field numbers of a storage record, empty for a message that has none (or is not
// a storage record).
std::span<const int> amountFieldNumbers(const google::protobuf::Descriptor& message);

// The nested-record field numbers of a storage record that are always written.
std::span<const int> alwaysPresentFieldNumbers(const google::protobuf::Descriptor& message);

// Encodes with every amount written and every never-absent nested record present.
Bytes encodeRecord(const google::protobuf::Message& record);

// Decodes into record (cleared first). Errors: malformed protobuf, and the amount decoder's
// texts for any amount field, nested records included. A Miner without its drain gets one with
// zero amounts.
Result<void> decodeRecord(BytesView data, google::protobuf::Message& record);

// Checks every amount field of an in-memory record (nested records included).
Result<void> checkAmounts(const google::protobuf::Message& record);

}  // namespace korvel::storage
