#pragma once
// Resumable uploads: chunks staged at exact offsets in a file next to the shard's final place,
// bound to the uploader that started them, and assembled on the final chunk into an ordinary
// acceptance. Nothing is held in memory between chunks: the staged size is the file's size and
// the owner is the owner file's content.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/korvel-miner/core/context.h"
#include "cmd/korvel-miner/intake/upload_intake.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::miner {

inline constexpr int64_t kMaxStagedBytes = 64 * 1024 * 1024;

// ErrOffsetMismatch: the chunk claimed want, the staging file holds have.
struct OffsetMismatch : ErrorDetail {
  int64_t Want = 0;
  int64_t Have = 0;
  OffsetMismatch(int64_t want, int64_t have) : Want(want), Have(have) {}
};
Error offsetMismatchError(int64_t want, int64_t have);

struct ChunkResult {
  int64_t received = 0;
  std::optional<legacysign::MinerReceipt> receipt;
  std::optional<Error> error;
};

class ResumableUploads {
 public:
  explicit ResumableUploads(UploadIntake& intake);

  // acceptUploadChunkWith. owner: the uploader's identity ("ip:…", "peer:…"); empty stages
  // without an owner binding.
  ChunkResult acceptUploadChunkWith(const Context& ctx, std::string_view owner, BytesView chunk,
                                    int64_t offset, bool final, bool authorized,
                                    const UploadRequest& doc);

  struct WriteResult {
    int64_t count = 0;
    std::optional<Error> error;
  };
  WriteResult writeChunk(std::string_view intentId, std::string_view shardHash, int64_t offset,
                         BytesView chunk, int64_t limit) const;
  Result<Bytes> readStaged(std::string_view intentId, std::string_view shardHash) const;
  void discardStaged(std::string_view intentId, std::string_view shardHash) const;
  int64_t partialSize(std::string_view intentId, std::string_view shardHash) const;
  std::string stagingOwner(std::string_view intentId, std::string_view shardHash) const;
  Result<void> bindStaging(std::string_view intentId, std::string_view shardHash,
                           std::string_view owner, bool restart) const;
  Result<void> requireStagingOwner(std::string_view intentId, std::string_view shardHash,
                                   std::string_view owner) const;

 private:
  UploadIntake& intake_;
};

}  // namespace korvel::miner
