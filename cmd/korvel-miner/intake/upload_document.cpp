// The upload document decoder (declared in upload_intake.h).
#include <string.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/intake/upload_intake.h"

namespace korvel::miner {
namespace {

using nlohmann::json;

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
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (asciiEqualFold(it.key(), name)) found = &it.value();
  }
  return found;
}

// The uploaders' decoders refuse documents nested deeper than this.
constexpr int kMaxDepth = 10000;
struct TooDeep {};

bool knownMember(std::string_view key) {
  static constexpr std::string_view kMembers[] = {
      "intent_id",   "user",        "file_root",  "segment_id", "segment_root",
      "shard_index", "shard_id",    "shard_hash", "shard_cid",  "shard_size",
      "policy_hash", "data_base64", "auth"};
  for (std::string_view m : kMembers) {
    if (asciiEqualFold(key, m)) return true;
  }
  return false;
}

// Keeps only what the decoder reads: the known members, and inside "auth" the envelope's own;
// everything else is parsed and dropped, so a 64 MiB body of unknown members or deep nesting
// costs no more memory than the body. A member of the wrong type keeps its type (an array
// stays an array, emptied), so it is refused as before.
class KeepFilter {
 public:
  bool operator()(int depth, json::parse_event_t event, json& parsed) {
    using E = json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start:
        // depth counts the containers around this one.
        if (depth >= kMaxDepth) throw TooDeep{};
        if (depth == 0) {
          topIsObject_ = event == E::object_start;
          return true;
        }
        if (depth == 1) {
          inAuth_ = topIsObject_ && event == E::object_start && asciiEqualFold(topKey_, "auth");
          return topIsObject_;
        }
        return depth == 2 && inAuth_;
      case E::key:
        if (depth == 1) {
          topKey_ = parsed.get_ref<const std::string&>();
          return knownMember(topKey_);
        }
        if (depth == 2 && inAuth_) {
          const auto& k = parsed.get_ref<const std::string&>();
          return k == "signature" || k == "nonce" || k == "expiry";
        }
        return false;
      case E::value:
        if (depth == 0) return true;
        if (depth == 1) return topIsObject_;
        return depth == 2 && inAuth_;
      case E::object_end:
      case E::array_end:
        return true;
    }
    return true;
  }

 private:
  bool topIsObject_ = false;
  bool inAuth_ = false;
  std::string topKey_;
};

json::parser_callback_t keepFilter() {
  auto f = std::make_shared<KeepFilter>();
  return [f](int depth, json::parse_event_t event, json& parsed) {
    return (*f)(depth, event, parsed);
  };
}

Result<void> readString(json& obj, std::string_view name, std::string& out) {
  json* v = const_cast<json*>(member(obj, name));
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return failf("{}: not a string", name);
  // Moved: the document is decoded once, and its shard text is megabytes long.
  out = std::move(v->get_ref<std::string&>());
  return {};
}

// The JSON lexer takes about 20 ns a byte through a long string, which made decoding a
// shard's base64 text cost more than hashing and storing the shard. So long string values
// that need no lexing (printable ASCII, and the document has no escapes at all) are cut out,
// the rest is parsed, and the values are put back where their stand-ins landed. The cut
// replaces one whole string token by another, so the parse accepts or refuses exactly as it
// would the whole text; any doubt takes the plain road.
constexpr size_t kSpliceMin = 4096;
constexpr std::string_view kStandIn = "korvel-spliced-value-";

bool plainAscii(std::string_view s) {
  unsigned char bad = 0;
  for (const char c : s) {
    const auto u = static_cast<unsigned char>(c);
    bad |= static_cast<unsigned char>((u < 0x20) | (u > 0x7e));
  }
  return bad == 0;
}

// The index of the cut value a stand-in names; none when the text is not one of ours.
std::optional<size_t> standInIndex(std::string_view s, const std::vector<std::string_view>& cut) {
  if (!s.starts_with(kStandIn)) return std::nullopt;
  size_t i = 0;
  const std::string_view digits = s.substr(kStandIn.size());
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), i);
  if (ec != std::errc() || p != digits.data() + digits.size() || i >= cut.size() ||
      cut[i].data() == nullptr) {
    return std::nullopt;
  }
  return i;
}

// Puts the cut values back in place of their stand-ins, wherever they are; false when a
// stand-in is not one of ours. A work list rather than recursion: nesting depth is the
// sender's choice.
bool restore(json& root, std::vector<std::string_view>& cut) {
  std::vector<json*> todo{&root};
  while (!todo.empty()) {
    json& j = *todo.back();
    todo.pop_back();
    if (j.is_object() || j.is_array()) {
      for (auto& v : j) todo.push_back(&v);
      continue;
    }
    if (!j.is_string()) continue;
    std::string& s = j.get_ref<std::string&>();
    if (!s.starts_with(kStandIn)) continue;
    const auto i = standInIndex(s, cut);
    if (!i) return false;
    s.assign(cut[*i]);
    cut[*i] = {};  // each stand-in is used once
  }
  return true;
}

