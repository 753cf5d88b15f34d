#pragma once
// EIP-191 personal messages (version 0x45, "personal_sign").

#include "crypto/hash.h"
#include "util/bytes.h"

namespace korvel {

// keccak256("\x19Ethereum Signed Message:\n" ‖ decimal length of message ‖ message).
Hash256 personalMessageHash(BytesView message);

}  // namespace korvel
