#include "p2pnet/verify_shard.h"

#include <algorithm>
#include <cctype>

#include "libp2p/multiformats/cid.h"

namespace korvel::p2pnet {

namespace {

// Pieces small enough that the tree and the flat digest both read them from cache.
constexpr size_t kVerifyPiece = 256 * 1024;

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Result<void> VerifyShard(std::string_view hash, std::string_view cid, BytesView shard) {
  ShardVerifier verifier(hash, cid);
  for (size_t off = 0; off < shard.size(); off += kVerifyPiece) {
    verifier.update(shard.subspan(off, std::min(kVerifyPiece, shard.size() - off)));
  }
  return verifier.finish();
}

Result<void> VerifyShardRoot(std::string_view hash, std::string_view root) {
  if (hash.starts_with("0x")) hash.remove_prefix(2);
  if (lower(hash) != root) return failf("shard hash mismatch: got {} want {}", root, hash);
  return {};
}

ShardVerifier::ShardVerifier(std::string_view hash, std::string_view cid) {
  checkHash_ = !hash.empty();
  hash_ = std::string(hash);
  checkCid_ = !cid.empty();
  if (!checkCid_) return;
  // Parsing the CID decodes its multihash too, so both faults surface here.
  auto parsed = libp2p::Cid::parse(cid);
  if (!parsed) {
    cidError_ = wrap(parsed.error(), "invalid shard cid");
    return;
  }
  auto digest = parsed->hash().digest();
  cidDigestFits_ = digest.size() == cidDigest_.size();
  if (cidDigestFits_) std::ranges::copy(digest, cidDigest_.begin());
  // Both digests wanted: the tree feeds the flat one from the leaves it reads anyway.
  oneTreePass_ = checkHash_ && cidDigestFits_;
  if (oneTreePass_) tree_ = storage::ShardHasher(storage::kShardLeafSize, -1, true);
}

void ShardVerifier::update(BytesView piece) {
  if (checkHash_) tree_.update(piece);
  if (checkCid_ && !cidError_ && cidDigestFits_ && !oneTreePass_) flat_.update(piece);
}

Result<void> ShardVerifier::finish() {
  Hash256 flat{};
  if (checkHash_) {
    auto digests = tree_.finishDigests();
    if (auto ok = VerifyShardRoot(hash_, digests.root); !ok) return ok;
    flat = digests.sha256;
  }
  if (checkCid_) {
    if (cidError_) return fail(*cidError_);
    if (cidDigestFits_ && !oneTreePass_) flat = flat_.final();
    if (!cidDigestFits_ || flat != cidDigest_) {
      return fail("shard cid does not match content");
    }
  }
  return {};
}

}  // namespace korvel::p2pnet
