/*
 * Reads a string field through protobuf reflection, so callers need no generated type.
 */
#include "x/agentkey/types/message_fields.h"

#include <google/protobuf/descriptor.h>

namespace korvel::agentkey {

std::optional<std::string> textField(const google::protobuf::Message& msg, std::string_view name) {
  const auto* field = msg.GetDescriptor()->FindFieldByName(std::string(name));
  // Reflection's GetString requires a singular string field and aborts on others, hence the checks
  // first.
  if (field == nullptr || field->is_repeated() ||
      field->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
    return std::nullopt;
  }
  return msg.GetReflection()->GetString(msg, field);
}

}  // namespace korvel::agentkey
