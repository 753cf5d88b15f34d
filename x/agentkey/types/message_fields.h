#pragma once
// Reads one text field of a message by its schema name; the rules that name fields of other
// modules' messages (signer, intent, session) read them this way.

#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace korvel::agentkey {

// The value of the singular string field of that name, or nothing when the type has none.
std::optional<std::string> textField(const google::protobuf::Message& msg, std::string_view name);

}  // namespace korvel::agentkey
