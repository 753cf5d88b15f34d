#pragma once
// Checks shard bytes received from anywhere against the hash and CID they were asked for.

#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace korvel::p2pnet {

// hash (when set): the shard's Merkle root, hex in any case, an optional "0x" in front.
// cid (when set): a CID whose digest must be the sha2-256 of the bytes; its multihash code is
// not judged here. Neither set: any bytes pass.
Result<void> VerifyShard(std::string_view hash, std::string_view cid, BytesView shard);

}  // namespace korvel::p2pnet
