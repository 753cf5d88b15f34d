/*
 * Reads JSON values into typed fields and turns failures into errors with context. Each reader
 * leaves its output alone on null and otherwise accepts only a matching kind, throwing through
 * jsonWrongType with the field, the kind found and the type wanted; jsonStateError converts
 * exception text into an Error.
 */
#include "x/storage/keeper/supervision/state_json.h"

#include <limits>

#include <fmt/format.h>

namespace korvel::storage {

using nlohmann::json;

namespace {

const char* kindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    // Covers null and the library's binary and discarded kinds.
    default:
      return "value";
  }
}

}  // namespace

// Does not return, so the readers can go on to convert without an else branch.
[[noreturn]] void jsonWrongType(std::string_view field, const json& v, std::string_view want) {
  throw JsonWrongType(fmt::format("{}: cannot read {} as {}", field, kindOf(v), want));
}

// Null leaves the zero value in place, as for a missing key.
void readJsonField(const json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return;
  if (!v.is_string()) jsonWrongType(field, v, "string");
  out = v.get<std::string>();
}

void readJsonField(const json& v, std::string_view field, bool& out) {
  if (v.is_null()) return;
  if (!v.is_boolean()) jsonWrongType(field, v, "bool");
  out = v.get<bool>();
}

void readJsonField(const json& v, std::string_view field, int64_t& out) {
  if (v.is_null()) return;
  // The parser stores non-negative integers as unsigned, so this comes first; without the range
  // check 2^63 would turn negative in the cast.
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      jsonWrongType(field, v, "int64");
    }
    out = static_cast<int64_t>(u);
    return;
  }
  // Fractional number types are refused, even 1.0.
  if (!v.is_number_integer()) jsonWrongType(field, v, "int64");
  out = v.get<int64_t>();
}

void readJsonField(const json& v, std::string_view field, uint64_t& out) {
  if (v.is_null()) return;
  if (v.is_number_unsigned()) {
    out = v.get<uint64_t>();
    return;
  }
  // A signed value of 0 or more can come from JSON built in code; negative numbers fall through to
  // the error.
  if (v.is_number_integer() && v.get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(v.get<int64_t>());
    return;
  }
  jsonWrongType(field, v, "uint64");
}

Error jsonStateError(std::string_view what, std::string_view context) {
  // The JSON library starts its messages with a bracketed exception name and id, which is cut so
  // the text begins at, say, "parse error". Without a closing bracket and space the text stays
  // whole.
  if (what.starts_with('[')) {
    if (const size_t close = what.find("] "); close != std::string_view::npos) {
      what.remove_prefix(close + 2);
    }
  }
  return wrap(Error(std::string(what)), context);
}

}  // namespace korvel::storage
