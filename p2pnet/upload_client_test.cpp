/*
 * Sends uploads from one host to another through UploadShardChunk and checks the miner's answer or
 * the exact error text. The fixture makes both hosts before each test but registers no upload
 * handler until a test calls startServer, so a test can also meet a peer that does not speak the
 * protocol. Handlers run on the server's workers while the test thread blocks in the upload, and
 * the tests read what a handler captured after the upload has returned.
 */
#include "p2pnet/upload_client.h"

#include <gtest/gtest.h>

#include "p2pnet/protocol_test_hosts.h"
#include "p2pnet/upload_server.h"

namespace korvel::p2pnet {
namespace {

using namespace std::chrono_literals;
using testhosts::pattern;

// Takes in what the client sends and writes no status byte, so the client is left waiting for the
// answer.
libp2p::Task<void> silent(std::shared_ptr<libp2p::Stream> s) {
  (void)co_await testhosts::readToEnd(s);
}

class UploadClientTest : public testhosts::ProtocolHosts {
 protected:
  void SetUp() override {
    server_ = makeHost();
    client_ = makeHost();
  }
  void startServer(UploadHandler h) {
    auto s = NewShardUploadServer(server_, std::move(h));
    ASSERT_TRUE(s.has_value());
    uploads_ = *s;
  }
  void TearDown() override {
    // Null in a test that never got a server. Close removes the handler from the host and waits
    // for its streams, so it has to come before the hosts are torn down.
    if (uploads_) uploads_->Close();
    ProtocolHosts::TearDown();
  }
  Result<std::string> upload(const Context& ctx, std::string_view meta, BytesView shard) {
    auto addrs = server_->listenAddrs();
    // Offset 0 with final set makes this a whole shard for the server, so its bytes are also
    // hashed as they arrive.
    return UploadShardChunk(ctx, client_, server_->id(), addrs, meta, shard, 0, true);
  }

