/*
 * Takes one whole shard from bytes in memory to a stored file and a signed receipt.
 * acceptUploadWith tests free space and the stated size, settles the shard hash, authorizes the
 * uploader, reserves space, stores the bytes and has buildReceipt sign the answer. The hash is
 * settled before authorization, so the checks and the store see the computed root and not the
 * uploader's spelling of it. A step that fails returns at once with its HTTP status, and 201 comes
 * with a receipt.
 */
#include "cmd/korvel-miner/intake/upload_intake.h"

#include <chrono>

#include "cmd/korvel-miner/core/miner.h"
#include "cmd/korvel-miner/intake/upload_checks.h"
#include "util/hex.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::miner {
namespace {

// Folds ASCII letters only, so the result does not depend on the locale: 'A' (65) plus 32 is 'a'
// (97), and other bytes pass unchanged.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

AcceptResult refuse(int status, Error e) { return {status, std::nullopt, std::move(e)}; }

}  // namespace

Result<std::string> resolveShardHash(std::string_view stated, BytesView data) {
  return resolveShardHash(stated, storage::shardDigests(data));
}

Result<std::string> resolveShardHash(std::string_view stated,
                                     const storage::ShardDigests& digests) {
  const std::string& root = digests.root;
  std::string want = lowered(stated);
  // Lowering comes first so that "0X" meets the same test. One prefix is removed: "0x0xab" becomes
  // "0xab" and fails to match, while a bare "0x" becomes empty and counts as not stated.
  if (want.starts_with("0x")) want.erase(0, 2);
  if (want.empty() || want == lowered(root)) return root;
  if (want == hexEncode(BytesView(digests.sha256.data(), digests.sha256.size()))) {
    return failf(
        "shard_hash must be the Merkle root of the shard's {}-byte leaves ({}), not sha256 of "
        "the whole shard",
        kUploadLeafSize, root);
  }
  return failf("shard hash mismatch: got {}, want the {}-byte-leaf Merkle root {}", want,
               kUploadLeafSize, root);
}

UploadIntake::UploadIntake(Miner& miner, UploadChecks& checks)
    : miner_(miner), checks_(checks), store_(miner.shardDir()) {}

AcceptResult UploadIntake::acceptUploadWith(const Context& ctx, BytesView data, bool authorized,
                                            UploadRequest doc, const storage::ShardDigests* digests,
                                            std::optional<PendingShard> written) const {
  const auto guard = miner_.disk();
  if (diskLow(guard.get())) return refuse(507, Error(std::string(kDiskFullText)));
  const auto size = static_cast<int64_t>(data.size());
  // A stated size of zero or less counts as unstated and is filled in below. For 5000 bytes, 4999
  // is refused and 0 becomes 5000.
  if (doc.shardSize >= 1 && doc.shardSize != size) return refuse(400, Error("shard size mismatch"));
  // The disk writes the bytes back while they are hashed and the uploader is checked. Nothing
  // shows under a shard's name before the commit, a refusal removes the partial file, and a
  // failure to write early leaves the store to putShard, which then answers as it always has.
  std::optional<PendingShard> early;
  if (!store_.shardDirFor(doc.intentId).empty()) {
    if (written) {
      early = std::move(written);
    } else if (auto pending = store_.beginShard(data)) {
      early.emplace(std::move(*pending));
    }
  }
  // Root and CID digest in one pass over the bytes, unless they were hashed as they arrived.
  std::optional<storage::ShardDigests> computed;
  // computed is declared outside this statement because digests points into it until the CID is
  // derived.
  if (digests == nullptr) digests = &computed.emplace(storage::shardDigests(data));
  auto hash = resolveShardHash(doc.shardHash, *digests);
  if (!hash) return refuse(400, hash.error());
  doc.shardHash = *hash;
  doc.leafSize = kUploadLeafSize;
  if (doc.shardSize <= 0) doc.shardSize = size;

  auto authz = authorized ? checks_.authorizeAssignment(ctx, size, std::nullopt, doc)
                          : checks_.authorizeUpload(ctx, size, doc);
  if (!authz) return refuse(400, authz.error());

  // An empty CID is derived from the SHA-256 of the whole shard, not from the Merkle root, with
  // the digest already at hand.
  const std::string cid = doc.shardCid.empty() ? rawCIDForDigest(digests->sha256) : doc.shardCid;
  // diskLow was asked without an amount; this asks for the shard's own size, and the reservation
  // lives until the function returns, so it covers the commit or the write.
  DiskReservation reservation = tryReserve(guard.get(), data.size());
  if (!reservation.accepted()) return refuse(507, Error(std::string(kDiskFullText)));
  auto stored = early ? early->commit(doc.intentId, doc.shardHash)
                      : store_.putShard(doc.intentId, doc.shardHash, data);
  if (!stored) return refuse(500, wrap(stored.error(), "store shard"));
  auto receipt = buildReceipt(data, cid, doc);
  if (!receipt) return refuse(500, wrap(receipt.error(), "build receipt"));
  return {201, std::move(*receipt), std::nullopt};
}

std::shared_ptr<ShardArrivalFile> UploadIntake::arrivalFile() const {
  if (diskLow(miner_.disk().get())) return nullptr;
  return std::make_shared<ShardArrivalFile>(store_);
}

Result<legacysign::MinerReceipt> UploadIntake::buildReceipt(BytesView data, std::string_view cid,
                                                            const UploadRequest& doc) const {
  // acceptUploadWith sets both the leaf size and the hash. For a document without them, the leaf
  // size falls back to 4096 and the commitment is computed from data.
  const int64_t leaf = doc.leafSize > 0 ? doc.leafSize : kUploadLeafSize;
  const std::string commitment =
      doc.shardHash.empty() ? storage::BuildSectorCommitment(data, leaf) : doc.shardHash;
  legacysign::MinerReceipt r;
  r.version = legacysign::kPersonalSignReceiptVersion;
  r.minerAddress = miner_.addressHex();
  r.minerPublicKey = miner_.pubKeyHex();
  r.user = canonicalAccount(doc.user);
  r.intentId = doc.intentId;
  r.fileRoot = doc.fileRoot;
  r.segmentId = doc.segmentId;
  r.segmentRoot = doc.segmentRoot;
  r.shardIndex = doc.shardIndex;
  r.shardId = doc.shardId;
  r.shardHash = doc.shardHash;
  r.shardCid = std::string(cid);
  r.shardSize = doc.shardSize;
  r.sectorCommitment = commitment;
  r.minerSeal = storage::MinerSeal(commitment, miner_.address());
  // Whole seconds, rounded down, plus 1800: a clock at 1000.9 s gives 2800.
  r.expiresAtUnix =
      std::chrono::duration_cast<std::chrono::seconds>(miner_.clock().now().time_since_epoch())
          .count() +
      kReceiptLifetimeSeconds;
  r.minerEndpoint = miner_.endpoint();
  r.leafSize = static_cast<int32_t>(leaf);
  // Signing comes last because the receipt's fields must be final before they are signed.
  if (auto s = legacysign::SignReceipt(r, miner_.tx().privateKey()); !s) return fail(s.error());
  return r;
}

}  // namespace korvel::miner
