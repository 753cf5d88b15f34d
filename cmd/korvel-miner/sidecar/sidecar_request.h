#pragma once
// The upload request a local application posts to the sidecar: the shard's coordinates, its
// bytes in base64 and the envelope the application signed.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "util/error.h"

namespace korvel::miner {

struct sidecarAuthIn {
  std::string Signature;
  uint64_t Nonce = 0;   // a JSON number or a string of decimal digits
  uint64_t Expiry = 0;  // Unix seconds
};

struct sidecarUploadRequest {
  std::string IntentID;
  int32_t SegmentID = 0;
  std::string SegmentRoot;
  int32_t ShardIndex = 0;
  std::string ShardHash;
  int64_t ShardSize = 0;
  std::string DataBase64;
  sidecarAuthIn Auth;
};

// A uint64JSON value: its JSON text with blanks and every leading and trailing double quote
// removed, read as a decimal; failure "nonce is not a uint64: %w".
Result<uint64_t> uint64JSON(const nlohmann::json& value);

// Other keys are ignored; members of the wrong type are an error.
Result<sidecarUploadRequest> decodeSidecarUploadRequest(std::string_view body);

}  // namespace korvel::miner
