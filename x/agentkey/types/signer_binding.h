#pragma once
// Which field of a message names its signer, and the test that this signer is the agent key's
// master.

#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "util/error.h"

namespace korvel::agentkey {

// The signer text of the 21 bound message types; nothing for any other type.
std::optional<std::string> MessageSigner(const google::protobuf::Message& msg);

// Unbound type, or a signer that is not the master: 1205.
Result<void> RequireMasterSigner(const google::protobuf::Message& msg, std::string_view master);

// Equal non-empty texts, or two bech32 account texts of the same bytes. A "0x" address never
// equals a bech32 one.
bool SameAccount(std::string_view a, std::string_view b);

}  // namespace korvel::agentkey
