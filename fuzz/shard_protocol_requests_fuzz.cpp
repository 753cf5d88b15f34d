// The two JSON records peers send the shard protocols: the fetch request and the upload header.
// Any bytes give a record or a refusal; an accepted upload header survives being written again,
// with its document unchanged as JSON.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "p2pnet/shard_request.h"
#include "p2pnet/upload_request.h"

using namespace korvel;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BytesView in(data, size);
  (void)p2pnet::decodeShardRequest(in);

  auto header = p2pnet::decodeUploadRequest(in);
  if (!header || header->Meta.empty()) return 0;
  auto written = p2pnet::encodeUploadRequest(*header);
  // The raw text of a member of a decoded object is itself JSON, so it writes again.
  check(written.has_value());
  auto again = p2pnet::decodeUploadRequest(
      BytesView(reinterpret_cast<const uint8_t*>(written->data()), written->size()));
  check(again.has_value());
  check(again->Size == header->Size && again->Offset == header->Offset &&
        again->Final == header->Final);
  check(nlohmann::json::parse(again->Meta) == nlohmann::json::parse(header->Meta));
  return 0;
}