// left (when given): the "data_base64" value stays where it lies in text; left views it there
// and the member reads as absent.
std::optional<json> parseSpliced(std::string_view text, std::string_view* left) {
  if (text.size() < kSpliceMin || text.find('\\') != std::string_view::npos ||
      ::memmem(text.data(), text.size(), kStandIn.data(), kStandIn.size()) != nullptr) {
    return std::nullopt;
  }
  std::string small;
  std::vector<std::string_view> cut;
  size_t copied = 0;
  // Without escapes every quote opens or closes a string.
  for (size_t open = text.find('"'); open != std::string_view::npos;) {
    const size_t close = text.find('"', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view value = text.substr(open + 1, close - open - 1);
    const size_t next = text.find_first_not_of(" \t\n\r", close + 1);
    const bool isKey = next != std::string_view::npos && text[next] == ':';
    if (!isKey && value.size() >= kSpliceMin && plainAscii(value)) {
      small.append(text.substr(copied, open + 1 - copied));
      small.append(kStandIn);
      small.append(std::to_string(cut.size()));
      cut.push_back(value);
      copied = close;
    }
    open = text.find('"', close + 1);
  }
  if (cut.empty()) return std::nullopt;
  small.append(text.substr(copied));
  json j = json::parse(small, keepFilter(), /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  std::string_view data;
  json* v = nullptr;
  if (left != nullptr && j.is_object()) v = const_cast<json*>(member(j, "data_base64"));
  if (v != nullptr && v->is_string()) {
    if (const auto i = standInIndex(v->get_ref<const std::string&>(), cut)) {
      data = cut[*i];
      cut[*i] = {};
      *v = nullptr;
    }
  }
  if (!restore(j, cut)) return std::nullopt;
  if (left != nullptr) *left = data;
  return j;
}

template <class Int>
Result<void> readInt(const json& obj, std::string_view name, Int& out) {
  const json* v = member(obj, name);
  if (v == nullptr || v->is_null()) return {};
  if (v->is_number_integer()) {
    if (v->is_number_unsigned()) {
      const auto u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) {
        return failf("{}: out of range", name);
      }
      out = static_cast<Int>(u);
      return {};
    }
    const auto s = v->get<int64_t>();
    if (s < std::numeric_limits<Int>::min() || s > std::numeric_limits<Int>::max()) {
      return failf("{}: out of range", name);
    }
    out = static_cast<Int>(s);
    return {};
  }
  return failf("{}: not an integer", name);
}

}  // namespace

namespace {

Result<UploadRequest> decodeDocument(std::string_view text, std::string_view* left) {
  json j;
  try {
    if (auto spliced = parseSpliced(text, left)) {
      j = std::move(*spliced);
    } else {
      j = json::parse(text, keepFilter());
    }
  } catch (const json::exception& e) {
    return fail(e.what());
  } catch (const TooDeep&) {
    return failf("upload document is nested deeper than {} levels", kMaxDepth);
  }
  if (!j.is_object()) return fail("upload document is not a JSON object");
  UploadRequest d;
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
  if (const json* a = member(j, "auth"); a != nullptr && !a->is_null()) {
    if (!a->is_object()) return fail("auth: not an object");
    auto env = uploadauth::envelopeFromJson(*a);
    if (!env) return fail(wrap(env.error(), "auth"));
    d.auth = std::move(*env);
  }
  return d;
}

}  // namespace

Result<UploadRequest> decodeUploadRequest(std::string_view text) {
  return decodeDocument(text, nullptr);
}

Result<UploadDocumentInPlace> decodeUploadRequestInPlace(std::span<char> body) {
  std::string_view left;
  auto doc = decodeDocument(std::string_view(body.data(), body.size()), &left);
  if (!doc) return fail(doc.error());
  if (left.data() == nullptr) {
    // A short text, or one the plain parser read: the document holds it, and the body has
    // served. The text is never longer than its escaped form in the body.
    const std::string text = std::move(doc->dataBase64);
    doc->dataBase64.clear();
    std::copy(text.begin(), text.end(), body.begin());
    return UploadDocumentInPlace{std::move(*doc), body.first(text.size())};
  }
  const auto at = static_cast<size_t>(left.data() - body.data());
  return UploadDocumentInPlace{std::move(*doc), body.subspan(at, left.size())};
}

}  // namespace korvel::miner
