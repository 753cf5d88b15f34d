// The HTTP service's connections under hostile or careless clients: caps per address and in
// all, "Expect: 100-continue", answers that stall, idle connections that must cost no thread,
// a full descriptor table, and a quiet stop.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cmd/korvel-miner/intake/connection_limits.h"
#include "cmd/korvel-miner/intake/upload_test_fixture.h"
#include "util/log.h"

extern char** environ;

namespace korvel::miner {
namespace {

using namespace std::chrono_literals;
using uploadtest::Fixture;
using uploadtest::kIntent;
using uploadtest::shardBytes;

// A plain client socket from a chosen loopback address; -1 when the connect failed.
int connectFrom(const char* source, uint16_t port, int rcvbuf = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// What arrives within the wait, up to the peer's close or limit bytes.
std::string readFor(int fd, std::chrono::milliseconds wait, size_t limit = 1 << 20,
                    bool* closed = nullptr) {
  std::string out;
  const auto until = std::chrono::steady_clock::now() + wait;
  if (closed) *closed = false;
  while (out.size() < limit) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string healthRequest() { return "GET /health HTTP/1.1\r\nHost: x\r\n\r\n"; }
// One answer on a kept-alive connection: its header block as it was sent and the body its
// Content-Length gives (none for HEAD). Bytes past it stay in pending for the next answer. An
// empty header: nothing whole came within the wait.
struct RawAnswer {
  std::string header;
  std::string body;
};
RawAnswer readAnswer(int fd, std::string& pending, bool head,
                     std::chrono::milliseconds wait = 30s) {
  const auto until = std::chrono::steady_clock::now() + wait;
  const auto fill = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    pending.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t end;
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return {};
  }
  RawAnswer a{pending.substr(0, end + 4), {}};
  size_t length = 0;
  std::string lower = a.header;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  if (const size_t at = lower.find("\r\ncontent-length: "); at != std::string::npos) {
    length = std::stoul(lower.substr(at + 18));
  }
  if (head) length = 0;
  while (pending.size() < end + 4 + length) {
    if (!fill()) return {};
  }
  a.body = pending.substr(end + 4, length);
  pending.erase(0, end + 4 + length);
  return a;
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class HttpConnectionTest : public Fixture {
 protected:
  void restartWith(ServiceLimits limits) {
    stopServer();
    server =
        std::make_unique<UploadServer>(*miner, BuildInfo{"1.2.3", "abc", "now"}, nullptr, limits);
    auto ok = server->listen("127.0.0.1:0");
    ASSERT_TRUE(ok.has_value()) << ok.error().text();
    serving = std::jthread([this] { (void)server->serve(); });
  }
  ~HttpConnectionTest() override {
    for (int fd : fds_) ::close(fd);
  }
  int keep(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  std::string uploadHead(const std::string& body, bool expect) {
    return fmt::format(
        "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n{}\r\n",
        body.size(), expect ? "Expect: 100-continue\r\n" : "");
  }
  // Stores the shard under the intent, which the chain then assigns to this miner; its hash.
  std::string storeServed(const Bytes& data) {
    const std::string hash = storage::ShardHash(data);
    EXPECT_TRUE(ShardStore(miner->shardDir()).putShard(kIntent, hash, data).has_value());
    net.setIntent(chainIntent(data));
    return hash;
  }
  // n connections side by side, each sending requests at once and reading one answer for
  // each entry of heads (true: the answer to a HEAD).
  std::vector<std::vector<RawAnswer>> answersOn(size_t n, const std::string& requests,
                                                const std::vector<bool>& heads) {
    std::vector<std::vector<RawAnswer>> got(n);
    std::vector<std::jthread> readers;
    for (size_t c = 0; c < n; ++c) {
      readers.emplace_back([&, c] {
        const int fd = connectFrom("127.0.0.1", port());
        if (fd < 0) return;
        sendAll(fd, requests);
        std::string pending;
        for (const bool head : heads) got[c].push_back(readAnswer(fd, pending, head));
        ::close(fd);
      });
    }
    readers.clear();
    return got;
  }
  std::vector<int> fds_;
};

TEST_F(HttpConnectionTest, ExpectContinueIsAnsweredOnlyOnceTheChecksBeforeTheBodyPass) {
  const Bytes data = shardBytes(5000);
  net.setIntent(chainIntent(data));
  const std::string body = document(data, envelope(data, 1)).dump();

  const int fd = keep(connectFrom("127.0.0.1", port()));
  ASSERT_GE(fd, 0);
  sendAll(fd, uploadHead(body, true));
  EXPECT_EQ(readFor(fd, 2s, 25), "HTTP/1.1 100 Continue\r\n\r\n");
  sendAll(fd, body);
  EXPECT_THAT(readFor(fd, 5s, 12), ::testing::StartsWith("HTTP/1.1 201"));

  // Eight held uploads wait for their bodies; the ninth hears 429 at once and no 100.
  std::vector<int> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(keep(connectFrom("127.0.0.1", port())));
    sendAll(held.back(), uploadHead(body, true));
    EXPECT_EQ(readFor(held.back(), 2s, 25), "HTTP/1.1 100 Continue\r\n\r\n") << i;
  }
  const int ninth = keep(connectFrom("127.0.0.1", port()));
  sendAll(ninth, uploadHead(body, true));
  EXPECT_THAT(readFor(ninth, 2s, 12), ::testing::StartsWith("HTTP/1.1 429"));
  for (int h : held) ::shutdown(h, SHUT_RDWR);
  ASSERT_TRUE(uploadtest::eventually([&] { return server->freeUploadSlots() == kUploadSlots; }));

  // Low disk: 507 before any 100.
  auto guard = std::make_shared<DiskGuard>(
      dir.path(), 1000, [](const std::string&) -> Result<uint64_t> { return uint64_t{10}; });
  guard->sample();
  miner->setDisk(guard);
  const int low = keep(connectFrom("127.0.0.1", port()));
  sendAll(low, uploadHead(body, true));
  EXPECT_THAT(readFor(low, 2s, 12), ::testing::StartsWith("HTTP/1.1 507"));
}

TEST_F(HttpConnectionTest, CapsCloseNewConnectionsPastThemAndSpareOtherAddresses) {
  restartWith({.perAddress = 3, .total = 5});
  LogCapture log;
  for (int i = 0; i < 3; ++i) ASSERT_GE(keep(connectFrom("127.0.0.2", port())), 0);
  ASSERT_TRUE(uploadtest::eventually([&] { return server->openConnections() == 3; }));
  // A fourth from the same address is closed at once.
  const int fourth = keep(connectFrom("127.0.0.2", port()));
  bool closed = false;
  readFor(fourth, 2s, 1, &closed);
  EXPECT_TRUE(closed);
  // Another address is served.
  const int other = keep(connectFrom("127.0.0.3", port()));
  sendAll(other, healthRequest());
  EXPECT_THAT(readFor(other, 2s, 15), ::testing::StartsWith("HTTP/1.1 200"));
  ASSERT_GE(keep(connectFrom("127.0.0.3", port())), 0);
  ASSERT_TRUE(uploadtest::eventually([&] { return server->openConnections() == 5; }));
  // All five taken: a third address is refused too, until one goes.
  const int full = keep(connectFrom("127.0.0.4", port()));
  readFor(full, 2s, 1, &closed);
  EXPECT_TRUE(closed);
  ::shutdown(fds_[0], SHUT_RDWR);
  ASSERT_TRUE(uploadtest::eventually([&] { return server->openConnections() == 4; }));
  const int later = keep(connectFrom("127.0.0.4", port()));
  sendAll(later, healthRequest());
  EXPECT_THAT(readFor(later, 2s, 15), ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(log.messages(),
              ::testing::Contains(::testing::HasSubstr(
                  "http: connection limit reached (3 per client address, 5 in all)")));
}

TEST_F(HttpConnectionTest, IdleAndHalfSentConnectionsHoldNoThread) {
  restartWith({.perAddress = 1000, .total = 1000});
  // One answered request first, so every pool thread that will exist exists.
  const int warm = keep(connectFrom("127.0.0.1", port()));
  sendAll(warm, healthRequest());
  ASSERT_THAT(readFor(warm, 2s, 15), ::testing::StartsWith("HTTP/1.1 200"));
  const size_t before = threadCount();
  for (int i = 0; i < 400; ++i) {
    const int fd = keep(connectFrom("127.0.0.2", port()));
    ASSERT_GE(fd, 0);
    if (i % 2 == 0) sendAll(fd, "GET /hea");
  }
  ASSERT_TRUE(uploadtest::eventually([&] { return server->openConnections() == 401; }));
  EXPECT_LE(threadCount(), before + 1);
  const auto start = std::chrono::steady_clock::now();
  const int fresh = keep(connectFrom("127.0.0.1", port()));
  sendAll(fresh, healthRequest());
  EXPECT_THAT(readFor(fresh, 2s, 15), ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// The first GET asks the gateway on a worker; the next ones are answered from the I/O thread,
// a large file over several of its turns.
TEST_F(HttpConnectionTest, ALargeShardIsServedWholeByTheWorkerAndByTheIoThread) {
  const Bytes data = shardBytes(20 << 20, 3);
  const std::string hash = storeServed(data);
  for (int i = 0; i < 3; ++i) {
    const auto got = uploadtest::request(port(), "GET", "/shards/" + hash + "?intent=" + kIntent);
    ASSERT_EQ(got.status, 200) << i;
    EXPECT_EQ(got.headers.at("X-Korvel-Service"), "korvel-miner") << i;
    EXPECT_TRUE(got.body == std::string(data.begin(), data.end())) << i;
  }
  EXPECT_TRUE(uploadtest::eventually([&] { return miner->metrics().shardsServed() == 3u; }));
}

// More connections than I/O threads, so loops are shared; each asks for the shard, its head and
// the shard again on one connection. The GET's header is byte for byte the HEAD's.
TEST_F(HttpConnectionTest, ConcurrentGetsAreWholeAndCarryTheHeaderOfTheHeadAnswer) {
  const Bytes data = shardBytes(5 << 20, 9);
  const std::string want(data.begin(), data.end());
  const std::string hash = storeServed(data);
  // The first one asks the gateway; the rest find the decision cached.
  ASSERT_EQ(uploadtest::request(port(), "GET", "/shards/" + hash + "?intent=" + kIntent).status,
            200);
  const std::string target = "/shards/" + hash + ".bin?intent=" + kIntent;
  const std::string requests = fmt::format(
      "GET {0} HTTP/1.1\r\nHost: x\r\n\r\nHEAD {0} HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET {0} HTTP/1.1\r\nHost: x\r\n\r\n",
      target);
  const size_t clients = ioThreadCount() * 2 + 1;
  const auto got = answersOn(clients, requests, {false, true, false});
  for (size_t c = 0; c < clients; ++c) {
    ASSERT_EQ(got[c].size(), 3u);
    const auto& get = got[c][0];
    const auto& head = got[c][1];
    const auto& again = got[c][2];
    ASSERT_THAT(get.header, ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << c;
    EXPECT_THAT(get.header, ::testing::HasSubstr("\r\nContent-Type: application/octet-stream\r\n"));
    EXPECT_THAT(get.header, ::testing::HasSubstr("\r\nX-Korvel-Service: korvel-miner\r\n"));
    EXPECT_THAT(get.header,
                ::testing::HasSubstr(fmt::format("\r\nContent-Length: {}\r\n", data.size())));
    EXPECT_EQ(head.header, get.header) << c;
    EXPECT_EQ(again.header, get.header) << c;
    EXPECT_TRUE(head.body.empty()) << c;
    EXPECT_TRUE(get.body == want) << c;
    EXPECT_TRUE(again.body == want) << c;
  }
}

// An empty shard's answer has no file bytes to carry its header: it comes whole, and the
// connection goes on.
TEST_F(HttpConnectionTest, AnEmptyShardIsAnsweredWholeOnAKeptAliveConnection) {
  const Bytes empty;
  const std::string hash = storeServed(empty);
  const int fd = keep(connectFrom("127.0.0.1", port()));
  ASSERT_GE(fd, 0);
  const std::string get =
      "GET /shards/" + hash + "?intent=" + kIntent + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string pending;
  for (int i = 0; i < 3; ++i) {
    sendAll(fd, get);
    const RawAnswer a = readAnswer(fd, pending, false);
    ASSERT_THAT(a.header, ::testing::StartsWith("HTTP/1.1 200 OK\r\n")) << i;
    EXPECT_THAT(a.header, ::testing::HasSubstr("\r\nContent-Length: 0\r\n")) << i;
    EXPECT_TRUE(a.body.empty()) << i;
  }
  EXPECT_TRUE(uploadtest::eventually([&] { return miner->metrics().shardsServed() == 3u; }));
}

// A client that stops reading holds its answer in the socket, not its loop: clients on every
// loop, its own included, get their shards whole long before the stall time ends its answer,
// and it can still read its own to the end.
TEST_F(HttpConnectionTest, AReaderThatStopsDoesNotHoldUpTheOthersOnItsLoop) {
  const Bytes data = shardBytes(16 << 20, 5);
  const std::string want(data.begin(), data.end());
  const std::string hash = storeServed(data);
  ASSERT_EQ(uploadtest::request(port(), "HEAD", "/shards/" + hash + "?intent=" + kIntent).status,
            200);
  const std::string get =
      "GET /shards/" + hash + "?intent=" + kIntent + " HTTP/1.1\r\nHost: x\r\n\r\n";
  const int stopped = keep(connectFrom("127.0.0.1", port(), 64 * 1024));
  ASSERT_GE(stopped, 0);
  sendAll(stopped, get);
  std::string stoppedPending = readFor(stopped, 5s, 1);  // its answer has begun
  ASSERT_FALSE(stoppedPending.empty());

  // Connections are dealt to the loops in turn: as many again reach every loop.
  const size_t others = ioThreadCount() * 2;
  for (const auto& got : answersOn(others, get, {false})) {
    EXPECT_TRUE(got.at(0).body == want);
  }
  const RawAnswer mine = readAnswer(stopped, stoppedPending, false);
  EXPECT_TRUE(mine.body == want);
}

TEST_F(HttpConnectionTest, AStalledAnswerIsClosedAndASlowSteadyReaderGetsItAll) {
  restartWith({.perAddress = 10, .total = 10, .writeStall = 2s});
  const Bytes data = shardBytes(16 << 20, 7);
  const std::string hash = storeServed(data);
  const std::string get =
      "GET /shards/" + hash + "?intent=" + kIntent + " HTTP/1.1\r\nHost: x\r\n\r\n";

  // Never reads: closed after the stall time, not counted as served.
  const int stalled = keep(connectFrom("127.0.0.1", port(), 64 * 1024));
  sendAll(stalled, get);
  std::this_thread::sleep_for(4500ms);
  bool closed = false;
  const std::string part = readFor(stalled, 5s, 32 << 20, &closed);
  EXPECT_TRUE(closed);
  EXPECT_LT(part.size(), data.size());
  EXPECT_EQ(miner->metrics().shardsServed(), 0u);

  // Reads 2 MiB, then pauses for less than the stall time: the answer takes far longer than
  // the stall time and still arrives whole.
  const int steady = keep(connectFrom("127.0.0.1", port(), 64 * 1024));
  sendAll(steady, get);
  std::string got;
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    const std::string piece = readFor(steady, 3s, 2 << 20, &closed);
    got += piece;
    if (closed || piece.empty() || got.size() >= data.size() + 100) break;
    if (got.find("\r\n\r\n") != std::string::npos &&
        got.size() - got.find("\r\n\r\n") - 4 >= data.size())
      break;
    std::this_thread::sleep_for(400ms);
  }
  EXPECT_GT(std::chrono::steady_clock::now() - start, 2500ms);
  const size_t headerEnd = got.find("\r\n\r\n");
  ASSERT_NE(headerEnd, std::string::npos);
  EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 200"));
  EXPECT_EQ(got.size() - headerEnd - 4, data.size()) << got.substr(0, headerEnd);
  EXPECT_TRUE(got.substr(headerEnd + 4) == std::string(data.begin(), data.end()));
  EXPECT_TRUE(uploadtest::eventually([&] { return miner->metrics().shardsServed() == 1u; }));
}

TEST_F(HttpConnectionTest, CancelledServiceEndsWithoutAnError) {
  stopServer();
  std::stop_source stop;
  std::optional<Result<void>> result;
  std::jthread run(
      [&] { result = serveUploadService(Context(stop.get_token()), *miner, "127.0.0.1:0"); });
  std::this_thread::sleep_for(200ms);
  stop.request_stop();
  run.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->has_value()) << result->error().text();
}

// The child half of the descriptor test: a service in a process whose descriptor table is
// full, freed when the parent says so on standard input. No fake network: its threads would
// come and go while the table is full.
TEST(HttpDescriptorExhaustionChild, Serve) {
  if (std::getenv("KORVEL_EMFILE_CHILD") == nullptr) GTEST_SKIP() << "run by the parent test";
  testdir::TempDir dir;
  const std::string nowhere = "http://127.0.0.1:9";
  auto tx = TxClient::create(nowhere, uploadtest::kMinerKey, "korvel-test", "wei", 2'000'000);
  ASSERT_TRUE(tx.has_value());
  auto miner = Miner::create(nowhere, std::shared_ptr<TxClient>(std::move(*tx)), dir.path());
  ASSERT_TRUE(miner.has_value()) << miner.error().text();
  rlimit lim{128, 128};
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lim), 0);
  UploadServer server(**miner, BuildInfo{"1.2.3", "abc", "now"}, nullptr,
                      {.perAddress = 100, .total = 100});
  ASSERT_TRUE(server.listen("127.0.0.1:0").has_value());
  std::jthread serving([&] { (void)server.serve(); });
  // Served once, so every thread of the service is up before the table fills, and the server
  // has seen the close, so nothing of that connection runs in the full table.
  const int warm = connectFrom("127.0.0.1", server.port());
  sendAll(warm, healthRequest());
  ASSERT_THAT(readFor(warm, 5s, 15), ::testing::StartsWith("HTTP/1.1 200"));
  ::close(warm);
  ASSERT_TRUE(uploadtest::eventually([&] { return server.openConnections() == 0; }));
  std::vector<int> filler;
  for (;;) {
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    filler.push_back(fd);
  }
  std::printf("port=%u\n", server.port());
  std::fflush(stdout);
  char line[64];
  while (std::fgets(line, sizeof line, stdin) != nullptr) {
    if (std::string_view(line).starts_with("free")) {
      for (int fd : filler) ::close(fd);
      filler.clear();
    }
    if (std::string_view(line).starts_with("exit")) break;
  }
  server.stop();
}

TEST(HttpDescriptorExhaustion, AcceptLoopOutlivesAFullDescriptorTableAndServesAfter) {
  int toChild[2], fromChild[2];
  ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  std::vector<std::string> env = {"KORVEL_EMFILE_CHILD=1"};
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  std::string filter = "--gtest_filter=HttpDescriptorExhaustionChild.Serve";
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(toChild[0]);
  ::close(fromChild[1]);

  // The child's output up to its port line (gtest prints its own lines first).
  std::string out;
  uint16_t port = 0;
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (port == 0 && std::chrono::steady_clock::now() < until) {
    const std::string more = readFor(fromChild[0], 1s, 4096);
    out += more;
    if (const size_t at = out.find("port=");
        at != std::string::npos && out.find('\n', at) != std::string::npos) {
      port = static_cast<uint16_t>(std::stoi(out.substr(at + 5)));
    }
  }
  ASSERT_NE(port, 0) << out;

  // The kernel takes the connection; the service cannot, and keeps trying.
  const int fd = connectFrom("127.0.0.1", port);
  if (fd < 0) {
    int st = 0;
    const int w = ::waitpid(pid, &st, WNOHANG);
    ADD_FAILURE() << std::strerror(errno) << " port " << port << " wait " << w << " status " << st
                  << "\n"
                  << out << readFor(fromChild[0], 1s);
    return;
  }
  sendAll(fd, healthRequest());
  EXPECT_EQ(readFor(fd, 1500ms, 15), "");
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0);  // alive

  writeAll(toChild[1], "free\n");
  EXPECT_THAT(readFor(fd, 5s, 15), ::testing::StartsWith("HTTP/1.1 200"));
  ::close(fd);
  const int again = connectFrom("127.0.0.1", port);
  sendAll(again, healthRequest());
  EXPECT_THAT(readFor(again, 5s, 15), ::testing::StartsWith("HTTP/1.1 200"));
  ::close(again);

  writeAll(toChild[1], "exit\n");
  ::close(toChild[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "status " << status << " signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << "\n"
      << readFor(fromChild[0], 1s);
  ::close(fromChild[0]);
}

TEST(ConnectionLimits, CapIsHalfTheDescriptorsWithinBounds) {
  EXPECT_EQ(connectionCapFor(20000), 10000u);
  EXPECT_EQ(connectionCapFor(1024), 512u);
  EXPECT_EQ(connectionCapFor(10), 16u);
  EXPECT_EQ(connectionCapFor(1 << 20), kMaxConnections);
}

}  // namespace
}  // namespace korvel::miner
