#pragma once
// Intent ids and shard hashes as the 32-byte values the Upload typed data signs.

#include <string_view>

#include "crypto/hash.h"
#include "util/error.h"

namespace korvel::uploadauth {

// "intent_" + 64 hex, "0x" + 64 hex, or 64 bare hex digits (any case), blanks trimmed.
// Errors: "intent id %q is not 32 bytes of hex", "intent id %q is not hex: %w".
Result<Hash256> ParseIntentID(std::string_view id);

// As ParseIntentID without the "intent_" form. Errors: "shard hash %q is not 32 bytes of hex",
// "shard hash %q is not hex: %w".
Result<Hash256> ParseShardHash(std::string_view hash);

}  // namespace korvel::uploadauth
