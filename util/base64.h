#pragma once
// Standard base64 (RFC 4648 alphabet, "=" padding). Decoding failures read
// "illegal base64 data at input byte N", N being the offset in the given text.

#include <span>
#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace korvel {

std::string base64Encode(BytesView data);

// Strict: padding required, nothing but the alphabet and the padding (no white space or
// line breaks), and the unused bits of the last character must be zero, so every byte
// string has exactly one accepted text.
Result<Bytes> base64Decode(std::string_view text);

// base64Decode into the text's own memory, for texts of megabytes that need no second buffer:
// the bytes are the front of text (whose rest is then garbage). A refusal leaves text garbled.
Result<std::span<uint8_t>> base64DecodeInPlace(std::span<char> text);

// The common standard decoder: padding required, carriage returns and line feeds anywhere
// are skipped, and unused bits of the last character are ignored.
Result<Bytes> base64DecodeSkippingLineBreaks(std::string_view text);

}  // namespace korvel
