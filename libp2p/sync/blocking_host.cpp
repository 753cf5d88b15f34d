/*
 * Bridges blocking code and the coroutine host in both directions. Inbound streams are moved from
 * the host's handler to a worker pool, where a plain function may block on them; outbound calls
 * start a host coroutine and hold the calling thread until it finishes.
 */
#include "libp2p/sync/blocking_host.h"

#include "libp2p/io/run_sync.h"

namespace korvel::libp2p {

namespace {

Task<void> runHandler(std::shared_ptr<BlockingHandler> handler, std::shared_ptr<Stream> stream) {
  BlockingStream bs(stream);
  (*handler)(bs);
  (void)bs.close();
  // The only coroutine keyword in the body: it makes this a coroutine, so the handler runs on the
  // executor given to co_spawn.
  co_return;
}

Task<void> runOnWorkers(asio::thread_pool::executor_type workers,
                        std::shared_ptr<BlockingHandler> handler, std::shared_ptr<Stream> stream) {
  co_await asio::co_spawn(workers, runHandler(handler, stream), asio::use_awaitable);
}

}  // namespace

void setBlockingStreamHandler(Host& host, std::string protocol, asio::thread_pool& workers,
                              BlockingHandler handler) {
  // Streams share this one handler object, and it may run on several workers at once, so state it
  // captures needs its own synchronisation. Each task holds a reference to it.
  auto shared = std::make_shared<BlockingHandler>(std::move(handler));
  auto ex = workers.get_executor();
  host.setStreamHandler(std::move(protocol), [ex, shared](std::shared_ptr<Stream> s) {
    return runOnWorkers(ex, shared, std::move(s));
  });
}

Result<> connectBlocking(Host& host, const PeerInfo& peer, TimePoint deadline) {
  return runSync(asio::make_strand(host.executor()), host.connect(peer, deadline));
}

Result<BlockingStream> newStreamBlocking(Host& host, const PeerId& peer,
                                         const std::vector<std::string>& protocols,
                                         TimePoint deadline) {
  auto s = runSync(asio::make_strand(host.executor()), host.newStream(peer, protocols, deadline));
  if (!s) return fail(s.error());
  return BlockingStream(*s);
}

}  // namespace korvel::libp2p
