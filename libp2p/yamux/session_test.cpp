#include "libp2p/yamux/session.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer's run-time library (its header comes with clang only).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

#include <gtest/gtest.h>

#include "libp2p/io/buffered_reader.h"
#include "libp2p/io/framed.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/loopback_pair.h"
#include "libp2p/io/net_error.h"
#include "libp2p/io/run_sync.h"
#include "libp2p/yamux/stream.h"

namespace korvel::libp2p::yamux {
namespace {

using namespace std::chrono_literals;

Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + (i >> 13));
  return b;
}

Task<Result<Bytes>> readAll(std::shared_ptr<Stream> s) {
  Bytes out;
  std::array<uint8_t, 16 * 1024> buf{};
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n) {
      if (isNetError(n.error(), NetErrc::kEof)) co_return out;
      co_return fail(n.error());
    }
    out.insert(out.end(), buf.begin(), buf.begin() + *n);
  }
}

Bytes frame(FrameType type, uint16_t flags, uint32_t id, uint32_t length, BytesView payload = {}) {
  Bytes b;
  appendHeader(b, {type, flags, id, length});
  append(b, payload);
  return b;
}

class YamuxTest : public ::testing::Test {
 protected:
  // A session on each end of a loopback TCP pair.
  void startPair(Config clientConfig = {}, Config serverConfig = {}) {
    auto [c, s] = rawPair();
    client_ = Session::create(c, strandOf(c), true, clientConfig);
    server_ = Session::create(s, strandOf(s), false, serverConfig);
    server_->setInboundHandler([this](std::shared_ptr<Stream> st) { pushInbound(st); });
    client_->start();
    server_->start();
  }

  // A session on one end; the test speaks raw yamux on the other. With socketBuffer, the
  // session's socket sends from and the raw end's receives into buffers of that size (see
  // bufferedPair), not ones the system tunes as it likes.
  std::shared_ptr<TcpConn> startAgainstRaw(Config config = {}, int socketBuffer = 0) {
    auto [c, s] = socketBuffer > 0 ? bufferedPair(socketBuffer) : rawPair();
    server_ = Session::create(s, strandOf(s), false, config);
    server_->setInboundHandler([this](std::shared_ptr<Stream> st) { pushInbound(st); });
    auto closed = std::make_shared<std::promise<std::string>>();
    closed_ = closed->get_future();
    server_->setCloseHandler([closed](const Error& e) { closed->set_value(e.text()); });
    server_->start();
    return c;
  }

  // Another session against a raw peer, sharing a credit budget; ended in TearDown.
  std::pair<std::shared_ptr<Session>, std::shared_ptr<TcpConn>> rawSession(
      Config config, std::shared_ptr<Budget> shared) {
    auto [c, s] = rawPair();
    auto session = Session::create(s, strandOf(s), false, config, std::move(shared));
    session->setInboundHandler([this](std::shared_ptr<Stream> st) { pushInbound(st); });
    session->start();
    others_.push_back(session);
    return {session, c};
  }

  std::pair<std::shared_ptr<TcpConn>, std::shared_ptr<TcpConn>> rawPair() {
    auto pair = runSync(io_.executor(), loopbackPair(io_.executor()));
    EXPECT_TRUE(pair.has_value());
    return *pair;
  }

  // A loopback pair whose client receives into a buffer of `size` bytes and whose server sends
  // from one of that size, as Linux counts them: it doubles what it is asked for and then
  // keeps to that, with no growth by autotuning.
  std::pair<std::shared_ptr<TcpConn>, std::shared_ptr<TcpConn>> bufferedPair(int size) {
    auto pair = runSync(
        io_.executor(),
        [](Executor ex, int size)
            -> Task<Result<std::pair<std::shared_ptr<TcpConn>, std::shared_ptr<TcpConn>>>> {
          using asio::ip::tcp;
          tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
          tcp::socket client(asio::make_strand(ex));
          tcp::socket server(asio::make_strand(ex));
          boost::system::error_code ec;
          client.open(tcp::v4(), ec);
          // Before connecting, so that the window the handshake offers fits the buffer.
          if (!ec) client.set_option(asio::socket_base::receive_buffer_size(size), ec);
          if (ec) co_return fail(fromSystem(ec, "loopback client socket"));
          auto [cec] = co_await client.async_connect(acceptor.local_endpoint(), kNoThrow);
          if (cec) co_return fail(fromSystem(cec, "loopback connect"));
          auto [aec] = co_await acceptor.async_accept(server, kNoThrow);
          if (aec) co_return fail(fromSystem(aec, "loopback accept"));
          server.set_option(asio::socket_base::send_buffer_size(size), ec);
          if (ec) co_return fail(fromSystem(ec, "loopback server socket"));
          co_return std::pair{std::make_shared<TcpConn>(std::move(client)),
                              std::make_shared<TcpConn>(std::move(server))};
        }(io_.executor(), size));
    EXPECT_TRUE(pair.has_value()) << pair.error().text();
    return *pair;
  }

  static Strand strandOf(const std::shared_ptr<TcpConn>& c) {
    return *c->executor().target<Strand>();
  }

