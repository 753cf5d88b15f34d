/*
 * Reads optional fields of a JSON object into the caller's variables. The readers look a field up
 * through member, which treats null like an absent field; out then keeps its value, so a default
 * set beforehand stands. A value of the wrong type gives an error that names the field.
 */
#include "util/json_fields.h"

namespace korvel::jsonfields {

using nlohmann::json;

// The pointer leads into obj and holds only while obj lives unchanged. find on something other
// than an object finds nothing, so such a value reads as having no fields.
const json* member(const json& obj, const char* name) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Result<void> readString(const json& obj, const char* name, std::string& out) {
  const json* v = member(obj, name);
  if (v == nullptr) return {};
  if (!v->is_string()) return failf("json: {} is not a string", name);
  out = v->get<std::string>();
  return {};
}

Result<void> readBool(const json& obj, const char* name, bool& out) {
  const json* v = member(obj, name);
  if (v == nullptr) return {};
  if (!v->is_boolean()) return failf("json: {} is not a boolean", name);
  out = v->get<bool>();
  return {};
}

Result<void> readStrings(const json& obj, const char* name, std::vector<std::string>& out) {
  const json* v = member(obj, name);
  if (v == nullptr) return {};
  if (!v->is_array()) return failf("json: {} is not a list", name);
  for (const auto& e : *v) {
    if (!e.is_string()) return failf("json: {} holds a value that is not a string", name);
    // Appends to what out already holds; strings read before a bad element stay in it.
    out.push_back(e.get<std::string>());
  }
  return {};
}

// The reads have all run by the time this is called, so fields after a failed one are still filled
// in. List order decides which error is returned.
Result<void> firstFailure(std::initializer_list<Result<void>> reads) {
  for (const auto& r : reads) {
    if (!r) return r;
  }
  return {};
}

Result<json> parse(std::string_view text) {
  try {
    return json::parse(text);
  } catch (const json::exception& e) {
    return failf("invalid JSON: {}", e.what());
  }
}

}  // namespace korvel::jsonfields
