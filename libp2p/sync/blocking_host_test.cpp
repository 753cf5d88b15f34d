/*
 * Runs two hosts over loopback TCP and drives them through the blocking calls, with the server's
 * handler on a separate worker pool. The first stream makes a full round trip of data; the second
 * sends nothing, to show that a read deadline ends a blocked call. Shutdown closes the hosts and
 * then waits for the workers.
 */
#include "libp2p/sync/blocking_host.h"

#include <gtest/gtest.h>

#include "libp2p/io/io_threads.h"
#include "libp2p/io/net_error.h"
#include "libp2p/io/run_sync.h"

namespace korvel::libp2p {
namespace {

using namespace std::chrono_literals;

std::shared_ptr<Host> makeHost(IoThreads& io) {
  HostConfig cfg(*PrivateKey::generateEd25519());
  // Port 0 lets the system choose a free port; listenAddrs() is read after listen() to learn where
  // to dial.
  cfg.listenAddrs = {*Multiaddr::parse("/ip4/127.0.0.1/tcp/0")};
  auto host = Host::create(io.executor(), cfg);
  EXPECT_TRUE(host.has_value());
  EXPECT_TRUE(runSync(io.executor(), (*host)->listen()).has_value());
  return *host;
}

// The end of the stream is the normal way out, so kEof returns what was gathered and other errors
// are passed on.
Result<Bytes> readToEnd(BlockingStream& s) {
  Bytes out;
  std::array<uint8_t, 8192> buf{};
  for (;;) {
    auto n = s.read(buf);
    if (!n) {
      if (isNetError(n.error(), NetErrc::kEof)) return out;
      return fail(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

TEST(BlockingHostTest, BlockingHandlerAndClientExchangeData) {
  IoThreads io(2);
  asio::thread_pool workers(2);
  auto server = makeHost(io);
  auto client = makeHost(io);
  // Written on a worker and read on the test's thread, hence atomic.
  std::atomic<bool> onNetworkThread{false};
  setBlockingStreamHandler(*server, "/korvel/upper/1.0.0", workers, [&](BlockingStream& s) {
    onNetworkThread = io.runningInThisThread();
    auto in = readToEnd(s);
    if (!in) return;  // the second stream is reset by the client
    for (auto& c : *in) c = static_cast<uint8_t>(std::toupper(c));
    EXPECT_TRUE(s.write(*in).has_value());
    // Left open on purpose: the wrapper closes it.
  });

  PeerInfo info{server->id(), server->listenAddrs()};
  ASSERT_TRUE(connectBlocking(*client, info).has_value());
  auto s = newStreamBlocking(*client, server->id(), {"/korvel/upper/1.0.0"});
  ASSERT_TRUE(s.has_value()) << s.error().text();
  ASSERT_TRUE(s->write(asBytes("shard bytes")).has_value());
  // The handler reads to the end before it answers, so without this half-close both sides would
  // wait for each other.
  ASSERT_TRUE(s->closeWrite().has_value());
  auto back = readToEnd(*s);
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(toString(*back), "SHARD BYTES");
  EXPECT_FALSE(onNetworkThread.load());

  // Deadlines reach the blocking calls too.
  auto silent = newStreamBlocking(*client, server->id(), {"/korvel/upper/1.0.0"});
  ASSERT_TRUE(silent.has_value());
  silent->setReadDeadline(Clock::now() + 100ms);
  std::array<uint8_t, 4> buf{};
  auto r = silent->read(buf);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isNetError(r.error(), NetErrc::kTimedOut));
  // Ends the handler's pending read on the second stream. Otherwise it could keep a worker busy
  // and hold up workers.join() below.
  silent->reset();

  runSync(io.executor(), client->close());
  runSync(io.executor(), server->close());
  workers.join();
}

}  // namespace
}  // namespace korvel::libp2p
