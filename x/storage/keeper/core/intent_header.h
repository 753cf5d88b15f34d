#pragma once
// The intent header: the six fields of an Intent that most readers need, read straight from the
// stored protobuf bytes without decoding the whole record.

#include <optional>

#include "korvel/storage/v1/storage.pb.h"
#include "util/bytes.h"

namespace korvel::storage {

// An Intent with only intent_id (1), user (2), uploaded_size (18), status (20),
// storage_status (21) and expires_at_unix (22) set; every other field is skipped as the wire
// format defines and a later occurrence of a field wins. Nothing for malformed wire data.
std::optional<v1::Intent> decodeIntentHeader(BytesView stored);

}  // namespace korvel::storage
