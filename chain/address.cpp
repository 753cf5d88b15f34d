/*
 * Converts addresses between raw bytes and bech32 text, and derives module addresses by hashing.
 * The account and validator functions share one decoder and one encoder and differ only in the
 * prefix they pass. Bad text comes back as an error, while bytes that cannot be encoded or given a
 * length byte throw.
 */
#include "chain/address.h"

#include <stdexcept>

#include <fmt/format.h>

#include "chain/errors.h"
#include "crypto/bech32.h"
#include "crypto/sha256.h"

namespace korvel::chain {

namespace {

Result<Bytes> fromBech32(std::string_view text, std::string_view prefix) {
  if (text.empty()) return fail(wrap(kErrInvalidAddress, "empty address string is not allowed"));
  auto decoded = bech32DecodeBytes(text);
  if (!decoded)
    return fail(wrapf(kErrInvalidAddress, "decoding bech32 failed: {}", decoded.error().text()));
  // The match is exact, so validator text starting with korvelvaloper is refused as an account
  // address although it begins with korvel.
  if (decoded->hrp != prefix) {
    return fail(wrapf(kErrInvalidAddress, "invalid bech32 prefix; expected {}, got {}", prefix,
                      decoded->hrp));
  }
  // The same range as addressLengthPrefix, so a decoded address can be put in a store key without
  // throwing.
  if (decoded->data.empty() || decoded->data.size() > 255) {
    return fail(
        wrapf(kErrInvalidAddress, "address of {} bytes; want 1 to 255", decoded->data.size()));
  }
  return std::move(decoded->data);
}

std::string toBech32(BytesView address, std::string_view prefix) {
  auto text = bech32EncodeBytes(prefix, address);
  // Only an address too long for bech32 fails; such bytes never come from a valid account.
  if (!text) throw std::invalid_argument("bech32 of address: " + text.error().text());
  return std::move(*text);
}

}  // namespace

Result<Bytes> accAddressFromBech32(std::string_view text) {
  return fromBech32(text, kAccountPrefix);
}

std::string accAddressToBech32(BytesView address) { return toBech32(address, kAccountPrefix); }

Result<Bytes> canonicalAccAddressFromBech32(std::string_view text) {
  auto address = accAddressFromBech32(text);
  if (!address) return address;
  // Encoding the decoded bytes again gives the one lower-case spelling, so a plain text comparison
  // finds any other.
  if (std::string canonical = accAddressToBech32(*address); canonical != text) {
    return fail(wrapf(kErrInvalidAddress, "not the canonical lower-case form {}", canonical));
  }
  return address;
}

Result<Bytes> valAddressFromBech32(std::string_view text) {
  return fromBech32(text, kValidatorPrefix);
}

std::string valAddressToBech32(BytesView address) { return toBech32(address, kValidatorPrefix); }

uint8_t addressLengthPrefix(BytesView address) {
  // Without this check the cast below would wrap: 256 bytes would give a length byte of 0.
  if (address.empty() || address.size() > 255) {
    throw std::invalid_argument(fmt::format("address of {} bytes", address.size()));
  }
  return static_cast<uint8_t>(address.size());
}

Bytes moduleAddress(std::string_view moduleName) {
  auto h = sha256(asBytes(moduleName));
  // Keeps 20 of the 32 digest bytes.
  return Bytes(h.begin(), h.begin() + 20);
}

}  // namespace korvel::chain
