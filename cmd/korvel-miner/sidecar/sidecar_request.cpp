/*
 * Turns the body of a sidecar upload request into a sidecarUploadRequest. The body is parsed once,
 * the plain members are read together, and then the shard text and the optional auth object are
 * handled apart. The nonce goes through uint64JSON because it may arrive as a number or as text.
 */
#include "cmd/korvel-miner/sidecar/sidecar_request.h"

#include <charconv>

#include "util/json_fields.h"
#include "util/quote.h"
#include "x/storage/types/limits.h"

namespace korvel::miner {

using nlohmann::json;

Result<uint64_t> uint64JSON(const json& value) {
  const std::string dumped = value.dump();
  // The view points into dumped, which must stay alive until the parse and the error texts are
  // done.
  std::string_view text = storage::trimSpace(dumped);
  while (text.starts_with('"')) text.remove_prefix(1);
  while (text.ends_with('"')) text.remove_suffix(1);
  uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // Leftover characters count as bad syntax: 42 and "42" both give 42, while 1.5 stops at the dot
  // and -1 fails at the sign.
  if (text.empty() || ec == std::errc::invalid_argument || end != text.data() + text.size()) {
    return fail(wrapf(errorf("parsing {}: invalid syntax", quote(text)), "nonce is not a uint64"));
  }
  // 18446744073709551616 is all digits, so it passes the syntax check and is caught here, one
  // above the largest uint64.
  if (ec == std::errc::result_out_of_range) {
    return fail(
        wrapf(errorf("parsing {}: value out of range", quote(text)), "nonce is not a uint64"));
  }
  return n;
}

Result<sidecarUploadRequest> decodeSidecarUploadRequest(std::string_view body) {
  using namespace jsonfields;
  auto doc = parse(body);
  if (!doc) return fail(doc.error());
  if (!doc->is_object()) return fail("json: the request is not an object");
  sidecarUploadRequest r;
  auto ok = firstFailure({
      readString(*doc, "intent_id", r.IntentID),
      readInt(*doc, "segment_id", r.SegmentID),
      readString(*doc, "segment_root", r.SegmentRoot),
      readInt(*doc, "shard_index", r.ShardIndex),
      readString(*doc, "shard_hash", r.ShardHash),
      readInt(*doc, "shard_size", r.ShardSize),
  });
  if (!ok) return fail(ok.error());
  // The shard's text is nearly all of the request: moved out of the document, not copied.
  if (auto it = doc->find("data_base64"); it != doc->end() && it->is_string()) {
    // A missing or non-string value takes the readString branch instead, like the other text
    // members.
    r.DataBase64 = std::move(it->get_ref<std::string&>());
  } else if (ok = readString(*doc, "data_base64", r.DataBase64); !ok) {
    return fail(ok.error());
  }
  // Without auth the envelope keeps its defaults: empty signature, zero nonce and zero expiry.
  if (const json* auth = member(*doc, "auth")) {
    if (!auth->is_object()) return fail("json: auth is not an object");
    ok = firstFailure({readString(*auth, "signature", r.Auth.Signature),
                       readInt(*auth, "expiry", r.Auth.Expiry)});
    if (!ok) return fail(ok.error());
    if (const json* nonce = member(*auth, "nonce")) {
      auto n = uint64JSON(*nonce);
      if (!n) return fail(n.error());
      r.Auth.Nonce = *n;
    }
  }
  return r;
}

}  // namespace korvel::miner
