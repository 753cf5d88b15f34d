/*
 * Exercises the shard upload server end to end: test clients open streams to a server host, send a
 * length-prefixed JSON header and then raw body bytes, and read back one answer. The fixture's
 * handler copies what it was given into calls_ under mu_, so a test compares the client's view
 * with the handler's. Work goes on in other threads after an answer or a cut, so the server's
 * counters are polled with eventually() rather than read once. Limits are reached by leaving
 * streams open with their bodies unsent. The setup tests at the end build a server without the
 * fixture and call its functions directly.
 */
#include "p2pnet/upload_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "crypto/sha256.h"
#include "p2pnet/length_prefixed.h"
#include "p2pnet/protocol_test_hosts.h"
#include "p2pnet/upload_client.h"

namespace korvel::p2pnet {
namespace {

using namespace std::chrono_literals;
using testhosts::framed;
using testhosts::pattern;
using testhosts::Received;

// One handler invocation, held as deep copies: the body's buffer is reused and its sink goes away
// after the call, so views into either would not last until the test looks.
struct Call {
  std::string meta;
  Bytes body;
  int64_t offset = 0;
  bool final = false;
  std::string peer;
  bool authorized = false;
  std::optional<storage::ShardDigests> digests;
  std::optional<Bytes> sunk;  // what the body's arrival sink took, when it had one
};

// Keeps what it is given, and counts the sinks alive.
struct RecordingSink : ArrivalSink {
  // The counter is held by reference and must outlive the sink. It is atomic because the server
  // can drop a sink on another thread while the test polls.
  explicit RecordingSink(std::atomic<int>& live) : live(live) { ++live; }
  ~RecordingSink() override { --live; }
  void write(BytesView piece) override { bytes.insert(bytes.end(), piece.begin(), piece.end()); }
  std::atomic<int>& live;
  Bytes bytes;
};

// The answer a test sees: status byte and the JSON after it; none when nothing was written.
struct Answer {
  int status = -1;
  std::string json;
};

// The answer is a status byte, a uvarint length and the JSON. json is filled only when the length
// equals what is left, so a cut or overlong answer shows up as an empty string. For example 0x00,
// 0x0e and the 14 characters of {"received":3} give status 0 and that text.
Answer parseAnswer(const Received& r) {
  Answer a;
  if (r.bytes.empty()) return a;
  a.status = r.bytes[0];
  BytesView rest = BytesView(r.bytes).subspan(1);
  auto len = libp2p::takeUvarint(rest);
  if (len && *len == rest.size()) a.json = toString(rest);
  return a;
}

// The text goes in unescaped, so it must hold no quotes or backslashes: errorJson("x") is
// {"error":"x"}.
std::string errorJson(std::string_view text) { return R"({"error":")" + std::string(text) + "\"}"; }

class UploadServerTest : public testhosts::ProtocolHosts {
 protected:
  // Must run before header() or upload(), which both connect to the server_ made here. The handler
  // captures the fixture, so the server must be closed before the fixture goes.
  std::shared_ptr<ShardUploadServer> start(UploadServerOptions opts = {}) {
    server_ = makeHost();
    auto s = NewShardUploadServer(
        server_,
        [this](const UploadCall& call, std::string_view meta, UploadBody body, int64_t offset,
               bool final) -> Result<std::string> {
          std::unique_lock lock(mu_);
          std::optional<Bytes> sunk;
          // The downcast holds because recordingSinks() is the one factory these tests put in
          // arrivalSink. The bytes are copied at handler time, which shows that the sink was
          // already complete when the handler ran.
          if (body.sink) sunk = static_cast<RecordingSink&>(*body.sink).bytes;
          calls_.push_back(
              {std::string(meta), Bytes(body.bytes.view().begin(), body.bytes.view().end()), offset,
               final, UploadPeer(call), UploadAuthorized(call), body.digests, std::move(sunk)});
          // The call is recorded before the error is returned, so a failed answer still counts in
          // calls().
          if (!answerError_.empty()) return fail(answerError_);
          return std::string(R"({"received":)") + std::to_string(calls_.back().body.size()) + "}";
        },
        opts);
    EXPECT_TRUE(s.has_value());
    uploads_ = *s;
    return *s;
  }
  void TearDown() override {
    // uploads_ is null when a test never called start(). Closing the server ahead of the base
    // teardown reverses start(), which makes the host first.
    if (uploads_) uploads_->Close();
    ProtocolHosts::TearDown();
  }
  // Sends the header alone and leaves the stream open, so the caller decides what becomes of the
  // body: sent whole, in part, in drips or not at all.
  std::shared_ptr<libp2p::Stream> header(const std::shared_ptr<libp2p::Host>& client,
                                         std::string_view json) {
    auto s = open(client, server_, kUploadProtocol);
    EXPECT_TRUE(send(s, framed(json)).has_value());
    return s;
  }
  Answer upload(const std::shared_ptr<libp2p::Host>& client, std::string_view json,
                const Bytes& body) {
    auto s = header(client, json);
    // A failed send is ignored, since the server may refuse on the header and stop reading while
    // its answer can still be received.
    if (!body.empty()) (void)send(s, body);
    return parseAnswer(receive(s));
  }
  // The four counters are read one after another, not as one snapshot, and a slot may be given
  // back only after the client has its answer. Poll this with eventually().
  bool idle() const {
    return uploads_->inFlight() == 0 && uploads_->inFlightBytes() == 0 &&
           uploads_->peersHoldingSlots() == 0 && uploads_->ipsHoldingSlots() == 0;
  }
  size_t calls() {
    std::lock_guard lock(mu_);
    return calls_.size();
  }

