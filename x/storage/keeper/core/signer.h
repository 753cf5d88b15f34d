#pragma once
// A storage message's signer text as account bytes. The transaction signature authenticates
// it; a malformed one is refused with 1101 "invalid signer: <parse error>".

#include <string_view>

#include "util/bytes.h"
#include "util/error.h"

namespace korvel::storage {

Result<Bytes> parseSigner(std::string_view signer);

}  // namespace korvel::storage
