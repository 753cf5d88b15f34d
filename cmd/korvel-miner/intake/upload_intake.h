#pragma once
// Whole-shard intake: the upload document, the shard hash test, the acceptance steps every
// upload road shares (HTTP, libp2p, the final chunk of a resumable upload) and the signed
// receipt that answers a stored shard.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cmd/korvel-miner/core/context.h"
#include "cmd/korvel-miner/intake/shard_arrival_file.h"
#include "cmd/korvel-miner/store/shard_store.h"
#include "legacysign/receipt.h"
#include "uploadauth/envelope.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::miner {

class Miner;
class UploadChecks;

inline constexpr int64_t kUploadLeafSize = 4096;
inline constexpr int64_t kReceiptLifetimeSeconds = 1800;
inline constexpr std::string_view kDiskFullText =
    "data volume is nearly full; free up space and retry";

// uploadRequest: the JSON description of one shard (members it does not know are ignored).
struct UploadRequest {
  std::string intentId;
  std::string user;
  std::string fileRoot;
  int32_t segmentId = 0;
  std::string segmentRoot;
  int32_t shardIndex = 0;
  std::string shardId;
  std::string shardHash;
  std::string shardCid;
  int64_t shardSize = 0;
  std::string policyHash;
  std::string dataBase64;
  std::optional<uploadauth::Envelope> auth;
  int64_t leafSize = 0;  // never in JSON; acceptance sets it
};

// Keys match without regard to ASCII case, as the uploaders' JSON decoders do; a wrong member
// type, a fraction or an out-of-range integer refuses the document; null leaves a member unset.
Result<UploadRequest> decodeUploadRequest(std::string_view json);

// The same decoding for a body the caller keeps: a long "data_base64" text is not copied out
// of it. request.dataBase64 is empty; dataBase64 views the text inside body (which then may
// hold that text at its start), writable, so it can be decoded where it lies.
struct UploadDocumentInPlace {
  UploadRequest request;
  std::span<char> dataBase64;
};
Result<UploadDocumentInPlace> decodeUploadRequestInPlace(std::span<char> body);

// The root of the 4096-byte leaves when the stated hash is empty or names it (any case, one
// "0x"); the refusal otherwise names the right root.
Result<std::string> resolveShardHash(std::string_view stated, BytesView data);
// The same test with the bytes' digests already computed.
Result<std::string> resolveShardHash(std::string_view stated, const storage::ShardDigests& digests);

// What acceptance answers: the HTTP status and the receipt (201) or the error.
struct AcceptResult {
  int status = 0;
  std::optional<legacysign::MinerReceipt> receipt;
  std::optional<Error> error;
  bool ok() const { return receipt.has_value(); }
};

class UploadIntake {
 public:
  UploadIntake(Miner& miner, UploadChecks& checks);

  // acceptUploadWith. authorized: the caller already passed the full authorization, so only
  // the assignment is tested again.
  // digests: the bytes' root and SHA-256 when the caller computed them as the bytes arrived.
  // written: the same bytes already in a partial file of the store (see arrivalFile).
  AcceptResult acceptUploadWith(const Context& ctx, BytesView data, bool authorized,
                                UploadRequest doc, const storage::ShardDigests* digests = nullptr,
                                std::optional<PendingShard> written = std::nullopt) const;
  // A file for a whole shard's bytes as they arrive; none while the disk is low, so that a low
  // disk takes no bytes before acceptance refuses them.
  std::shared_ptr<ShardArrivalFile> arrivalFile() const;

  // buildReceipt: fills and signs the receipt for stored bytes.
  Result<legacysign::MinerReceipt> buildReceipt(BytesView data, std::string_view cid,
                                                const UploadRequest& doc) const;

  const ShardStore& store() const { return store_; }
  Miner& miner() const { return miner_; }
  UploadChecks& checks() const { return checks_; }

 private:
  Miner& miner_;
  UploadChecks& checks_;
  ShardStore store_;
};

}  // namespace korvel::miner
