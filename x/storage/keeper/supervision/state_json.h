#pragma once
// Reading the stored JSON state documents of the resumable generators: a missing key or null
// leaves a field's zero value, a value of another type is an error that names the field, and
// decoder errors read "<document>: <error>" without the JSON library's own tag.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/error.h"

namespace korvel::storage {

// A value that does not fit its field.
struct JsonWrongType : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws JsonWrongType "<field>: cannot read <kind> as <want>".
[[noreturn]] void jsonWrongType(std::string_view field, const nlohmann::json& v,
                                std::string_view want);

void readJsonField(const nlohmann::json& v, std::string_view field, std::string& out);
void readJsonField(const nlohmann::json& v, std::string_view field, bool& out);
void readJsonField(const nlohmann::json& v, std::string_view field, int64_t& out);
void readJsonField(const nlohmann::json& v, std::string_view field, uint64_t& out);

// Calls fn(key, value) for each member of an object; null is an empty object.
template <class Fn>
void jsonMembers(const nlohmann::json& v, std::string_view field, Fn&& fn) {
  if (v.is_null()) return;
  if (!v.is_object()) jsonWrongType(field, v, "object");
  for (const auto& [key, value] : v.items()) fn(key, value);
}

// The decoder's message without the "[json.exception.<kind>.<id>] " tag, wrapped in context.
Error jsonStateError(std::string_view what, std::string_view context);

// Parses text and hands the document to build; any parse or type error is returned wrapped in
// context.
template <class T, class Build>
Result<T> decodeJsonState(std::string_view text, std::string_view context, Build&& build) {
  try {
    return build(nlohmann::json::parse(text));
  } catch (const nlohmann::json::exception& e) {
    return fail(jsonStateError(e.what(), context));
  } catch (const JsonWrongType& e) {
    return fail(jsonStateError(e.what(), context));
  }
}

}  // namespace korvel::storage