  void pushInbound(std::shared_ptr<Stream> st) {
    std::lock_guard lock(mu_);
    inbound_.push_back(std::move(st));
    cv_.notify_all();
  }

  // The next stream the peer opened.
  std::shared_ptr<Stream> accepted() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 5s, [this] { return !inbound_.empty(); }));
    if (inbound_.empty()) return nullptr;
    auto st = inbound_.front();
    inbound_.pop_front();
    return st;
  }

  template <class T>
  T run(Task<T> t) {
    return runSync(io_.executor(), std::move(t));
  }

  template <class Pred>
  static bool eventually(Pred p, std::chrono::milliseconds limit = 5000ms) {
    auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (p()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return p();
  }

  // Ends the sessions and waits for their loops to let go of them, so nothing is left
  // suspended when the io threads stop.
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      inbound_.clear();
    }
    std::vector<std::shared_ptr<Session>*> all = {&client_, &server_};
    for (auto& o : others_) all.push_back(&o);
    for (auto* s : all) {
      if (!*s) continue;
      (*s)->abort();
      auto until = Clock::now() + 5s;
      while (s->use_count() > 1 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    }
  }

  IoThreads io_{2};
  std::shared_ptr<Session> client_;
  std::shared_ptr<Session> server_;
  std::vector<std::shared_ptr<Session>> others_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Stream>> inbound_;
  std::future<std::string> closed_;  // the close reason of the session against a raw peer
};

TEST_F(YamuxTest, EchoWithHalfCloseBothWays) {
  startPair();
  auto out = run(client_->openStream());
  ASSERT_TRUE(out.has_value());
  auto st = *out;
  ASSERT_TRUE(run(st->write(asBytes("hello"))).has_value());
  ASSERT_TRUE(run(st->closeWrite()).has_value());
  auto in = accepted();
  EXPECT_EQ(in->id() % 2, 1u);
  auto got = run(readAll(in));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(toString(*got), "hello");
  // The half-closed side still reads.
  ASSERT_TRUE(run(in->write(asBytes("world"))).has_value());
  ASSERT_TRUE(run(in->close()).has_value());
  auto back = run(readAll(st));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(toString(*back), "world");
  auto afterClose = run(st->write(asBytes("x")));
  ASSERT_FALSE(afterClose.has_value());
}

TEST_F(YamuxTest, LargeTransferPastInitialWindowIsByteExact) {
  startPair();
  auto st = *run(client_->openStream());
  const Bytes payload = pattern(5 * 1024 * 1024 + 7);
  auto writer = asio::co_spawn(
      io_.executor(),
      [st, &payload]() -> Task<Result<>> {
        auto r = co_await st->write(payload);
        if (!r) co_return r;
        co_return co_await st->closeWrite();
      },
      asio::use_future);
  auto in = accepted();
  auto got = run(readAll(in));
  ASSERT_TRUE(writer.get().has_value());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), payload.size());
  EXPECT_TRUE(*got == payload);
}

TEST_F(YamuxTest, WriterStopsAtPeerWindowAndTimesOut) {
  startPair();
  auto st = *run(client_->openStream());
  st->setWriteDeadline(Clock::now() + 300ms);
  // Nobody reads on the far side: only the initial window may be sent.
  auto r = run(st->write(pattern(kInitialWindow + 1)));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isNetError(r.error(), NetErrc::kTimedOut));
  EXPECT_NE(r.error().text().find("deadline exceeded"), std::string::npos);
  EXPECT_NE(r.error().text().find("timed out"), std::string::npos);
  // The window's worth did arrive and the reader can take it.
  auto in = accepted();
  Bytes buf(kInitialWindow);
  auto n = run(readExact(*in, buf));
  EXPECT_TRUE(n.has_value());
}

TEST_F(YamuxTest, ReadDeadlines) {
  startPair();
  auto st = *run(client_->openStream());
  std::array<uint8_t, 4> buf{};

  st->setReadDeadline(Clock::now() - 1s);  // already passed
  auto r = run(st->readSome(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isNetError(r.error(), NetErrc::kTimedOut));

  // A deadline set while a read waits applies to that read.
  st->setReadDeadline({});
  auto pending = asio::co_spawn(io_.executor(), st->readSome(buf), asio::use_future);
  std::this_thread::sleep_for(50ms);
  auto start = Clock::now();
  st->setReadDeadline(Clock::now() + 100ms);
  auto late = pending.get();
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(isNetError(late.error(), NetErrc::kTimedOut));
  EXPECT_LT(Clock::now() - start, 3s);

  // Cleared again, the stream works.
  st->setReadDeadline({});
  auto in = accepted();
  ASSERT_TRUE(run(in->write(asBytes("ok"))).has_value());
  auto n = run(st->readSome(buf));
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 2u);
}

