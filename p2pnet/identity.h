#pragma once
// The host's identity key file: one marshalled libp2p PrivateKey, no header, mode 0600.

#include <string>

#include "libp2p/crypto/keys.h"
#include "util/error.h"

namespace korvel::p2pnet {

// Empty path: a fresh Ed25519 key, not stored. A file that exists is decoded, and never
// replaced: a read error other than "does not exist" is returned as
// "read identity key %s: %w" rather than losing the identity to a new key. A missing file
// gets a fresh Ed25519 key, written durably (directories 0700, file 0600).
Result<libp2p::PrivateKey> loadOrCreateKey(const std::string& path);

}  // namespace korvel::p2pnet
