#include "p2pnet/verify_shard.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "crypto/sha256.h"
#include "libp2p/multiformats/cid.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::p2pnet {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(),
                         [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace

Result<void> VerifyShard(std::string_view hash, std::string_view cid, BytesView shard) {
  if (!hash.empty()) {
    if (hash.starts_with("0x")) hash.remove_prefix(2);
    auto got = storage::ShardHash(shard);
    if (lower(hash) != lower(got)) {
      return failf("shard hash mismatch: got {} want {}", got, hash);
    }
  }
  if (!cid.empty()) {
    // Parsing the CID decodes its multihash too, so both faults surface here.
    auto parsed = libp2p::Cid::parse(cid);
    if (!parsed) return fail(wrap(parsed.error(), "invalid shard cid"));
    auto digest = parsed->hash().digest();
    auto want = sha256(shard);
    if (digest.size() != want.size() || !std::ranges::equal(digest, want)) {
      return fail("shard cid does not match content");
    }
  }
  return {};
}

}  // namespace korvel::p2pnet
