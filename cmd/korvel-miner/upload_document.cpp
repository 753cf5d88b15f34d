// The upload document decoder (declared in upload_intake.h).
#include <limits>

#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/upload_intake.h"

namespace korvel::miner {
namespace {

using nlohmann::json;

// Folds only A to Z, whatever the locale; other bytes must be equal as they are.
bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The member for name: an exact key wins, else the last key equal without regard to case.
const json* member(const json& obj, std::string_view name) {
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  const json* found = nullptr;
  // The object keeps its keys sorted, so the last match is the last in that order and not in the
  // document: of "USER" and "User", "User" wins.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (asciiEqualFold(it.key(), name)) found = &it.value();
  }
  return found;
}

// A missing or null member leaves out untouched and counts as success, so the caller's default
// stays.
Result<void> readString(const json& obj, std::string_view name, std::string& out) {
  const json* v = member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return failf("{}: not a string", name);
  out = v->get<std::string>();
  return {};
}

template <class Int>
Result<void> readInt(const json& obj, std::string_view name, Int& out) {
  const json* v = member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer()) {
    // The parser stores integers without a minus sign as unsigned. Comparing them as unsigned
    // keeps 18446744073709551615 from turning into -1 in a signed 64-bit field.
    if (v->is_number_unsigned()) {
      const auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
        return failf("{}: out of range", name);
      }
      out = static_cast<Int>(u);
      return {};
    }
    // From parsed text, only negative numbers get here.
    const auto s = v->get<int64_t>();
    if (s < std::numeric_limits<Int>::min() || s > std::numeric_limits<Int>::max()) {
      return failf("{}: out of range", name);
    }
    out = static_cast<Int>(s);
    return {};
  }
  // Catches strings and fractions, and also 4.0 and integers too large for 64 bits, which the
  // parser stores as floating point.
  return failf("{}: not an integer", name);
}

}  // namespace

// Checks the types and ranges of members and stops at the first bad one. Absent members are no
// error here, and data_base64 is copied as text without being decoded.
Result<UploadRequest> decodeUploadRequest(std::string_view text) {
  json j;
  try {
    j = json::parse(text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  if (!j.is_object()) return fail("upload document is not a JSON object");
  UploadRequest d;
  // The pointers lead into d, so one loop fills all the text fields; the first pair spells out the
  // type for the whole list.
  for (auto [name, field] : {std::pair<std::string_view, std::string*>{"intent_id", &d.intentId},
                             {"user", &d.user},
                             {"file_root", &d.fileRoot},
                             {"segment_root", &d.segmentRoot},
                             {"shard_id", &d.shardId},
                             {"shard_hash", &d.shardHash},
                             {"shard_cid", &d.shardCid},
                             {"policy_hash", &d.policyHash},
                             {"data_base64", &d.dataBase64}}) {
    if (auto r = readString(j, name, *field); !r) return fail(r.error());
  }
  if (auto r = readInt(j, "segment_id", d.segmentId); !r) return fail(r.error());
  if (auto r = readInt(j, "shard_index", d.shardIndex); !r) return fail(r.error());
  if (auto r = readInt(j, "shard_size", d.shardSize); !r) return fail(r.error());
  // An absent or null auth leaves d.auth empty, which keeps a request without authorization
  // distinct from one whose envelope is malformed.
  if (const json* a = member(j, "auth"); a != nullptr && !a->is_null()) {
    if (!a->is_object()) return fail("auth: not an object");
    auto env = uploadauth::envelopeFromJson(*a);
    if (!env) return fail(wrap(env.error(), "auth"));
    d.auth = std::move(*env);
  }
  return d;
}

}  // namespace korvel::miner
