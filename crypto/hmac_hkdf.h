#pragma once
// HMAC-SHA256 and HKDF-SHA256 (RFC 5869).

#include <cstddef>

#include "crypto/hash.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel {

Hash256 hmacSha256(BytesView key, BytesView data);

// The pseudo-random key from input keying material; an empty salt means 32 zero bytes.
Hash256 hkdfSha256Extract(BytesView salt, BytesView ikm);
// `length` bytes of output keying material; refuses more than 255 × 32 bytes.
Result<Bytes> hkdfSha256Expand(BytesView prk, BytesView info, size_t length);
// Extract then expand.
Result<Bytes> hkdfSha256(BytesView salt, BytesView ikm, BytesView info, size_t length);

}  // namespace korvel
