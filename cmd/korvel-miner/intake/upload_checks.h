#pragma once
// The upload checks on the miner: may this uploader place this shard (the signed envelope of
// the intent's owner or of one of its agent keys, enforced, logged only or skipped), and is the
// shard assigned to this miner (from the chain when a chain endpoint is set, else from the
// gateway's intent record).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvel-miner/core/context.h"
#include "cmd/korvel-miner/intake/upload_intake.h"
#include "cmd/korvel-miner/store/shard_store.h"
#include "korvel/storage/v1/storage.pb.h"
#include "util/error.h"

namespace korvel::miner {

class Miner;

// The gateway's intent record as the assignment check reads it.
struct IntentPlanSegment {
  int64_t segmentId = 0;
  std::string segmentRoot;
  std::vector<std::string> shardHashes;
};
struct IntentPlanAssignment {
  std::string minerAddress;
  int64_t segmentId = 0;
  int64_t shardIndex = 0;
  std::string shardHash;
  int64_t shardSize = 0;
};
struct IntentPlanView {
  std::string intentId;
  std::string user;
  std::string fileRoot;
  std::vector<IntentPlanSegment> segments;
  std::vector<IntentPlanAssignment> assignments;
};
Result<IntentPlanView> parseIntentPlan(std::string_view json);

using ChainIntent = ::korvel::storage::v1::Intent;

Result<void> authorizeByAssignment(std::string_view minerHex, int64_t size,
                                   const IntentPlanView& plan, const UploadRequest& doc);

class UploadChecks {
 public:
  explicit UploadChecks(Miner& miner) : miner_(miner) {}

  Result<void> authorizeUpload(const Context& ctx, int64_t size, const UploadRequest& doc);
  Result<std::optional<ChainIntent>> checkUploadAuth(const Context& ctx, int64_t size,
                                                     const UploadRequest& doc);
  Result<ChainIntent> verifyUploadAuth(const Context& ctx, int64_t size, const UploadRequest& doc);
  Result<void> authorizeAssignment(const Context& ctx, int64_t size,
                                   const std::optional<ChainIntent>& chainIntent,
                                   const UploadRequest& doc);
  // Decided flag (false: the gateway decides).
  Result<bool> authorizeFromChainWithIntent(const Context& ctx, int64_t size,
                                            const std::optional<ChainIntent>& chainIntent,
                                            const UploadRequest& doc);
  Result<bool> authorizeChainIntent(const ChainIntent& intent, int64_t size,
                                    const UploadRequest& doc);

  bool acquireAuthLookup(const Context& ctx);
  void releaseAuthLookup();

 private:
  Miner& miner_;
};

}  // namespace korvel::miner
