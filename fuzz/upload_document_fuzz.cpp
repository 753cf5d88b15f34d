// The upload document arrives whole from any client: any bytes must give a document or a
// refusal, never a crash, and what is accepted must read back the same after a round trip.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/intake/upload_intake.h"
#include "util/base64.h"

using namespace korvel;
using namespace korvel::miner;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

nlohmann::json encode(const UploadRequest& d) {
  nlohmann::json j = {{"intent_id", d.intentId},       {"user", d.user},
                      {"file_root", d.fileRoot},       {"segment_id", d.segmentId},
                      {"segment_root", d.segmentRoot}, {"shard_index", d.shardIndex},
                      {"shard_id", d.shardId},         {"shard_hash", d.shardHash},
                      {"shard_cid", d.shardCid},       {"shard_size", d.shardSize},
                      {"policy_hash", d.policyHash},   {"data_base64", d.dataBase64}};
  if (d.auth) {
    j["auth"] = {
        {"signature", d.auth->Signature}, {"nonce", d.auth->Nonce}, {"expiry", d.auth->Expiry}};
  }
  return j;
}

bool same(const UploadRequest& a, const UploadRequest& b) {
  const bool authSame =
      a.auth.has_value() == b.auth.has_value() &&
      (!a.auth || (a.auth->Signature == b.auth->Signature && a.auth->Nonce == b.auth->Nonce &&
                   a.auth->Expiry == b.auth->Expiry));
  return authSame && a.intentId == b.intentId && a.user == b.user && a.fileRoot == b.fileRoot &&
         a.segmentId == b.segmentId && a.segmentRoot == b.segmentRoot &&
         a.shardIndex == b.shardIndex && a.shardId == b.shardId && a.shardHash == b.shardHash &&
         a.shardCid == b.shardCid && a.shardSize == b.shardSize && a.policyHash == b.policyHash &&
         a.dataBase64 == b.dataBase64 && a.leafSize == 0 && b.leafSize == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto doc = decodeUploadRequest(in);
  // Long plain strings take a shortcut past the JSON lexer unless the text holds an escape:
  // with one put in front, the same document must decode the same.
  if (in.size() > 1 && in[0] == '{' && in[1] == '"') {
    const std::string escaped = "{\"zz_escape\":\"\\/\"," + std::string(in.substr(1));
    auto plain = decodeUploadRequest(escaped);
    check(plain.has_value() == doc.has_value());
    if (doc) check(same(*doc, *plain));
  }
  // The HTTP road's form leaves the shard text in the body: the same verdict, the same text.
  std::string body(in);
  auto inPlace = decodeUploadRequestInPlace(body);
  check(inPlace.has_value() == doc.has_value());
  if (!doc) {
    check(!doc.error().text().empty());
    check(inPlace.error().text() == doc.error().text());
    return 0;
  }
  check(inPlace->request.dataBase64.empty());
  check(std::string_view(inPlace->dataBase64.data(), inPlace->dataBase64.size()) ==
        doc->dataBase64);
  inPlace->request.dataBase64 = doc->dataBase64;
  check(same(*doc, inPlace->request));
  // The intake decodes the shard next, where it lies; a refusal is a value there too.
  if (!doc->dataBase64.empty()) {
    auto bytes = base64Decode(doc->dataBase64);
    if (bytes) check(bytes->size() <= doc->dataBase64.size());
    auto where = base64DecodeInPlace(inPlace->dataBase64);
    check(where.has_value() == bytes.has_value());
    if (bytes) check(std::equal(bytes->begin(), bytes->end(), where->begin(), where->end()));
    if (!bytes) check(where.error().text() == bytes.error().text());
  }
  // Strings were valid UTF-8 to be accepted, so they encode back as they are.
  auto again = decodeUploadRequest(encode(*doc).dump());
  check(again.has_value());
  check(same(*doc, *again));
  return 0;
}
