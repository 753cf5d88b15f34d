#include "cmd/korvel-miner/shard_network/shard_fetcher.h"

#include "p2pnet/shard_cid.h"
#include "p2pnet/verify_shard.h"

namespace korvel::miner {

Result<p2pnet::FetchedShard> readCheckedShard(const ShardStore& store, ShardBufferPool& pool,
                                              std::string_view hash, std::string_view cid,
                                              std::string_view intent) {
  auto key = p2pnet::shardLookupKey(hash, cid);
  if (!key) return fail(key.error());
  if (key->empty()) return fail("shard request needs a hash or a sha2-256 cid");
  p2pnet::ShardVerifier verifier(hash, cid);
  auto bytes =
      store.readShard(intent, *key, pool, [&verifier](BytesView piece) { verifier.update(piece); });
  if (!bytes) return fail(bytes.error());
  if (auto ok = verifier.finish(); !ok) return fail(ok.error());
  return p2pnet::FetchedShard(*std::move(bytes), true);
}

Result<p2pnet::FetchedShard> fetchShardForPeer(const Context& ctx, ServeGate& gate,
                                               const ShardStore& store, ShardBufferPool& pool,
                                               std::string_view hash, std::string_view cid,
                                               std::string_view intent) {
  if (!gate.servableIntent(ctx, intent)) return fail("shard's deal is not servable");
  return readCheckedShard(store, pool, hash, cid, intent);
}

}  // namespace korvel::miner