  std::shared_ptr<libp2p::Host> server_;
  std::shared_ptr<libp2p::Host> client_;
  std::shared_ptr<ShardUploadServer> uploads_;
};

TEST_F(UploadClientTest, WholeShardOfExactly64MiB) {
  // The largest size allowed, and also the server's default maxBytes: 0 + 67108864 is not above
  // 67108864, so one such upload just fits.
  const Bytes shard = pattern(kMaxShardSize);
  std::string gotMeta;
  bool same = false;
  startServer([&](const UploadCall& call, std::string_view meta, UploadBody body, int64_t offset,
                  bool final) -> Result<std::string> {
    gotMeta = meta;
    // Compared inside the handler because the body is its own parameter and is gone once it
    // returns.
    same = equal(body.bytes.view(), shard) && offset == 0 && final &&
           UploadPeer(call) == client_->id().toString();
    return std::string("{\"receipt\":\"\\u003csigned\\u003e\", \"n\": 1}");
  });
  auto answer = upload(Context{}, R"({"intent_id": "i-1", "note": "a<b"})", shard);
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(*answer, "{\"receipt\":\"\\u003csigned\\u003e\", \"n\": 1}");  // byte for byte
  EXPECT_TRUE(same);
  // Embedded compactly, as the common encoder embeds a raw value.
  EXPECT_EQ(gotMeta, R"({"intent_id":"i-1","note":"a\u003cb"})");
}

TEST_F(UploadClientTest, Rejections) {
  std::string error;
  // The text is captured by reference, so each upload below is refused with what error holds at
  // that time.
  startServer([&](const UploadCall&, std::string_view, UploadBody, int64_t,
                  bool) -> Result<std::string> { return fail(error); });
  const Bytes shard = pattern(1000);
  error = "intent expired";
  EXPECT_EQ(upload(Context{}, "{}", shard).error().text(), "miner rejected upload: intent expired");
  // With an empty message the client drops the ": " as well.
  error = "";
  EXPECT_EQ(upload(Context{}, "{}", shard).error().text(), "miner rejected upload");

  // Refused before the body is read: the client still learns why.
  uploads_->SetAuthorizer([](const Context&, std::string_view, int64_t, int64_t,
                             bool) -> Result<void> { return fail("not your intent"); });
  EXPECT_EQ(upload(Context{}, "{}", shard).error().text(),
            "miner rejected upload: not your intent");
}

TEST_F(UploadClientTest, ArgumentAndConnectionFailures) {
  const Bytes one = {1};
  // 67108864 + 1 bytes, the 67108865 of the expected text.
  const Bytes tooBig(kMaxShardSize + 1);
  auto addrs = server_->listenAddrs();
  struct Case {
    std::shared_ptr<libp2p::Host> host;
    libp2p::PeerId peer;
    std::string meta;
    BytesView shard;
    std::string text;
  };
  // Each case spoils one argument and keeps the others valid. No upload handler is registered yet,
  // so a case that got as far as opening a stream would end with a different text.
  const std::vector<Case> cases = {
      {nullptr, server_->id(), "{}", one, "p2pnet: host is required"},
      {client_, libp2p::PeerId{}, "{}", one, "p2pnet: provider is required"},
      {client_, server_->id(), "", one, "p2pnet: upload document is required"},
      {client_, server_->id(), "{}", BytesView{}, "p2pnet: shard size 0 out of range"},
      {client_, server_->id(), "{}", tooBig, "p2pnet: shard size 67108865 out of range"},
  };
  for (const auto& c : cases) {
    auto r = UploadShardChunk(Context{}, c.host, c.peer, addrs, c.meta, c.shard, 0, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
  }

  // No upload handler on the miner.
  auto r = upload(Context{}, "{}", one);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(
      r.error().text().starts_with("open upload stream to " + server_->id().toString() + ": "))
      << r.error().text();

  // Nobody listens there.
  auto gone = makeHost();
  // Taken while the host is still open, so the client gets a real id and addresses that nobody
  // serves after the close.
  const auto goneId = gone->id();
  const auto goneAddrs = gone->listenAddrs();
  run(gone->close());
  // The 5 s keep a slow connection failure from running on to the 120 s default.
  auto c =
      UploadShardChunk(Context{}.withTimeout(5s), client_, goneId, goneAddrs, "{}", one, 0, true);
  ASSERT_FALSE(c.has_value());
  EXPECT_TRUE(c.error().text().starts_with("connect " + goneId.toString() + ": "))
      << c.error().text();

  // Meta that is not JSON: the encoder's error, unchanged.
  startServer([](const UploadCall&, std::string_view, UploadBody, int64_t,
                 bool) -> Result<std::string> { return std::string("{}"); });
  // A working handler is registered by now, so neither a missing protocol nor a refusal can be the
  // cause of the error.
  EXPECT_EQ(upload(Context{}, "{not json", one).error().text(),
            "upload document is not valid JSON");
}

TEST_F(UploadClientTest, DeadlineFromTheContextElse120s) {
  // Sampled before the call, so the difference is 120 s plus the time the call took: at least 120
  // s, and below 121 s unless the call is very slow.
  const auto before = libp2p::Clock::now();
  const auto d = uploadDeadline(Context{});
  EXPECT_GE(d - before, 120s);
  EXPECT_LT(d - before, 121s);
  const Context ctx = Context{}.withTimeout(2s);
  EXPECT_EQ(uploadDeadline(ctx), *ctx.deadline());

  // A miner that takes the upload and never answers: the context's deadline ends the wait.
  server_->setStreamHandler(std::string(kUploadProtocol),
                            [](std::shared_ptr<libp2p::Stream> s) { return silent(std::move(s)); });
  const Bytes shard = pattern(1000);
  auto t0 = libp2p::Clock::now();
  auto r = upload(Context{}.withTimeout(500ms), "{}", shard);
  ASSERT_FALSE(r.has_value());
  // The header and the 1000 bytes go out without trouble, so the time runs out in the read of the
  // status byte.
  EXPECT_TRUE(r.error().text().starts_with("read upload status: ")) << r.error().text();
  EXPECT_NE(r.error().text().find("timed out"), std::string::npos);
  // Far below the 120 s default, so it was the 500 ms of the context that ended the wait.
  EXPECT_LT(libp2p::Clock::now() - t0, 3s);

  // Without a deadline, a stop of the context ends it at once.
  std::stop_source stop;
  // Declared after stop, so at the end of the test the thread is joined before stop is destroyed.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  t0 = libp2p::Clock::now();
  // This context has a stop token but no deadline, so the stream alone would wait 120 s; a return
  // within 3 s has to come from the stop.
  auto cut = upload(Context(stop.get_token()), "{}", shard);
  ASSERT_FALSE(cut.has_value());
  EXPECT_LT(libp2p::Clock::now() - t0, 3s);
}

}  // namespace
}  // namespace korvel::p2pnet
