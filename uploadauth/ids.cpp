/*
 * Turns the text forms of intent ids and shard hashes into 32 bytes through one shared routine,
 * which strips blanks and prefixes, checks length and digits, and only then packs. Errors quote
 * the input as it was given, before stripping.
 */
#include "uploadauth/ids.h"

#include "util/quote.h"
#include "util/trim.h"

namespace korvel::uploadauth {

namespace {



int nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<Hash256> parse32(std::string_view input, std::string_view what, bool intentPrefix) {
  std::string_view s = trimAsciiSpace(input);
  if (intentPrefix && s.starts_with("intent_")) s.remove_prefix(7);
  if (s.starts_with("0x")) s.remove_prefix(2);
  if (s.starts_with("0X")) s.remove_prefix(2);
  if (s.size() != 64) return failf("{} {} is not 32 bytes of hex", what, quote(input));
  Hash256 out{};
  for (size_t i = 0; i < s.size(); ++i) {
    // The offset counts from the first digit after blanks and prefixes are gone: in "0xg..." the
    // bad character is at 0.
    if (nibble(s[i]) < 0) {
      Error inner = errorf("invalid hex byte {:#04x} at offset {}", static_cast<uint8_t>(s[i]), i);
      return fail(wrapf(std::move(inner), "{} {} is not hex", what, quote(input)));
    }
  }
  for (size_t i = 0; i < out.size(); ++i) {
    // Both digits are known to be valid by now; "1f" gives 1 << 4 | 15 = 31.
    out[i] = static_cast<uint8_t>(nibble(s[2 * i]) << 4 | nibble(s[2 * i + 1]));
  }
  return out;
}

}  // namespace

Result<Hash256> ParseIntentID(std::string_view id) { return parse32(id, "intent id", true); }

Result<Hash256> ParseShardHash(std::string_view hash) { return parse32(hash, "shard hash", false); }

}  // namespace korvel::uploadauth