  // A factory of RecordingSinks, for opts.arrivalSink.
  ArrivalSinkFactory recordingSinks() {
    // sinksMade_ only goes up, so it tells whether a sink was ever asked for; liveSinks_ falls
    // again as each sink is destroyed.
    return [this] {
      ++sinksMade_;
      return std::make_shared<RecordingSink>(liveSinks_);
    };
  }

  // Declared ahead of uploads_, the counters are destroyed after it, so a sink let go by the
  // server's destruction still has a counter to lower.
  std::atomic<int> sinksMade_{0};
  std::atomic<int> liveSinks_{0};
  std::mutex mu_;
  std::vector<Call> calls_;
  // Empty means the handler succeeds; otherwise it fails with this text.
  std::string answerError_;
  std::shared_ptr<libp2p::Host> server_;
  std::shared_ptr<ShardUploadServer> uploads_;
};

TEST_F(UploadServerTest, HeaderCases) {
  start();
  struct Case {
    std::string header;
    Bytes body;
    int status;
    std::string json;
  };
  // A missing or malformed meta and a size sent as a string fail as an envelope, while a numeric
  // size out of range has its own text. 67108865 is 64 MiB plus one byte. Only the last row
  // reaches the handler.
  const std::vector<Case> cases = {
      {R"({"size":3})", toBytes("abc"), 2, errorJson("invalid upload envelope")},
      {R"({"meta":,"size":3})", toBytes("abc"), 2, errorJson("invalid upload envelope")},
      {R"({"meta":{"a":1},"size":"3"})", toBytes("abc"), 2, errorJson("invalid upload envelope")},
      {R"({"meta":{"a":1},"size":0})", {}, 2, errorJson("invalid shard size")},
      {R"({"meta":{"a":1},"size":-1})", {}, 2, errorJson("invalid shard size")},
      {R"({"meta":{"a":1},"size":67108865})", {}, 2, errorJson("invalid shard size")},
      {R"({"meta":{"a":1},"size":3})", toBytes("abc"), 0, R"({"received":3})"},
  };
  auto client = makeHost();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    Answer a = upload(client, c.header, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.json, c.json);
  }
  // The document reaches the handler as written; offset and final as sent.
  Answer a = upload(
      client, R"({ "meta" : { "b" : [1, 2] , "a":"<x>" } , "size":2,"offset":7,"final":true})",
      toBytes("hi"));
  EXPECT_EQ(a.status, 0);
  // One call from the table's last row and one from this upload. It is an ASSERT because the
  // checks below index calls_[1].
  ASSERT_EQ(calls(), 2u);
  // Spacing and key order inside the document survive, while the spaces around it in the envelope
  // are dropped.
  EXPECT_EQ(calls_[1].meta, R"({ "b" : [1, 2] , "a":"<x>" })");
  EXPECT_EQ(toString(calls_[1].body), "hi");
  EXPECT_EQ(calls_[1].offset, 7);
  EXPECT_TRUE(calls_[1].final);
  EXPECT_EQ(calls_[1].peer, client->id().toString());
  // No authorizer was set, so the upload is accepted but not marked authorized.
  EXPECT_FALSE(calls_[1].authorized);
  EXPECT_TRUE(eventually([&] { return idle(); }));
}

