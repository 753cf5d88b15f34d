#pragma once
// The upload document the client sends with a shard: the plan's intent, the shard's
// coordinates and size, and the authorization envelope.

#include <cstdint>
#include <string>

#include "uploadauth/envelope.h"
#include "uploadclient/plan.h"
#include "util/bytes.h"

namespace korvel::uploadclient {

struct UploadDocument {
  std::string intentID;
  std::string user;
  std::string fileRoot;
  int32_t segmentID = 0;
  std::string segmentRoot;
  int32_t shardIndex = 0;
  std::string shardHash;  // as planned
  int64_t shardSize = 0;
  uploadauth::Envelope auth;
};

UploadDocument documentFor(const Plan& plan, const PlanShard& shard, int64_t size,
                           const uploadauth::Envelope& auth);

// Exactly the nine keys; the libp2p header.
std::string documentJson(const UploadDocument& doc);
// The same with "data_base64" (standard, padded) last; the gateway's body.
std::string documentJsonWithData(const UploadDocument& doc, BytesView data);

}  // namespace korvel::uploadclient
