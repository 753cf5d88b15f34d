#include "cmd/korvel-miner/shard_network/shard_fetcher.h"

#include "p2pnet/shard_cid.h"
#include "p2pnet/verify_shard.h"

namespace korvel::miner {

namespace {

std::string shardKey(std::string_view hash) {
  std::string key;
  key.reserve(hash.size());
  for (char c : hash) key.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (key.starts_with("0x")) key.erase(0, 2);
  return key;
}

}  // namespace

Result<Bytes> fetchShardForPeer(const Context& ctx, ServeGate& gate, const ShardStore& store,
                                std::string_view hash, std::string_view cid,
                                std::string_view intent) {
  if (!gate.servableIntent(ctx, intent)) return fail("shard's deal is not servable");
  std::string key = shardKey(hash);
  if (key.empty() && !cid.empty()) {
    auto digest = p2pnet::HashFromCID(cid);
    if (!digest) return fail(digest.error());
    key = *std::move(digest);
  }
  if (key.empty()) return fail("shard request needs a hash or a sha2-256 cid");
  auto bytes = store.readShard(intent, key);
  if (!bytes) return fail(bytes.error());
  if (auto ok = p2pnet::VerifyShard(hash, cid, *bytes); !ok) return fail(ok.error());
  return bytes;
}

}  // namespace korvel::miner