// A whole shard reaches the handler hashed as it arrived (behind the arrival on a worker where
// slots are limited, on the handler's worker where not), and its arrival sink holding every
// byte; a chunk of one has neither, since its digests would describe only a piece. Bodies come
// in reused buffers, so a smaller one after a larger one must still arrive exactly.
class UploadServerDigestsTest : public UploadServerTest,
                                public ::testing::WithParamInterface<int> {};

TEST_P(UploadServerDigestsTest, WholeShardArrivesWithItsDigests) {
  UploadServerOptions opts;
  opts.maxConcurrent = GetParam();
  opts.buffers = std::make_shared<ShardBufferPool>(size_t{64} << 20);
  opts.arrivalSink = recordingSinks();
  start(opts);
  auto client = makeHost();
  // These lengths must equal the sizes in the headers below: 1048583, 12293 and 5000. None is a
  // multiple of 4096, so the last leaf is short, and they shrink so that stale bytes in a reused
  // buffer would show.
  const Bytes large = pattern((1 << 20) + 7);
  const Bytes big = pattern(3 * 4096 + 5);
  const Bytes small = pattern(5000);
  struct Case {
    std::string header;
    const Bytes* body;
    bool hashed;
  };
  // Only offset 0 together with final makes a whole shard. The fourth row lacks final and the
  // fifth starts at 4096, so each breaks one of the two conditions.
  const std::vector<Case> cases = {
      {R"({"meta":{"a":1},"size":1048583,"final":true})", &large, true},
      {R"({"meta":{"a":1},"size":12293,"final":true})", &big, true},
      {R"({"meta":{"a":1},"size":5000,"final":true})", &small, true},
      {R"({"meta":{"a":1},"size":5000})", &small, false},
      {R"({"meta":{"a":1},"size":5000,"offset":4096,"final":true})", &small, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].header);
    EXPECT_EQ(upload(client, cases[i].header, *cases[i].body).status, 0);
    ASSERT_EQ(calls(), i + 1);
    const Call& c = calls_[i];
    EXPECT_EQ(c.body, *cases[i].body);
    ASSERT_EQ(c.digests.has_value(), cases[i].hashed);
    if (c.digests) {
      // The expected digests are computed from the client's own bytes, not from the handler's
      // copy.
      EXPECT_EQ(c.digests->root, storage::ShardHash(*cases[i].body));
      EXPECT_EQ(c.digests->sha256, sha256(*cases[i].body));
    }
    ASSERT_EQ(c.sunk.has_value(), cases[i].hashed);
    if (c.sunk) {
      EXPECT_EQ(*c.sunk, *cases[i].body);
    }
  }
  // Three of the five rows are whole shards; for the two chunks the factory is not even called.
  EXPECT_EQ(sinksMade_.load(), 3);
  EXPECT_TRUE(eventually([&] { return idle() && liveSinks_ == 0; }));
  EXPECT_GT(opts.buffers->idleBytes(), 0u);  // the bodies went back to the daemon's pool
}

INSTANTIATE_TEST_SUITE_P(Slots, UploadServerDigestsTest, ::testing::Values(8, 0),
                         [](const auto& info) {
                           return std::string(info.param > 0 ? "Limited" : "Unlimited");
                         });

TEST_F(UploadServerTest, OversizedHeaderGetsNoStatus) {
  start();
  std::string h = R"({"meta":{"a":1},"size":1})";
  // Padding with spaces keeps the JSON valid, so the length, one byte over the limit, is the only
  // thing wrong with it.
  h.resize(kMaxMessageSize + 1, ' ');
  Received r = receive(header(makeHost(), h));
  EXPECT_TRUE(r.bytes.empty());
  EXPECT_TRUE(r.eof);
}

