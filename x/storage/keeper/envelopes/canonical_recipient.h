#pragma once
// One text per account for recipients: hex and bech32 forms of an address become the same
// bech32 text; anything else is folded to lower case.

#include <string>
#include <string_view>

namespace korvel::storage {

std::string canonicalRecipient(std::string_view recipient);

}  // namespace korvel::storage
