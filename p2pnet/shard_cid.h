#pragma once
// Shard CIDs (CIDv1, raw codec, sha2-256 of the whole shard) and the hex key they map to.

#include <string>
#include <string_view>

#include "util/error.h"

namespace korvel::p2pnet {

// The lower-case hex digest of a sha2-256 CID.
Result<std::string> HashFromCID(std::string_view cid);

}  // namespace korvel::p2pnet
