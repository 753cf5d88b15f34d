#pragma once
// The header of the shard upload protocol: the upload document embedded as JSON, and what the
// bytes after the header are.

#include <cstdint>
#include <string>

#include "util/bytes.h"
#include "util/error.h"

namespace korvel::p2pnet {

struct UploadRequest {
  std::string Meta;    // "meta": raw JSON, as the uploader wrote it
  int64_t Size = 0;    // "size": shard bytes after the header
  int64_t Offset = 0;  // "offset": left out when 0
  bool Final = false;  // "final": left out when false
};

// {"meta":…,"size":n[,"offset":n][,"final":true]} with meta compacted; fails (the error as it
// stands) when Meta is not valid JSON.
Result<std::string> encodeUploadRequest(const UploadRequest& req);

// Absent or null members keep their zero values; Meta is the raw text of "meta" (so
// "meta":null gives "null"). Anything but a JSON object, or a member of another type, fails.
Result<UploadRequest> decodeUploadRequest(BytesView json);

}  // namespace korvel::p2pnet
