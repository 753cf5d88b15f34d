#pragma once
// RFC 4648 base32 without padding, as multibase 'b' (lower case) and 'B' (upper case) use it.

#include <string>
#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace korvel::libp2p {

// Lower case.
std::string base32Encode(BytesView data);
// One case throughout (either); no padding. Refuses other characters, lengths that no input
// can give, and non-zero bits after the last whole byte.
Result<Bytes> base32Decode(std::string_view text);

}  // namespace korvel::libp2p
