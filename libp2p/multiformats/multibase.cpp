/*
 * Turns bytes into multibase text and back, choosing a codec by the base or by the prefix
 * character. The hex and base32 codecs serve both cases: encoding raises their output to upper
 * case, and decoding first checks that the body keeps to the case its prefix names. Base64 is
 * adapted here to an unpadded form in two alphabets.
 */
#include "libp2p/multiformats/multibase.h"

#include <algorithm>

#include "crypto/base58.h"
#include "libp2p/multiformats/base32.h"
#include "util/base64.h"
#include "util/hex.h"

namespace korvel::libp2p {

namespace {

void toUpper(std::string& s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

// Unpadded base64 in either alphabet, on top of the padded standard codec.
std::string base64Unpadded(BytesView data, bool url) {
  // Ten bytes give 16 characters ending in "==", of which 14 remain.
  std::string s = base64Encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  if (url) {
    for (char& c : s) {
      if (c == '+') c = '-';
      if (c == '/') c = '_';
    }
  }
  return s;
}

Result<Bytes> base64UnpaddedDecode(std::string_view body, bool url) {
  std::string s(body);
  for (char& c : s) {
    // Each alphabet refuses the other's two characters, and padding.
    if (c == '=' || c == (url ? '+' : '-') || c == (url ? '/' : '_')) {
      return fail("invalid base64 text");
    }
    // Runs after the check above, which would otherwise refuse the '+' and '/' written here.
    if (url && c == '-') c = '+';
    if (url && c == '_') c = '/';
  }
  // One character left over holds 6 bits, too few for a byte. A remainder of 2 or 3 is filled up
  // with two or one '=', as base64Decode is given padded text.
  if (s.size() % 4 == 1) return fail("invalid base64 length");
  while (s.size() % 4 != 0) s.push_back('=');
  return base64Decode(s);
}

}  // namespace

std::string multibaseEncode(Multibase base, BytesView data) {
  std::string body;
  switch (base) {
    case Multibase::kBase16:
      body = hexEncode(data);
      break;
    case Multibase::kBase16Upper:
      body = hexEncode(data);
      toUpper(body);
      break;
    case Multibase::kBase32:
      body = base32Encode(data);
      break;
    case Multibase::kBase32Upper:
      body = base32Encode(data);
      toUpper(body);
      break;
    case Multibase::kBase58Btc:
      body = base58Encode(data);
      break;
    case Multibase::kBase64:
      body = base64Unpadded(data, false);
      break;
    case Multibase::kBase64Url:
      body = base64Unpadded(data, true);
      break;
  }
  // The enumerator's value is the prefix itself. A base added to the enum needs its own case
  // above, or the body stays empty.
  return std::string(1, static_cast<char>(base)) + body;
}

namespace {

bool allOf(std::string_view s, bool (*pred)(unsigned char)) {
  return std::all_of(s.begin(), s.end(), [pred](unsigned char c) { return pred(c); });
}
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Wider than base32, as it settles only the case: 0, 1, 8 and 9 pass and are left to base32Decode.
bool isLowerOrDigit(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'z'); }
bool isUpperOrDigit(unsigned char c) { return isDigit(c) || (c >= 'A' && c <= 'Z'); }
bool isLowerHex(unsigned char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }
bool isUpperHex(unsigned char c) { return isDigit(c) || (c >= 'A' && c <= 'F'); }

}  // namespace

Result<Bytes> multibaseDecode(std::string_view text) {
  if (text.empty()) return fail("multibase: empty text");
  std::string_view body = text.substr(1);
  // Starts as an error to have something to assign to; each case below overwrites it or returns.
  Result<Bytes> out = fail("");
  switch (text[0]) {
    case 'f':
    case 'F':
      // Multibase base16 is one case throughout and has no "0x".
      if (!allOf(body, text[0] == 'f' ? isLowerHex : isUpperHex)) {
        return fail("multibase: invalid base16 text");
      }
      out = hexDecode(body);
      break;
    case 'b':
      if (!allOf(body, isLowerOrDigit)) return fail("multibase: invalid base32 text");
      out = base32Decode(body);
      break;
    case 'B':
      if (!allOf(body, isUpperOrDigit)) return fail("multibase: invalid base32 text");
      out = base32Decode(body);
      break;
    case 'z':
      // Base58 uses upper and lower case as different digits, so there is no case check.
      out = base58Decode(body);
      break;
    case 'm':
      out = base64UnpaddedDecode(body, false);
      break;
    case 'u':
      out = base64UnpaddedDecode(body, true);
      break;
    default:
      return failf("multibase: unsupported prefix {:?}", text[0]);
  }
  if (!out) return fail(wrap(out.error(), "multibase"));
  return out;
}

}  // namespace korvel::libp2p
