#pragma once
// The daemon's libp2p side: the host with the miner's identity, the shard fetch and upload
// servers, the DHT in server mode, the announced address list and its two background loops.

#include <functional>
#include <memory>

#include "cmd/korvel-miner/shard_network/p2p_settings.h"
#include "p2pnet/shard_server.h"
#include "p2pnet/upload_server.h"
#include "util/context.h"
#include "util/error.h"
#include "util/shard_buffer.h"

namespace korvel::miner {

// What the daemon hands the shard network besides its settings.
struct ShardNetworkHandlers {
  p2pnet::ShardFetcher fetch;
  // The fetch server's threads, when the fetcher shares them (none: the server's own).
  std::shared_ptr<p2pnet::WorkerPool> fetchWorkers;
  // Runs once a shard's bytes went out whole.
  std::function<void()> onServed;
  p2pnet::UploadHandler upload;
  p2pnet::UploadAuthorizer authorize;
  // Where upload bodies are read into; none: the upload server's own.
  std::shared_ptr<ShardBufferPool> uploadBuffers;
  // Where a whole shard's bytes also go as they arrive; none: only into the buffer.
  p2pnet::ArrivalSinkFactory uploadArrival;
};

// A blank listen address starts nothing and gives a closer that does nothing. Otherwise the
// network runs until the closer is called (after the root context was cancelled): it closes
// the DHT, the upload server, the fetch server and the host, in that order.
Result<std::function<void()>> startShardNetwork(const Context& root, ShardNetworkHandlers handlers,
                                                const P2PSettings& settings);

}  // namespace korvel::miner
