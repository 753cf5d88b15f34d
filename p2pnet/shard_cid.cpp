/*
 * Turns the hash or CID of a request into one hex key. shardLookupKey prefers the hash and calls
 * HashFromCID only when no hash is left, so a bad CID beside a usable hash goes unnoticed.
 */
#include "p2pnet/shard_cid.h"

#include "libp2p/multiformats/cid.h"
#include "libp2p/multiformats/multicodec.h"
#include "util/hex.h"

namespace korvel::p2pnet {

Result<std::string> HashFromCID(std::string_view cid) {
  // Parsing the CID also decodes its multihash, so a bad multihash is reported here.
  auto parsed = libp2p::Cid::parse(cid);
  if (!parsed) return fail(wrap(parsed.error(), "invalid shard cid"));
  const auto& hash = parsed->hash();
  if (hash.code() != libp2p::multicodec::kSha2_256) {
    return failf("shard cid must be sha2-256, got code {}", hash.code());
  }
  return hexEncode(hash.digest());
}

Result<std::string> shardLookupKey(std::string_view hash, std::string_view cid) {
  std::string key(hash);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // A hash of just "0x" becomes empty here and falls through to the CID.
  if (key.starts_with("0x")) key.erase(0, 2);
  if (key.empty() && !cid.empty()) return HashFromCID(cid);
  return key;
}

}  // namespace korvel::p2pnet
