// The HTTP server on its own: a graceful shutdown lets a request being handled finish and be
// answered, and does not wait longer than its grace for one that does not.

#include "cmd/korvel-miner/intake/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "cmd/korvel-miner/core/response_writer.h"
#include "cmd/korvel-miner/intake/http_service.h"
#include "cmd/korvel-miner/intake/upload_test_fixture.h"

namespace korvel::miner {
namespace {

using namespace std::chrono_literals;

TEST(HttpServerTest, ShutdownWaitsForTheRequestInHandAndItsAnswer) {
  std::atomic<bool> entered{false};
  std::promise<void> release;
  auto released = release.get_future().share();
  HttpServer server(HttpRoutes{[&](ServiceRequest& req, ResponseWriter& w) {
                                 if (req.path() == "/slow") {
                                   entered = true;
                                   released.wait();
                                 }
                                 writeJSON(w, 200, {{"path", std::string(req.path())}});
                               },
                               [](std::string_view, std::string_view) { return true; }});
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  std::jthread serving([&] { EXPECT_TRUE(server.serve()); });
  auto reply = std::async(std::launch::async,
                          [&] { return uploadtest::request(server.port(), "GET", "/slow"); });
  while (!entered) std::this_thread::sleep_for(5ms);
  std::jthread stopping([&] { server.shutdown(10s); });
  std::this_thread::sleep_for(200ms);  // the shutdown is waiting on the request now
  release.set_value();
  const auto r = reply.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"path\":\"/slow\"}\n");
  stopping.join();
  serving.join();
}

TEST(HttpServerTest, ShutdownGivesUpAfterTheGrace) {
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> entered{false};
  HttpServer server(HttpRoutes{[&](ServiceRequest&, ResponseWriter& w) {
                                 entered = true;
                                 released.wait();
                                 writeJSON(w, 200, nullptr);
                               },
                               [](std::string_view, std::string_view) { return true; }});
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  std::jthread serving([&] { (void)server.serve(); });
  std::atomic<bool> answered{false};
  std::thread client([&] {
    try {
      answered = uploadtest::request(server.port(), "GET", "/stuck").status == 200;
    } catch (const std::exception&) {
      // the connection was closed under it
    }
  });
  while (!entered) std::this_thread::sleep_for(5ms);
  // The handler is released well after the grace: by then the connection is gone.
  std::jthread stopping([&] { server.shutdown(100ms); });
  std::this_thread::sleep_for(1s);
  release.set_value();
  stopping.join();
  serving.join();
  client.join();
  EXPECT_FALSE(answered);
}

}  // namespace
}  // namespace korvel::miner
