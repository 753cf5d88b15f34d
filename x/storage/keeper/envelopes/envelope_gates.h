#pragma once
// What a new key envelope must pass before it is stored: the intent's state and owner, the
// wrapped key and its hash, the ECDH pair, the key-derivation cost, the expiry and, for
// recipients that hold one envelope at a time, no live duplicate.

#include <string_view>

#include "chain/context.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/legacy_requests.h"

namespace korvel::storage {

inline constexpr int32_t kMinPbkdf2Iterations = 310000;
inline constexpr int32_t kMinArgon2MemoryKib = 65536;

// The first failing gate's error; recipient is the envelope's recipient as it will be stored.
Result<void> checkEnvelopeGates(const Keeper& keeper, const chain::Context& ctx,
                                std::string_view recipient,
                                const CreateKeyEnvelopeRequest& request);
// Share and passcode envelopes need a salted kdf of at least the minimum cost; an address
// envelope without an ephemeral key is held to the same cost when its kdf is salted.
Result<void> checkShareKDF(const CreateKeyEnvelopeRequest& request);

}  // namespace korvel::storage
