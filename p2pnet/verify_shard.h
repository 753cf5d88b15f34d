#pragma once
// Checks shard bytes received from anywhere against the hash and CID they were asked for.

#include <optional>
#include <string>
#include <string_view>

#include "crypto/hash.h"
#include "crypto/sha256.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::p2pnet {

// hash (when set): the shard's Merkle root, hex in any case, an optional "0x" in front.
// cid (when set): a CID whose digest must be the sha2-256 of the bytes; its multihash code is
// not judged here. Neither set: any bytes pass.
Result<void> VerifyShard(std::string_view hash, std::string_view cid, BytesView shard);

// The hash half of VerifyShard for a Merkle root computed elsewhere (hash must be set).
Result<void> VerifyShardRoot(std::string_view hash, std::string_view root);

// VerifyShard over bytes that arrive in pieces: both digests are fed from each piece while it is
// still in cache, so the shard is read once. finish() gives VerifyShard's answer and texts.
class ShardVerifier {
 public:
  ShardVerifier(std::string_view hash, std::string_view cid);

  void update(BytesView piece);
  Result<void> finish();

 private:
  bool checkHash_ = false;
  std::string hash_;
  bool checkCid_ = false;
  std::optional<Error> cidError_;  // the CID did not parse
  Hash256 cidDigest_{};
  bool cidDigestFits_ = false;  // the CID's digest is as long as a sha2-256 one
  bool oneTreePass_ = false;    // the tree also gives the flat digest
  storage::ShardHasher tree_;
  Sha256Hasher flat_;
};

}  // namespace korvel::p2pnet