TEST_F(UploadServerTest, AuthorizerDecidesBeforeSlotsAndBody) {
  UploadServerOptions opts;
  opts.maxConcurrent = 1;
  start(opts);
  std::atomic<int> asked{0};
  // Set before any client connects, so both headers below go through it.
  uploads_->SetAuthorizer([&](const Context& ctx, std::string_view meta, int64_t size,
                              int64_t offset, bool final) -> Result<void> {
    ++asked;
    EXPECT_TRUE(ctx.deadline().has_value());
    EXPECT_EQ(size, 5);
    EXPECT_EQ(offset, 0);
    EXPECT_FALSE(final);
    if (meta == R"({"who":"stranger"})") return fail("upload not authorized: unknown intent");
    return {};
  });
  // The only slot is held by an admitted upload whose body has not come yet.
  auto holder = makeHost();
  auto held = header(holder, R"({"meta":{"who":"owner"},"size":5})");
  // Without this wait the stranger could arrive while the slot is still free, and the test would
  // say nothing about the order.
  ASSERT_TRUE(eventually([&] { return uploads_->inFlight() == 1; }));

  // Refused with its own text, not "busy": no slot was asked for, and no body byte is needed.
  auto stranger = makeHost();
  auto s = header(stranger, R"({"meta":{"who":"stranger"},"size":5})");
  Answer a = parseAnswer(receive(s));
  // Status 2 carries a refusal's own text; a full server answers 3.
  EXPECT_EQ(a.status, 2);
  EXPECT_EQ(a.json, errorJson("upload not authorized: unknown intent"));

  ASSERT_TRUE(send(held, toBytes("12345")).has_value());
  Answer ok = parseAnswer(receive(held));
  EXPECT_EQ(ok.status, 0);
  ASSERT_EQ(calls(), 1u);
  EXPECT_TRUE(calls_[0].authorized);
  EXPECT_EQ(calls_[0].peer, holder->id().toString());
  // One question for each header; the body's arrival does not ask again.
  EXPECT_EQ(asked.load(), 2);
}