TEST_F(YamuxTest, ResetReachesBothDirections) {
  startPair();
  auto st = *run(client_->openStream());
  ASSERT_TRUE(run(st->write(asBytes("a"))).has_value());
  auto in = accepted();
  std::array<uint8_t, 8> buf{};
  auto pending = asio::co_spawn(io_.executor(), st->readSome(buf), asio::use_future);
  in->reset();
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isNetError(r.error(), NetErrc::kReset));
  EXPECT_EQ(r.error().text(), "stream reset");
  auto w = run(st->write(asBytes("b")));
  ASSERT_FALSE(w.has_value());
  EXPECT_TRUE(isNetError(w.error(), NetErrc::kReset));
  // The session goes on.
  auto other = run(client_->openStream());
  ASSERT_TRUE(other.has_value());
  EXPECT_TRUE(run((*other)->write(asBytes("c"))).has_value());
}

TEST_F(YamuxTest, SessionCloseFailsPendingReads) {
  startPair();
  auto st = *run(client_->openStream());
  ASSERT_TRUE(run(st->write(asBytes("a"))).has_value());
  auto in = accepted();
  std::array<uint8_t, 8> buf{};
  ASSERT_TRUE(run(in->readSome(buf)).has_value());
  auto pending = asio::co_spawn(io_.executor(), in->readSome(buf), asio::use_future);
  run(client_->close());
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isNetError(r.error(), NetErrc::kClosed));
  EXPECT_TRUE(client_->isClosed());
  EXPECT_FALSE(run(client_->openStream()).has_value());
}

TEST_F(YamuxTest, PingMeasuresRoundTrip) {
  startPair();
  auto rtt = run(client_->ping());
  ASSERT_TRUE(rtt.has_value());
  EXPECT_GT(rtt->count(), 0);
}

TEST_F(YamuxTest, StreamsBeyondTheCapAreReset) {
  Config small;
  small.maxStreams = 2;
  startPair({}, small);
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < 3; ++i) {
    auto st = *run(client_->openStream());
    // The refusal of the third may already be back when it writes.
    auto w = run(st->write(asBytes("x")));
    if (i < 2) {
      ASSERT_TRUE(w.has_value()) << w.error().text();
    }
    streams.push_back(st);
  }
  std::array<uint8_t, 8> buf{};
  auto r = run(streams[2]->readSome(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isNetError(r.error(), NetErrc::kReset));
}

// Reads frames off a raw peer until one of the given type arrives.
Task<Result<FrameHeader>> readUntil(std::shared_ptr<TcpConn> c, FrameType type) {
  for (;;) {
    std::array<uint8_t, kHeaderSize> hb{};
    auto r = co_await readExact(*c, hb);
    if (!r) co_return fail(r.error());
    auto h = decodeHeader(hb);
    if (!h) co_return fail(h.error());
    if (h->type == FrameType::kData && h->length > 0) {
      Bytes skip(h->length);
      if (auto s = co_await readExact(*c, skip); !s) co_return fail(s.error());
    }
    if (h->type == type) co_return *h;
  }
}

struct GarbageCase {
  const char* name;
  Bytes bytes;
};

