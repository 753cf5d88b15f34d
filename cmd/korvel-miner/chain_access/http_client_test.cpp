/*
 * Runs HttpClient against a loopback server in the same process, where byPath picks the answer, or
 * the way the exchange breaks, from the request path. Most tests start their own server with
 * byPath and a client whose time-out suits the case, then check which side of the Result the
 * outcome lands on: an error when no status arrived, a response with bodyError or truncated when
 * one did. Error texts are checked as well, since isTransientTxError decides from the error
 * whether a retry makes sense.
 */
#include "cmd/korvel-miner/chain_access/http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <thread>

#include "cmd/korvel-miner/chain_access/tx_errors.h"
#include "testing/http_server/http_server.h"

namespace korvel::miner {
namespace {

using korvel::testing::HttpAnswer;
using korvel::testing::HttpExchange;
using korvel::testing::LoopbackHttpServer;
using namespace std::chrono_literals;

// A port nobody listens on: bound, then closed.
uint16_t closedPort() {
  // Port 0 lets the system choose a free port, which has to be read before close() because a
  // closed acceptor has no local endpoint.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t port = a.local_endpoint().port();
  a.close();
  return port;
}

// Starts from a 200 "hello" and changes or replaces it by path, so any path not named here, such
// as "/", gets the plain answer.
HttpAnswer byPath(const HttpExchange& x) {
  HttpAnswer a = HttpAnswer::text(200, "hello");
  if (x.path == "/close") a.mode = HttpAnswer::Mode::Close;
  if (x.path == "/stall") a.mode = HttpAnswer::Mode::Stall;
  if (x.path == "/cut") {
    a.body = std::string(1000, 'x');
    a.mode = HttpAnswer::Mode::CutBody;
  }
  if (x.path == "/missing") a = HttpAnswer::text(404, "404 page not found");
  // 100 bytes above the cap the test passes, so the client has to cut the body.
  if (x.path == "/big") a.body = std::string(kEightMiB + 100, 'b');
  if (x.path == "/echo") {
    // The number in the middle tells whether a content-type header arrived: "POST 1{...}" means
    // postJson sent one.
    a.body = x.method + " " + std::to_string(x.headers.count("content-type")) + x.body;
  }
  return a;
}

TEST(HttpClientTest, TransportFailuresSayWhatHappenedAndClassifyAsTransient) {
  LoopbackHttpServer server(byPath);
  // Kept short because the /stall case lasts until this time-out ends it.
  HttpClient client(300ms);
  struct Case {
    std::string url;
    std::string says;
    bool transient;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(closedPort()) + "/x", "connection refused", true},
      {server.url() + "/close", "EOF", true},
      {server.url() + "/stall", "timeout", true},
      {"ftp://127.0.0.1/x", "invalid URL", false},
  };
  for (const auto& c : cases) {
    auto r = client.get(Context(), c.url, kOneMiB);
    ASSERT_FALSE(r.has_value()) << c.url;
    const std::string& text = r.error().text();
    EXPECT_NE(text.find(c.says), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("GET \"" + c.url + "\": ")) << text;
    // A refused, closed or stalled connection may work next time; a URL with an unsupported scheme
    // fails the same way on each try.
    EXPECT_EQ(isTransientTxError(r.error()), c.transient) << text;
  }
}

TEST(HttpClientTest, StatusAndBodyComeAsTheyAre) {
  LoopbackHttpServer server(byPath);
  HttpClient client(5s);
  auto missing = client.get(Context(), server.url() + "/missing", kOneMiB);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->statusText, "404 Not Found");
  EXPECT_EQ(missing->body, "404 page not found");

  auto posted = client.postJson(Context(), server.url() + "/echo", "{\"a\":1}", kOneMiB);
  ASSERT_TRUE(posted.has_value());
  EXPECT_EQ(posted->body, "POST 1{\"a\":1}");
}

TEST(HttpClientTest, BodyIsCutAtTheCapWithoutError) {
  LoopbackHttpServer server(byPath);
  HttpClient client(10s);
  auto r = client.get(Context(), server.url() + "/big", kEightMiB);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body.size(), kEightMiB);
  EXPECT_TRUE(r->truncated);
  EXPECT_FALSE(r->bodyError.has_value());
  // The client stays usable after a cut transfer.
  auto again = client.get(Context(), server.url() + "/", kOneMiB);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body, "hello");
}

TEST(HttpClientTest, BodyBrokenOffAfterTheStatusKeepsTheStatus) {
  LoopbackHttpServer server(byPath);
  HttpClient client(5s);
  auto r = client.get(Context(), server.url() + "/cut", kOneMiB);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  ASSERT_TRUE(r->bodyError.has_value());
  EXPECT_TRUE(isTransientTxError(*r->bodyError)) << r->bodyError->text();
}

TEST(HttpClientTest, ContextEndsTheExchange) {
  LoopbackHttpServer server(byPath);
  // Far longer than the waits below, so an early end has to come from the context and not from the
  // client's own time-out.
  HttpClient client(30s);

  std::stop_source stop;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    stop.request_stop();
  });
  const auto start = std::chrono::steady_clock::now();
  // The stop arrives about 200 ms into the stalled exchange, so this covers cancelling a transfer
  // under way.
  auto cancelled = client.get(Context(stop.get_token()), server.url() + "/stall", kOneMiB);
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_NE(cancelled.error().text().find("context canceled"), std::string::npos)
      << cancelled.error().text();
  // Lies between the 200 ms cancel and the 30 s time-out, which tells the two apart even on a slow
  // machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

  auto late = client.get(Context().withTimeout(200ms), server.url() + "/stall", kOneMiB);
  ASSERT_FALSE(late.has_value());
  EXPECT_NE(late.error().text().find("context deadline exceeded"), std::string::npos)
      << late.error().text();

  // Here the stop precedes the call, and the text has to be the same as for a cancel in
  // mid-transfer.
  std::stop_source already;
  already.request_stop();
  auto before = client.get(Context(already.get_token()), server.url() + "/", kOneMiB);
  ASSERT_FALSE(before.has_value());
  EXPECT_NE(before.error().text().find("context canceled"), std::string::npos);
}

TEST(HttpClientTest, ConcurrentRequestsShareOneClient) {
  std::atomic<int> served{0};
  LoopbackHttpServer server([&](const HttpExchange&) {
    served.fetch_add(1);
    return HttpAnswer::text(200, "ok");
  });
  HttpClient client(5s);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto r = client.get(Context(), server.url() + "/", kOneMiB);
        if (r && r->body == "ok") ok.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  // 8 threads with 10 requests each make 80; the server's equal count shows that none was sent
  // twice.
  EXPECT_EQ(ok.load(), 80);
  EXPECT_EQ(served.load(), 80);
}

}  // namespace
}  // namespace korvel::miner