TEST_F(UploadServerTest, AuthorizationsPendingPastTheCapAreAnsweredBusy) {
  UploadServerOptions opts;
  opts.authorizerThreads = 1;
  opts.maxPendingAuthorizations = 2;
  start(opts);
  std::mutex gateMu;
  std::condition_variable gateCv;
  // Guarded by gateMu. Within this test the name hides the fixture's open(), but header() still
  // reaches the member.
  bool open = false;
  uploads_->SetAuthorizer(
      [&](const Context&, std::string_view, int64_t, int64_t, bool) -> Result<void> {
        std::unique_lock lock(gateMu);
        // Once the gate is open the predicate holds at once, so the queued authorization and the
        // later "room again" upload pass without another notify.
        gateCv.wait(lock, [&] { return open; });
        return fail("not this one");
      });
  const std::string hdr = R"({"meta":{"a":1},"size":5})";
  // One authorization running, one waiting for the thread: the cap.
  auto first = header(makeHost(), hdr);
  auto second = header(makeHost(), hdr);
  // Both must be counted before the third arrives, or it could take one of the two places.
  ASSERT_TRUE(eventually([&] { return uploads_->pendingAuthorizations() == 2; }));
  Answer third = upload(makeHost(), hdr, {});
  EXPECT_EQ(third.status, 3);
  EXPECT_EQ(third.json, errorJson(kUploadBusyText));
  {
    // Set under the mutex, so a waiter cannot miss the change between checking the predicate and
    // going to sleep.
    std::lock_guard lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  for (auto* s : {&first, &second}) {
    Answer a = parseAnswer(receive(*s));
    EXPECT_EQ(a.status, 2);
    EXPECT_EQ(a.json, errorJson("not this one"));
  }
  EXPECT_TRUE(eventually([&] { return uploads_->pendingAuthorizations() == 0; }));
  EXPECT_EQ(upload(makeHost(), hdr, {}).status, 2);  // room again
  EXPECT_EQ(calls(), 0u);
}

TEST_F(UploadServerTest, SlotLimitsPerPeerPerIPAndBytes) {
  UploadServerOptions opts;
  // Long enough that the silent streams below keep their slots while the limits are checked.
  opts.bodyIdle = 10s;
  start(opts);
  const std::string small = R"({"meta":{"a":1},"size":10})";
  std::vector<std::shared_ptr<libp2p::Stream>> held;
  // Headers without bodies hold their slots.
  auto p1 = makeHost();
  held.push_back(header(p1, small));
  held.push_back(header(p1, small));
  ASSERT_TRUE(eventually([&] { return uploads_->inFlight() == 2; }));
  EXPECT_EQ(upload(p1, small, {}).json, errorJson(kUploadBusyText));  // third from one peer

  // All peers here share 127.0.0.1: two more make four for the address.
  for (int i = 0; i < 2; ++i) held.push_back(header(makeHost(), small));
  ASSERT_TRUE(eventually([&] { return uploads_->inFlight() == 4; }));
  Answer fifth = upload(makeHost(), small, {});
  EXPECT_EQ(fifth.status, 3);
  EXPECT_EQ(fifth.json, errorJson(kUploadBusyText));
  for (auto& s : held) s->reset();
  // The slots must all be back first, or the byte check below could be refused by a count limit
  // instead.
  ASSERT_TRUE(eventually([&] { return idle(); }));

  // 40 MiB declared twice is more than the 64 MiB budget.
  const std::string forty = R"({"meta":{"a":1},"size":41943040})";
  auto first = header(makeHost(), forty);
  // The declared size is charged in full before any body byte arrives: 40 × 1048576 = 41943040.
  ASSERT_TRUE(eventually([&] { return uploads_->inFlightBytes() == 41943040; }));
  EXPECT_EQ(upload(makeHost(), forty, {}).status, 3);
  first->reset();
  EXPECT_TRUE(eventually([&] { return idle(); }));
}

TEST_F(UploadServerTest, SilentBodyIsCutAfterTheIdleTime) {
  UploadServerOptions opts;
  opts.bodyIdle = 300ms;
  start(opts);
  auto s = header(makeHost(), R"({"meta":{"a":1},"size":100})");
  ASSERT_TRUE(send(s, toBytes("only a part")).has_value());
  const auto t0 = libp2p::Clock::now();
  Received r = receive(s);
  EXPECT_TRUE(r.bytes.empty());  // no status
  // The bound is loose enough for a slow machine but far below the default 120 s stream cap, so a
  // pass means that the idle limit ended it.
  EXPECT_LT(libp2p::Clock::now() - t0, 3s);
  EXPECT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(calls(), 0u);
}

// A whole shard's hashing runs behind its arrival; a body cut halfway must let it go, or the
// buffer it holds never returns and its worker stays taken.
TEST_F(UploadServerTest, AWholeShardCutHalfwayLetsItsHashingGo) {
  UploadServerOptions opts;
  opts.bodyIdle = 300ms;
  opts.buffers = std::make_shared<ShardBufferPool>(size_t{64} << 20);
  opts.arrivalSink = recordingSinks();
  start(opts);
  // Offset 0 and final make this a whole shard, so hashing and a sink start with the body; 300000
  // of its 1048576 bytes then arrive.
  auto s = header(makeHost(), R"({"meta":{"a":1},"size":1048576,"final":true})");
  ASSERT_TRUE(send(s, pattern(300'000)).has_value());
  Received r = receive(s);
  EXPECT_TRUE(r.bytes.empty());  // no status
  // The sink goes with the hashing: the daemon's would remove its partial file.
  EXPECT_TRUE(
      eventually([&] { return idle() && opts.buffers->idleBytes() > 0 && liveSinks_ == 0; }));
  EXPECT_EQ(sinksMade_.load(), 1);
  EXPECT_EQ(calls(), 0u);
}

TEST_F(UploadServerTest, HeaderTimeAndHandlerErrors) {
  UploadServerOptions opts;
  opts.headerTimeout = 300ms;
  start(opts);
  auto client = makeHost();
  // Half a header, then nothing: closed without a word.
  auto s = open(client, server_, kUploadProtocol);
  // The prefix 0x20 announces 32 bytes and only one follows, so the server is left waiting inside
  // the header.
  ASSERT_TRUE(send(s, Bytes{0x20, '{'}).has_value());
  Received r = receive(s);
  EXPECT_TRUE(r.bytes.empty());

  answerError_ = "store shard: disk full";
  Answer a = upload(client, R"({"meta":{"a":1},"size":1})", toBytes("x"));
  // A handler's failure reaches the client the same way as a refusal: status 2 with the error's
  // text.
  EXPECT_EQ(a.status, 2);
  EXPECT_EQ(a.json, errorJson("store shard: disk full"));
}

TEST(UploadServerSetupTest, RequiredArgumentsAndRemoteIP) {
  libp2p::IoThreads io(1);
  libp2p::HostConfig cfg(*libp2p::PrivateKey::generateEd25519());
  auto host = *libp2p::Host::create(io.executor(), cfg);
  UploadHandler h = [](const UploadCall&, std::string_view, UploadBody, int64_t,
                       bool) -> Result<std::string> { return std::string("{}"); };
  // Each call leaves out one argument and passes a valid other one, so the text shows which check
  // failed.
  EXPECT_EQ(NewShardUploadServer(nullptr, h).error().text(), "p2pnet: host is required");
  EXPECT_EQ(NewShardUploadServer(host, nullptr).error().text(),
            "p2pnet: upload handler is required");

  // Only a direct IP address yields a result. In the relayed one the IP belongs to the relay, not
  // the uploader, and a DNS name holds no IP.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/ip4/192.0.2.7/tcp/4001", "192.0.2.7"},
      {"/ip6/2001:db8::1/tcp/4001", "2001:db8::1"},
      {"/ip4/192.0.2.7/tcp/4001/p2p/QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N/p2p-circuit",
       ""},
      {"/dns4/example.com/tcp/4001", ""},
  };
  for (const auto& [addr, ip] : cases) {
    EXPECT_EQ(remoteIP(*libp2p::Multiaddr::parse(addr)), ip) << addr;
  }
  EXPECT_EQ(remoteIP(libp2p::Multiaddr{}), "");
}

TEST(UploadServerSetupTest, AcquireOrderAndReleaseOnce) {
  libp2p::IoThreads io(1);
  libp2p::HostConfig cfg(*libp2p::PrivateKey::generateEd25519());
  auto host = *libp2p::Host::create(io.executor(), cfg);
  auto server =
      *NewShardUploadServer(host,
                            [](const UploadCall&, std::string_view, UploadBody, int64_t,
                               bool) -> Result<std::string> { return std::string("{}"); });
  auto peer = [] {
    // A new identity for each call keeps the per-peer limit out of this test.
    return libp2p::PeerId::fromPublicKey(libp2p::PrivateKey::generateEd25519()->publicKey());
  };
  // A size of zero is refused here too, not only when the header is checked.
  EXPECT_FALSE(server->acquire(peer(), "10.0.0.1", 0).admitted);
  // An empty IP (a relayed connection) is not counted per address.
  std::vector<Admission> held;
  // Five is one more than the four uploads a single address gets in
  // SlotLimitsPerPeerPerIPAndBytes.
  for (int i = 0; i < 5; ++i) held.push_back(server->acquire(peer(), "", 1));
  for (auto& a : held) EXPECT_TRUE(a.admitted);
  EXPECT_EQ(server->ipsHoldingSlots(), 0u);
  held[0].release();
  // The second release must change nothing: five holders of one byte each leave 4 and 4, not 3 and
  // 3.
  held[0].release();
  EXPECT_EQ(server->inFlight(), 4);
  EXPECT_EQ(server->inFlightBytes(), 4);
  // held[0] is released once more here, and the totals must still end at zero rather than below
  // it.
  for (auto& a : held) a.release();
  EXPECT_EQ(server->inFlight(), 0);
  EXPECT_EQ(server->peersHoldingSlots(), 0u);
  server->Close();
}

TEST_F(UploadServerTest, TricklingBodyIsCutAtTheStreamCap) {
  // The stream cap is the server's own default.
  EXPECT_EQ(UploadServerOptions{}.timeout, 120s);
  // Each byte comes well inside the idle time: only the cap on the whole stream can end it.
  UploadServerOptions opts;
  // A tenth of the idle time, so the cap is reached long before a pause could count as silence.
  opts.timeout = 1s;
  opts.bodyIdle = 10s;
  start(opts);
  auto s = header(makeHost(), R"({"meta":{"a":1},"size":1000})");
  constexpr int kTrickle = 200;  // 10 s of it, one byte every 50 ms
  std::atomic<int> sent{0};
  std::atomic<bool> ended{false};
  // Sends while this thread waits in receive(). The lambda uses locals by reference and a joinable
  // std::thread ends the process when destroyed, so nothing may return from the test before
  // join(); an ASSERT in between would.
  std::thread trickle([&] {
    while (!ended && sent < kTrickle) {
      if (!send(s, Bytes{'x'})) return;
      ++sent;
      std::this_thread::sleep_for(50ms);
    }
  });
  Received r = receive(s);
  ended = true;
  // Read before the join, close to the moment the stream ended. A cut at 1 s leaves about 20 of
  // the 200 bytes sent.
  const int atEnd = sent.load();
  trickle.join();
  EXPECT_TRUE(r.bytes.empty());  // no status
  EXPECT_LT(atEnd, kTrickle) << "the stream lasted until the uploader stopped";
  EXPECT_TRUE(eventually([&] { return idle(); }));
  EXPECT_EQ(calls(), 0u);
}

}  // namespace
}  // namespace korvel::p2pnet
