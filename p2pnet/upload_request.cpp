/*
 * Converts the upload header to JSON and back. Decoding parses the whole text to check it, but
 * takes meta from the original text, so its spacing and member order survive. Size and offset are
 * checked for type and int64 range only; the caller judges their values.
 */
#include "p2pnet/upload_request.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "p2pnet/raw_json.h"
#include "util/json_writer.h"

namespace korvel::p2pnet {

namespace {

// Leaves out untouched when the member is missing or null, so the caller's default stands.
Result<void> intMember(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (it->is_number_unsigned()) {
    // Checked before the cast: 9223372036854775808 is one above the int64 maximum and would turn
    // negative.
    if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return failf("upload header: {} out of range", key);
    }
    out = static_cast<int64_t>(it->get<uint64_t>());
    return {};
  }
  if (!it->is_number_integer()) return failf("upload header: {} is not an integer", key);
  // Negative numbers end up here, since the parser stores the others as unsigned.
  out = it->get<int64_t>();
  return {};
}

}  // namespace

Result<std::string> encodeUploadRequest(const UploadRequest& req) {
  auto meta = compactJson(req.Meta);
  if (!meta) return fail(meta.error());
  JsonWriter w;
  w.beginObject().key("meta").raw(*meta).key("size").int64(req.Size);
  if (req.Offset != 0) w.key("offset").int64(req.Offset);
  if (req.Final) w.key("final").boolean(true);
  w.endObject();
  return w.take();
}

Result<UploadRequest> decodeUploadRequest(BytesView json) {
  const std::string_view text = asChars(json);
  // With false as the third argument the parser reports bad input as a discarded value instead of
  // throwing.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return fail("upload header: invalid JSON");
  UploadRequest req;
  if (doc.is_null()) return req;
  if (!doc.is_object()) return fail("upload header: not a JSON object");
  if (auto meta = rawMember(text, "meta")) req.Meta = std::string(*meta);
  if (auto ok = intMember(doc, "size", req.Size); !ok) return fail(ok.error());
  if (auto ok = intMember(doc, "offset", req.Offset); !ok) return fail(ok.error());
  if (auto it = doc.find("final"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail("upload header: final is not a boolean");
    req.Final = it->get<bool>();
  }
  return req;
}

}  // namespace korvel::p2pnet
