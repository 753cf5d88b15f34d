/*
 * Connects the peer-to-peer shard protocols to the miner by filling a set of handlers and passing
 * them to startShardNetwork. Fetches go through the serve gate and the shard store, while uploads,
 * their arrival sinks and their authorization go to the shared UploadCore. The handlers share
 * ownership of the core, so it lives as long as they do.
 */
#include "cmd/korvel-miner/shard_network/miner_shard_network.h"

#include "cmd/korvel-miner/shard_network/shard_fetcher.h"
#include "cmd/korvel-miner/shard_network/shard_network.h"
#include "cmd/korvel-miner/store/shard_store.h"

namespace korvel::miner {

Result<std::function<void()>> startMinerShardNetwork(const Context& root, Miner& miner,
                                                     std::shared_ptr<UploadCore> core,
                                                     const P2PSettings& settings) {
  ShardNetworkHandlers handlers;
  // The fetch server's own threads, one per slot, which the fetcher also splits large reads
  // across; the server owns them, so the fetcher, which only runs on them, keeps a plain pointer.
  handlers.fetchWorkers = std::make_shared<p2pnet::WorkerPool>(
      static_cast<size_t>(p2pnet::ShardServerOptions{}.maxConcurrent));
  handlers.fetch = [core, store = ShardStore(miner.shardDir()), buffers = miner.shardBuffers(),
                    helpers = handlers.fetchWorkers.get()](const Context& ctx,
                                                           const p2pnet::ShardRequest& r) {
    return fetchShardForPeer(ctx, core->gate, store, *buffers, helpers, r.Hash, r.Cid, r.Intent);
  };
  // Holds the miner by reference, so the miner has to outlive the running network.
  handlers.onServed = [&miner] { miner.metrics().recordShardServed(); };
  handlers.upload = [core](const p2pnet::UploadCall& call, std::string_view meta,
                           p2pnet::UploadBody body, int64_t offset, bool final) {
    // The digests are optional: a null pointer tells the core that none came with the body. The
    // pointers and the view refer to body, which lives only until this call returns.
    return core->p2pUpload(call.context(), p2pnet::UploadPeer(call), p2pnet::UploadAuthorized(call),
                           meta, body.bytes.view(), offset, final,
                           body.digests ? &*body.digests : nullptr, body.sink.get());
  };
  handlers.uploadBuffers = miner.shardBuffers();
  handlers.uploadArrival = [core] { return core->p2pArrivalSink(); };
  handlers.authorize = [core](const Context& ctx, std::string_view meta, int64_t size,
                              int64_t offset, bool final) {
    return core->p2pAuthorize(ctx, meta, size, offset, final);
  };
  return startShardNetwork(root, std::move(handlers), settings);
}

}  // namespace korvel::miner
