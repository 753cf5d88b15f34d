#pragma once
// Which messages an agent key's permissions let it send: the three tiers with their message
// types, the grantable types of a permission list, and the test of one message.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>

#include "util/error.h"

namespace korvel::agentkey {

struct PermissionTier {
  std::string_view name;
  std::vector<std::string> typeUrls;
};

// write_data, manage_data, transfer_funds, each with its message type URLs in order; these 15
// types are the only ones an agent key can ever be granted.
std::span<const PermissionTier> PermissionTiers();

// The tier that allows the message's type, if any.
std::optional<std::string> MessagePermission(const google::protobuf::Message& msg);
std::optional<std::string> MessagePermissionOf(std::string_view typeUrl);

// The type URLs of every tier some valid permission names (limited or not), in tier order,
// each once.
std::vector<std::string> GrantableMessageTypes(std::span<const std::string> permissions);

// The message's intent_id for the seven intent-scoped types, else empty.
std::string intentScope(const google::protobuf::Message& msg);

// A matching unlimited permission, or one limited to exactly the message's intent, allows it;
// otherwise 1205.
Result<void> AuthorizeMessage(std::span<const std::string> permissions,
                              const google::protobuf::Message& msg);

}  // namespace korvel::agentkey
