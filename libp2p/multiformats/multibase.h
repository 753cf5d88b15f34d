#pragma once
// Multibase text: one prefix character naming the base, then the encoded bytes.

#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace korvel::libp2p {

enum class Multibase : char {
  kBase16 = 'f',  // lower-case hex
  kBase16Upper = 'F',
  kBase32 = 'b',  // RFC 4648 lower case, no padding
  kBase32Upper = 'B',
  kBase58Btc = 'z',
  kBase64 = 'm',     // RFC 4648 standard alphabet, no padding
  kBase64Url = 'u',  // RFC 4648 URL-safe alphabet, no padding
};

std::string multibaseEncode(Multibase base, BytesView data);
// Decodes any of the bases above; an unknown prefix is an error naming it.
Result<Bytes> multibaseDecode(std::string_view text);

}  // namespace korvel::libp2p
