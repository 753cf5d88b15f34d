#pragma once
// Bech32 (BIP-173) text and the regrouping of bits between 8-bit bytes and 5-bit groups.

#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace korvel {

struct Bech32Data {
  std::string hrp;  // human-readable part, lower case
  Bytes data;       // 5-bit values without the checksum (bytes from bech32DecodeBytes)
};

// Encodes 5-bit values under `hrp` (written in lower case). Refuses an empty HRP, HRP
// characters outside 33..126, mixed-case HRPs, values ≥ 32 and results longer than 90.
Result<std::string> bech32Encode(std::string_view hrp, BytesView data5);

// Decodes and checks the checksum. Refuses texts longer than 90 characters, characters
// outside 33..126, mixed case, a missing separator, an empty HRP, fewer than six checksum
// characters and characters outside the data alphabet.
Result<Bech32Data> bech32Decode(std::string_view text);

// Regroups `from`-bit values into `to`-bit values (each 1..8). With pad, a last partial group
// is zero-padded; without, leftover bits must be fewer than `from` and all zero.
Result<Bytes> convertBits(BytesView data, unsigned from, unsigned to, bool pad);

// Byte payloads: bech32Encode of the bytes regrouped to 5 bits, and its inverse.
Result<std::string> bech32EncodeBytes(std::string_view hrp, BytesView bytes);
Result<Bech32Data> bech32DecodeBytes(std::string_view text);

}  // namespace korvel
