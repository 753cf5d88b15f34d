#include "cmd/korvel-miner/shard_network/shard_fetcher.h"

#include "p2pnet/shard_cid.h"
#include "p2pnet/verify_shard.h"

namespace korvel::miner {

Result<Bytes> fetchShardForPeer(const Context& ctx, ServeGate& gate, const ShardStore& store,
                                std::string_view hash, std::string_view cid,
                                std::string_view intent) {
  if (!gate.servableIntent(ctx, intent)) return fail("shard's deal is not servable");
  auto key = p2pnet::shardLookupKey(hash, cid);
  if (!key) return fail(key.error());
  if (key->empty()) return fail("shard request needs a hash or a sha2-256 cid");
  auto bytes = store.readShard(intent, *key);
  if (!bytes) return fail(bytes.error());
  if (auto ok = p2pnet::VerifyShard(hash, cid, *bytes); !ok) return fail(ok.error());
  return bytes;
}

}  // namespace korvel::miner
