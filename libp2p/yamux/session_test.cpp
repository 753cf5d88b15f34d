#include "libp2p/yamux/session.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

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

  // A session on one end; the test speaks raw yamux on the other.
  std::shared_ptr<TcpConn> startAgainstRaw(Config config = {}) {
    auto [c, s] = rawPair();
    server_ = Session::create(s, strandOf(s), false, config);
    server_->setInboundHandler([this](std::shared_ptr<Stream> st) { pushInbound(st); });
    auto closed = std::make_shared<std::promise<std::string>>();
    closed_ = closed->get_future();
    server_->setCloseHandler([closed](const Error& e) { closed->set_value(e.text()); });
    server_->start();
    return c;
  }

  std::pair<std::shared_ptr<TcpConn>, std::shared_ptr<TcpConn>> rawPair() {
    auto pair = runSync(io_.executor(), loopbackPair(io_.executor()));
    EXPECT_TRUE(pair.has_value());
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

  // Ends the sessions and waits for their loops to let go of them, so nothing is left
  // suspended when the io threads stop.
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      inbound_.clear();
    }
    for (auto* s : {&client_, &server_}) {
      if (!*s) continue;
      (*s)->abort();
      auto until = Clock::now() + 5s;
      while (s->use_count() > 1 && Clock::now() < until) std::this_thread::sleep_for(1ms);
    }
  }

  IoThreads io_{2};
  std::shared_ptr<Session> client_;
  std::shared_ptr<Session> server_;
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

// The write time-out bounds each connection write, not a long transfer made of many: a peer
// that reads slowly but steadily keeps the session for longer than the time-out.
TEST_F(YamuxTest, SteadyWritesLongerThanTheWriteTimeoutGoOn) {
  Config c;
  c.keepAlive = false;
  c.writeTimeout = 200ms;
  auto raw = startAgainstRaw(c);
  ASSERT_TRUE(run(raw->write(frame(FrameType::kWindowUpdate, kFlagSyn, 1, 1u << 30))).has_value());
  auto in = accepted();
  std::atomic<bool> stop{false};
  // Reads at most about 50 MB/s, in bursts of 1 MiB, and answers the session's round-trip ping.
  // (A writer blocked on a full socket wakes only once a good part of the send buffer is free,
  // so much slower reading would stall single writes past the time-out.)
  std::thread slowReader([&] {
    BufferedReader reader(raw);
    std::vector<uint8_t> buf(64 * 1024);
    std::array<uint8_t, kHeaderSize> hb{};
    size_t burst = 0;
    while (!stop) {
      if (!run(reader.readExact(hb))) return;
      auto h = decodeHeader(hb);
      if (!h) return;
      if (h->type == FrameType::kPing && (h->flags & kFlagSyn)) {
        if (!run(raw->write(frame(FrameType::kPing, kFlagAck, 0, h->length)))) return;
      }
      if (h->type != FrameType::kData) continue;
      for (size_t left = h->length; left > 0;) {
        size_t n = std::min(left, buf.size());
        if (!run(reader.readExact(std::span(buf.data(), n)))) return;
        left -= n;
      }
      if ((burst += h->length) >= 1024 * 1024) {
        burst = 0;
        std::this_thread::sleep_for(20ms);
      }
    }
  });
  auto start = Clock::now();
  auto r = run(in->write(pattern(48 * 1024 * 1024)));
  auto took = Clock::now() - start;
  EXPECT_TRUE(r.has_value()) << r.error().text();
  EXPECT_GT(took, c.writeTimeout);
  EXPECT_FALSE(server_->isClosed());
  server_->abort();
  stop = true;
  slowReader.join();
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

}  // namespace
}  // namespace korvel::libp2p::yamux
