#pragma once
// Reading members of a decoded JSON object into typed fields, as a strict decoder of
// outside input would: an absent or null member leaves the field as it is, a member of the
// wrong type or out of the field's range is an error naming the member.

#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace korvel::jsonfields {

// The member, or null when absent or null.
const nlohmann::json* member(const nlohmann::json& obj, const char* name);

Result<void> readString(const nlohmann::json& obj, const char* name, std::string& out);
Result<void> readBool(const nlohmann::json& obj, const char* name, bool& out);
Result<void> readStrings(const nlohmann::json& obj, const char* name,
                         std::vector<std::string>& out);

// An integral JSON number that fits Int.
template <class Int>
Result<void> readInt(const nlohmann::json& obj, const char* name, Int& out) {
  const nlohmann::json* v = member(obj, name);
  if (v == nullptr) return {};
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
      return failf("json: {} is out of range", name);
    }
    out = static_cast<Int>(u);
    return {};
  }
  if (v->is_number_integer()) {
    const auto i = v->get<int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      return failf("json: {} is negative", name);
    } else {
      if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) {
        return failf("json: {} is out of range", name);
      }
      out = static_cast<Int>(i);
      return {};
    }
  }
  return failf("json: {} is not an integer", name);
}

// The first failure of a list of reads, or nothing.
Result<void> firstFailure(std::initializer_list<Result<void>> reads);

// Parses text; a failure is "invalid JSON: " and the parser's message.
Result<nlohmann::json> parse(std::string_view text);

}  // namespace korvel::jsonfields