TEST_F(YamuxTest, ProtocolViolationsEndTheSessionWithGoAway) {
  const std::vector<GarbageCase> cases = {
      {"bad version", {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      {"unknown type", {0, 9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
      // The length alone is refused, before any of the data is read.
      {"data beyond window", frame(FrameType::kData, kFlagSyn, 1, kInitialWindow + 1)},
      {"our own stream parity", frame(FrameType::kWindowUpdate, kFlagSyn, 2, 0)},
      {"stream frame on id 0", frame(FrameType::kData, 0, 0, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = startAgainstRaw();
    ASSERT_TRUE(run(raw->write(c.bytes)).has_value());
    auto h = run(readUntil(raw, FrameType::kGoAway));
    ASSERT_TRUE(h.has_value()) << h.error().text();
    EXPECT_EQ(h->length, kGoAwayProtocolError);
    ASSERT_EQ(closed_.wait_for(5s), std::future_status::ready);
    EXPECT_TRUE(server_->isClosed());
  }
}

TEST_F(YamuxTest, PeerDropMidStreamFailsTheStream) {
  auto raw = startAgainstRaw();
  ASSERT_TRUE(run(raw->write(frame(FrameType::kData, kFlagSyn, 1, 3, asBytes("abc")))).has_value());
  auto in = accepted();
  Bytes buf(3);
  ASSERT_TRUE(run(readExact(*in, buf)).has_value());
  run(raw->close());
  auto r = run(in->readSome(buf));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isNetError(r.error(), NetErrc::kClosed));
}

// A peer that stalls part way through a frame does not hold a waiting reader past its
// deadline (whatever part of the frame reached the reader already), and the rest follows in
// order.
TEST_F(YamuxTest, ReadDeadlineHoldsWhilePeerStallsMidFrame) {
  auto raw = startAgainstRaw();
  ASSERT_TRUE(run(raw->write(frame(FrameType::kData, kFlagSyn, 1, 3, asBytes("xyz")))).has_value());
  auto in = accepted();
  Bytes first(3);
  ASSERT_TRUE(run(readExact(*in, first)).has_value());
  EXPECT_EQ(toString(first), "xyz");

  in->setReadDeadline(Clock::now() + 300ms);
  auto reads = asio::co_spawn(
      io_.executor(),
      // What arrived before the deadline, and whether the reads ended by timing out.
      [in]() -> Task<std::pair<Bytes, bool>> {
        Bytes got;
        std::array<uint8_t, 16> buf{};
        for (;;) {
          auto n = co_await in->readSome(buf);
          if (!n) co_return std::pair{got, isNetError(n.error(), NetErrc::kTimedOut)};
          got.insert(got.end(), buf.begin(), buf.begin() + *n);
        }
      },
      asio::use_future);
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(run(raw->write(frame(FrameType::kData, 0, 1, 10, asBytes("abc")))).has_value());
  ASSERT_EQ(reads.wait_for(3s), std::future_status::ready);
  auto [early, timedOut] = reads.get();
  EXPECT_TRUE(timedOut);

  in->setReadDeadline({});
  ASSERT_TRUE(run(raw->write(asBytes("defghij"))).has_value());
  ASSERT_TRUE(run(raw->write(frame(FrameType::kWindowUpdate, kFlagFin, 1, 0))).has_value());
  auto rest = run(readAll(in));
  ASSERT_TRUE(rest.has_value()) << rest.error().text();
  // The timed-out reads may have taken "abc" already; either way nothing is lost or reordered.
  EXPECT_EQ(toString(early) + toString(*rest), "abcdefghij");
  EXPECT_TRUE(early.empty() || toString(early) == "abc");
}

// Data in the frame that resets the stream is dropped, even for a reader already waiting.
TEST_F(YamuxTest, DataInAResetFrameDoesNotReachAWaitingReader) {
  auto raw = startAgainstRaw();
  ASSERT_TRUE(run(raw->write(frame(FrameType::kWindowUpdate, kFlagSyn, 1, 0))).has_value());
  auto in = accepted();
  std::array<uint8_t, 16> buf{};
  auto pending = asio::co_spawn(io_.executor(), in->readSome(buf), asio::use_future);
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(run(raw->write(frame(FrameType::kData, kFlagRst, 1, 3, asBytes("abc")))).has_value());
  ASSERT_EQ(pending.wait_for(3s), std::future_status::ready);
  auto r = pending.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(isNetError(r.error(), NetErrc::kReset));
}

TEST_F(YamuxTest, UnansweredKeepAliveEndsTheSession) {
  Config c;
  c.keepAliveInterval = 50ms;
  c.writeTimeout = 200ms;
  auto raw = startAgainstRaw(c);  // never answers pings
  ASSERT_EQ(closed_.wait_for(5s), std::future_status::ready);
  EXPECT_NE(closed_.get().find("timed out"), std::string::npos);
}

TEST_F(YamuxTest, StalledConnectionWriteEndsTheSession) {
  Config c;
  c.keepAlive = false;
  c.writeTimeout = 300ms;
  auto raw = startAgainstRaw(c);
  // The peer opens a stream and grants a huge window, then never reads.
  ASSERT_TRUE(run(raw->write(frame(FrameType::kWindowUpdate, kFlagSyn, 1, 1u << 30))).has_value());
  auto in = accepted();
  auto r = run(in->write(pattern(64 * 1024 * 1024)));
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(closed_.wait_for(5s), std::future_status::ready);
  EXPECT_NE(closed_.get().find("timed out"), std::string::npos);
}

// Reads raw yamux from conn until it ends: data in bursts of at least `burst` bytes (whole
// frames) with a pause after each, through a read-ahead buffer of `readAhead` bytes; answers
// pings.
Task<void> pacedReader(std::shared_ptr<TcpConn> conn, size_t burst, Clock::duration pause,
                       size_t readAhead) {
  BufferedReader reader(conn, readAhead);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::vector<uint8_t> buf(64 * 1024);
  std::array<uint8_t, kHeaderSize> hb{};
  size_t taken = 0;
  for (;;) {
    if (!co_await reader.readExact(hb)) co_return;
    auto h = decodeHeader(hb);
    if (!h) co_return;
    if (h->type == FrameType::kPing && (h->flags & kFlagSyn)) {
      if (!co_await conn->write(frame(FrameType::kPing, kFlagAck, 0, h->length))) co_return;
    }
    if (h->type != FrameType::kData) continue;
    for (size_t left = h->length; left > 0;) {
      size_t n = std::min(left, buf.size());
      if (!co_await reader.readExact(std::span(buf.data(), n))) co_return;
      left -= n;
    }
    if ((taken += h->length) >= burst) {
      taken = 0;
      timer.expires_after(pause);
      co_await timer.async_wait(kNoThrow);
    }
  }
}

// The write time-out bounds each write of the connection, not a long transfer made of many.
// A reader that pauses after each MiB makes single writes wait up to about one pause, far
// below the time-out, and the transfer take longer than the time-out by construction: the
// writer's last write returns only once the reader is at most `ahead` bytes behind, which it
// gets to only after `pauses` pauses. Socket buffers of a fixed size bound `ahead` (the system
// may otherwise grow a receive buffer to tens of MiB); the time-out, also the first ping's,
// leaves a descheduled reader or session on a loaded machine seconds to spare.
TEST_F(YamuxTest, SteadyWritesLongerThanTheWriteTimeoutGoOn) {
  constexpr size_t kBurst = 1024 * 1024;
  constexpr auto kPause = 100ms;
  constexpr int kSocketBuffer = 128 * 1024;
  constexpr size_t kReadAhead = 64 * 1024;
  constexpr size_t kTotal = 40 * kBurst;
  Config c;
  c.keepAlive = false;
  c.writeTimeout = 2s;
  // Queued in the stream (its limit and the frame that crosses it, the write under way among
  // them), in the two socket buffers (twice the doubled size each, for the kernel's slack), and
  // read ahead by the reader.
  const size_t ahead =
      c.maxQueuedPerStream + c.maxFrameData + 2 * (2 * 2 * kSocketBuffer) + kReadAhead;
  // A burst ends on the frame that reaches kBurst; the pause after the last burst the reader
  // has begun may not have ended.
  const size_t pauses = (kTotal - ahead) / (kBurst + c.maxFrameData) - 1;
  ASSERT_GT(pauses * kPause, 3 * c.writeTimeout / 2);

  auto raw = startAgainstRaw(c, kSocketBuffer);
  ASSERT_TRUE(run(raw->write(frame(FrameType::kWindowUpdate, kFlagSyn, 1, 1u << 30))).has_value());
  auto reader = asio::co_spawn(raw->executor(), pacedReader(raw, kBurst, kPause, kReadAhead),
                               asio::use_future);
  auto in = accepted();
  std::optional<Result<>> r;
  Clock::duration took{};
  if (in) {
    auto start = Clock::now();
    r = run(in->write(pattern(kTotal)));
    took = Clock::now() - start;
  }
  const bool closed = server_->isClosed();
  server_->abort();  // the reader sees the end of the connection
  reader.get();
  ASSERT_TRUE(r.has_value()) << "no stream";
  EXPECT_TRUE(r->has_value()) << r->error().text();
  EXPECT_GT(took, c.writeTimeout);
  EXPECT_FALSE(closed);
}

TEST_F(YamuxTest, AnswersPingsAndSendsAckForInboundStreams) {
  auto raw = startAgainstRaw();
  ASSERT_TRUE(run(raw->write(frame(FrameType::kPing, kFlagSyn, 0, 0xabcdef))).has_value());
  // The first ping of ours may come first; look for the answer with our value.
  for (;;) {
    auto h = run(readUntil(raw, FrameType::kPing));
    ASSERT_TRUE(h.has_value());
    if (h->flags & kFlagAck) {
      EXPECT_EQ(h->length, 0xabcdefu);
      break;
    }
  }
  ASSERT_TRUE(run(raw->write(frame(FrameType::kWindowUpdate, kFlagSyn, 3, 0))).has_value());
  auto h = run(readUntil(raw, FrameType::kWindowUpdate));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->streamId, 3u);
  EXPECT_TRUE(h->flags & kFlagAck);
}

// Bytes the allocator has handed out and not taken back, in the whole process.
size_t heapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

constexpr uint64_t kMiB = 1024 * 1024;

// Data frames of `piece` bytes each, n bytes in all, on stream id; the first opens the stream.
void appendData(Bytes& out, uint32_t id, size_t n, size_t piece) {
  const Bytes payload = pattern(piece);
  for (size_t off = 0; off < n; off += piece) {
    size_t k = std::min(piece, n - off);
    appendHeader(out, {FrameType::kData, off == 0 ? kFlagSyn : uint16_t{0}, id, uint32_t(k)});
    out.insert(out.end(), payload.begin(), payload.begin() + static_cast<ptrdiff_t>(k));
  }
}

// A ping from the raw peer and its answer: the session has handled every frame sent before.
Task<Result<>> pingSync(std::shared_ptr<TcpConn> raw, uint32_t value) {
  if (auto w = co_await raw->write(frame(FrameType::kPing, kFlagSyn, 0, value)); !w) co_return w;
  for (;;) {
    auto h = co_await readUntil(raw, FrameType::kPing);
    if (!h) co_return fail(h.error());
    if ((h->flags & kFlagAck) && h->length == value) co_return Result<>{};
  }
}

// How the session answered the SYN of each of ids: true for ACK, false for RST.
Task<Result<std::map<uint32_t, bool>>> answers(std::shared_ptr<TcpConn> raw,
                                               std::vector<uint32_t> ids) {
  std::map<uint32_t, bool> out;
  while (out.size() < ids.size()) {
    auto h = co_await readUntil(raw, FrameType::kWindowUpdate);
    if (!h) co_return fail(h.error());
    if (std::find(ids.begin(), ids.end(), h->streamId) == ids.end()) continue;
    if (h->flags & kFlagAck) out[h->streamId] = true;
    if (h->flags & kFlagRst) out[h->streamId] = false;
  }
  co_return out;
}

size_t countAccepted(const std::map<uint32_t, bool>& m) {
  return static_cast<size_t>(std::count_if(m.begin(), m.end(), [](auto& e) { return e.second; }));
}

// Inbound streams past the stream count, the session's credit or the credit shared with other
// sessions are refused with RST, the others accepted; ending streams gives the credit back.
TEST_F(YamuxTest, InboundStreamsBeyondTheBudgetsAreRefused) {
  struct Case {
    const char* name;
    size_t maxInbound;
    uint64_t sessionCredit;
    uint64_t sharedCredit;
    size_t accepted[2];  // of the six streams opened on each of two sessions, in turn
  };
  const std::vector<Case> cases = {
      {"stream count", 3, 32 * kMiB, 1024 * kMiB, {3, 3}},
      {"session credit", 128, 2 * kInitialWindow + kInitialWindow / 2, 1024 * kMiB, {2, 2}},
      {"shared credit", 3, 32 * kMiB, 5 * kInitialWindow, {3, 2}},
  };
  const std::vector<uint32_t> ids = {1, 3, 5, 7, 9, 11};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    config.maxInboundStreams = c.maxInbound;
    config.maxReceiveCredit = c.sessionCredit;
    auto shared = std::make_shared<Budget>(c.sharedCredit);
    std::vector<std::pair<std::shared_ptr<Session>, std::shared_ptr<TcpConn>>> sessions = {
        rawSession(config, shared), rawSession(config, shared)};
    for (size_t i = 0; i < sessions.size(); ++i) {
      auto& [session, raw] = sessions[i];
      Bytes opens;
      for (uint32_t id : ids) appendHeader(opens, {FrameType::kWindowUpdate, kFlagSyn, id, 0});
      ASSERT_TRUE(run(raw->write(opens)).has_value());
      auto got = run(answers(raw, ids));
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_EQ(countAccepted(*got), c.accepted[i]);
      EXPECT_EQ(session->receiveCredit(), c.accepted[i] * kInitialWindow);
    }
    EXPECT_EQ(shared->used(), (c.accepted[0] + c.accepted[1]) * kInitialWindow);

    // The peer resets its streams: all credit comes back, and a new stream fits again.
    for (auto& [session, raw] : sessions) {
      Bytes resets;
      for (uint32_t id : ids) appendHeader(resets, {FrameType::kWindowUpdate, kFlagRst, id, 0});
      ASSERT_TRUE(run(raw->write(resets)).has_value());
      ASSERT_TRUE(run(pingSync(raw, 7)).has_value());
      EXPECT_EQ(session->receiveCredit(), 0u);
    }
    EXPECT_EQ(shared->used(), 0u);
    auto& [session, raw] = sessions[1];
    ASSERT_TRUE(run(raw->write(frame(FrameType::kWindowUpdate, kFlagSyn, 13, 0))).has_value());
    auto again = run(answers(raw, {13}));
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->at(13));
    {
      std::lock_guard lock(mu_);
      inbound_.clear();
    }
  }
}

// Sessions from one address, however many, hold only that address's share of the host's
// credit: streams nobody reads from there leave room for streams from elsewhere.
TEST_F(YamuxTest, OneAddressHoldsOnlyItsShareOfTheHostCredit) {
  auto host = std::make_shared<Budget>(8 * kInitialWindow);
  auto hostile = host->shareFor("127.0.0.2", 4 * kInitialWindow);
  EXPECT_EQ(host->shareFor("127.0.0.2", 4 * kInitialWindow), hostile);
  auto honest = host->shareFor("127.0.0.1", 4 * kInitialWindow);
  struct Opened {
    std::shared_ptr<Budget> share;
    size_t accepted;
  };
  // Two sessions from the hostile address, then one from another.
  const std::vector<Opened> sessions = {{hostile, 4}, {hostile, 0}, {honest, 4}};
  const std::vector<uint32_t> ids = {1, 3, 5, 7, 9, 11};
  std::vector<std::pair<std::shared_ptr<Session>, std::shared_ptr<TcpConn>>> open;
  for (const auto& o : sessions) {
    auto [session, raw] = rawSession(Config{}, o.share);
    open.emplace_back(session, raw);
    Bytes opens;
    for (uint32_t id : ids) appendHeader(opens, {FrameType::kWindowUpdate, kFlagSyn, id, 0});
    ASSERT_TRUE(run(raw->write(opens)).has_value());
    auto got = run(answers(raw, ids));
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(countAccepted(*got), o.accepted);
  }
  EXPECT_EQ(hostile->used(), 4 * kInitialWindow);
  EXPECT_EQ(honest->used(), 4 * kInitialWindow);
  EXPECT_EQ(host->used(), 8 * kInitialWindow);
  {
    std::lock_guard lock(mu_);
    inbound_.clear();
  }
}

// A peer that opens streams, fills their windows and never sees us read holds no more memory
// than the session's credit, whatever size its frames are; the credit comes back as we read.
TEST_F(YamuxTest, PeerFillingStreamsNobodyReadsIsHeldToTheCredit) {
  const uint64_t credit = 2 * kMiB;  // 8 initial windows
  Config config;
  config.maxReceiveCredit = credit;
  for (size_t piece : {size_t{500}, size_t{40'000}, size_t{65'536}}) {
    SCOPED_TRACE(piece);
    auto [session, raw] = rawSession(config, nullptr);
    Bytes wire;
    for (uint32_t i = 0; i < 10; ++i) appendData(wire, 2 * i + 1, kInitialWindow, piece);
    const size_t before = heapInUse();
    ASSERT_TRUE(run(raw->write(wire)).has_value());
    ASSERT_TRUE(run(pingSync(raw, 1)).has_value());
    const size_t held = heapInUse() - before;
    EXPECT_EQ(session->receiveCredit(), credit);
    // Buffers are at least half full but the last of each stream.
    EXPECT_LT(held, 2 * credit + kMiB) << held;

    std::vector<std::shared_ptr<Stream>> streams;
    for (int i = 0; i < 8; ++i) streams.push_back(accepted());
    {
      std::lock_guard lock(mu_);
      EXPECT_TRUE(inbound_.empty());  // the two beyond the credit were refused
    }
    // The peer is done: each stream then holds what it buffered, and reading it gives it back.
    Bytes fins;
    for (const auto& st : streams)
      appendHeader(fins, {FrameType::kWindowUpdate, kFlagFin, st->id(), 0});
    ASSERT_TRUE(run(raw->write(fins)).has_value());
    ASSERT_TRUE(run(pingSync(raw, 2)).has_value());
    EXPECT_EQ(session->receiveCredit(), credit);
    for (const auto& st : streams) {
      auto got = run(readAll(st));
      ASSERT_TRUE(got.has_value());
      EXPECT_TRUE(*got == [&] {
        Bytes want;
        const Bytes p = pattern(piece);
        while (want.size() < kInitialWindow) {
          size_t k = std::min<size_t>(piece, kInitialWindow - want.size());
          want.insert(want.end(), p.begin(), p.begin() + static_cast<ptrdiff_t>(k));
        }
        return want;
      }());
    }
    EXPECT_EQ(session->receiveCredit(), 0u);
  }
}

// Window growth takes credit; with none left the window stays at its size and the transfer
// still completes.
TEST_F(YamuxTest, WindowGrowthStaysWithinTheCredit) {
  struct Case {
    const char* name;
    uint64_t credit;
    bool expectGrowth;
  };
  const std::vector<Case> cases = {
      {"room to grow", 32 * kMiB, true},
      {"no room", 2 * kInitialWindow, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config server;
    server.maxReceiveCredit = c.credit;
    startPair({}, server);
    {
      // An idle stream holds its initial window throughout.
      auto idle = *run(client_->openStream());
      ASSERT_TRUE(run(idle->write(asBytes("x"))).has_value());
      auto idleIn = accepted();
      auto st = *run(client_->openStream());
      const Bytes payload = pattern(8 * 1024 * 1024);
      std::atomic<bool> done{false};
      std::atomic<uint64_t> most{0};
      std::thread sampler([&] {
        while (!done) {
          most = std::max<uint64_t>(most, server_->receiveCredit());
          std::this_thread::sleep_for(100us);
        }
      });
      auto writer = asio::co_spawn(
          io_.executor(),
          [st, &payload]() -> Task<Result<>> {
            auto r = co_await st->write(payload);
            if (!r) co_return r;
            co_return co_await st->closeWrite();
          },
          asio::use_future);
      auto in = accepted();
      auto got = run(readAll(in));
      done = true;
      sampler.join();
      ASSERT_TRUE(writer.get().has_value());
      ASSERT_TRUE(got.has_value()) << got.error().text();
      EXPECT_TRUE(*got == payload);
      EXPECT_LE(most.load(), c.credit);
      if (c.expectGrowth) {
        EXPECT_GT(most.load(), 2 * kInitialWindow);
      }
    }
    TearDown();
    client_.reset();
    server_.reset();
  }
}

// However a stream ends, its credit goes back to the session and the shared budget.
TEST_F(YamuxTest, CreditComesBackWhenAStreamEnds) {
  using Streams = const std::shared_ptr<Stream>;
  struct Case {
    const char* name;
    std::function<void(Streams& out, Streams& in)> end;
  };
  const std::vector<Case> cases = {
      {"peer closes, we read to the end",
       [this](Streams& out, Streams& in) {
         ASSERT_TRUE(run(out->closeWrite()).has_value());
         ASSERT_TRUE(run(readAll(in)).has_value());
       }},
      {"both sides close",
       [this](Streams& out, Streams& in) {
         ASSERT_TRUE(run(out->closeWrite()).has_value());
         ASSERT_TRUE(run(in->close()).has_value());
       }},
      {"we close with data unread",
       [this](Streams&, Streams& in) { ASSERT_TRUE(run(in->close()).has_value()); }},
      {"we reset", [](Streams&, Streams& in) { in->reset(); }},
      {"peer resets", [](Streams& out, Streams&) { out->reset(); }},
      {"session ends",
       [this](Streams&, Streams& in) {
         client_->abort();
         std::array<uint8_t, 4096> buf{};
         // What was buffered stays readable, and counted, until read.
         while (run(in->readSome(buf)).has_value()) {
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto shared = std::make_shared<Budget>(1024 * kMiB);
    auto [cc, sc] = rawPair();
    client_ = Session::create(cc, strandOf(cc), true, {});
    server_ = Session::create(sc, strandOf(sc), false, {}, shared);
    server_->setInboundHandler([this](std::shared_ptr<Stream> st) { pushInbound(st); });
    client_->start();
    server_->start();
    {
      auto out = *run(client_->openStream());
      ASSERT_TRUE(run(out->write(pattern(5000))).has_value());
      auto in = accepted();
      ASSERT_TRUE(eventually([&] { return shared->used() == kInitialWindow; }));
      c.end(out, in);
      EXPECT_TRUE(eventually([&] { return server_->receiveCredit() == 0 && shared->used() == 0; }))
          << server_->receiveCredit();
    }
    TearDown();
    client_.reset();
    server_.reset();
  }
}

// Streams we open count toward the credit even past its limit, and are not refused on it.
TEST_F(YamuxTest, OwnStreamsCountButAreNeverRefusedOnCredit) {
  Config none;
  none.maxReceiveCredit = 0;
  startPair(none, {});
  auto a = run(client_->openStream());
  auto b = run(client_->openStream());
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(client_->receiveCredit(), 2 * kInitialWindow);
  (*a)->reset();
  EXPECT_TRUE(eventually([&] { return client_->receiveCredit() == kInitialWindow; }));
}

// A peer that grants huge windows and never reads holds at most the session's send queue, not
// every stream's; once it reads, every writer finishes.
TEST_F(YamuxTest, SendQueueOfThePeerNotReadingIsBoundedPerSession) {
  Config config;
  config.maxQueuedPerSession = kMiB;
  auto raw = startAgainstRaw(config);
  constexpr int kStreams = 8;
  constexpr size_t kEach = 4 * kMiB;
  Bytes opens;
  for (int i = 0; i < kStreams; ++i)
    appendHeader(opens, {FrameType::kWindowUpdate, kFlagSyn, uint32_t(2 * i + 1), 1u << 30});
  ASSERT_TRUE(run(raw->write(opens)).has_value());
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < kStreams; ++i) streams.push_back(accepted());
  const Bytes payload = pattern(kEach);
  const size_t before = heapInUse();
  std::vector<std::future<Result<>>> writers;
  for (auto& st : streams)
    writers.push_back(asio::co_spawn(io_.executor(), st->write(payload), asio::use_future));
  std::this_thread::sleep_for(300ms);
  const size_t held = heapInUse() - before;
  // One session's queue, the batch being written and the coroutines' frames; without the
  // session's bound each stream would queue a MiB of its own.
  EXPECT_LT(held, 3 * kMiB) << held;

  std::thread drain([raw] {
    BufferedReader reader(raw);
    std::vector<uint8_t> buf(64 * 1024);
    std::array<uint8_t, kHeaderSize> hb{};
    size_t total = 0;
    while (total < kStreams * kEach) {
      if (!runSync(raw->executor(), reader.readExact(hb))) return;
      auto h = decodeHeader(hb);
      if (!h) return;
      if (h->type != FrameType::kData) continue;
      for (size_t left = h->length; left > 0;) {
        size_t n = std::min(left, buf.size());
        if (!runSync(raw->executor(), reader.readExact(std::span(buf.data(), n)))) return;
        left -= n;
      }
      total += h->length;
    }
  });
  for (auto& w : writers) {
    ASSERT_EQ(w.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(w.get().has_value());
  }
  drain.join();
  EXPECT_FALSE(server_->isClosed());
}

// A peer that sends pings and never reads the answers gets a bounded backlog of them queued:
// past it the session stops reading from that peer.
TEST_F(YamuxTest, PingsFromAPeerNotReadingAreNotQueuedWithoutBound) {
  using asio::ip::tcp;
  // Small socket buffers, so that pings and answers back up at once.
  tcp::acceptor acceptor(io_.context());
  acceptor.open(tcp::v4());
  acceptor.set_option(asio::socket_base::receive_buffer_size(4096));
  acceptor.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
  acceptor.listen();
  tcp::socket peer(io_.context());
  peer.open(tcp::v4());
  peer.set_option(asio::socket_base::receive_buffer_size(4096));
  peer.set_option(asio::socket_base::send_buffer_size(4096));
  peer.connect(acceptor.local_endpoint());
  tcp::socket ours(asio::make_strand(io_.executor()));
  acceptor.accept(ours);
  ours.set_option(asio::socket_base::send_buffer_size(4096));
  auto conn = std::make_shared<TcpConn>(std::move(ours));
  server_ = Session::create(conn, strandOf(conn), false, {});
  server_->start();

  Bytes pings;
  for (uint32_t i = 0; i < 200'000; ++i) appendHeader(pings, {FrameType::kPing, kFlagSyn, 0, i});
  const size_t before = heapInUse();
  peer.non_blocking(true);
  size_t sent = 0;
  auto lastProgress = Clock::now();
  while (sent < pings.size() && Clock::now() - lastProgress < 500ms) {
    boost::system::error_code ec;
    size_t n = peer.write_some(asio::buffer(pings.data() + sent, pings.size() - sent), ec);
    if (ec && ec != asio::error::would_block) break;
    if (n > 0) {
      sent += n;
      lastProgress = Clock::now();
    } else {
      std::this_thread::sleep_for(1ms);
    }
  }
  const size_t held = heapInUse() - before;
  EXPECT_LT(sent, pings.size());  // the session stopped reading
  EXPECT_LT(held, kMiB) << held;
  EXPECT_FALSE(server_->isClosed());
}

}  // namespace
}  // namespace korvel::libp2p::yamux
