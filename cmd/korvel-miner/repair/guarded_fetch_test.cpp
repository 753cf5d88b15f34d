#include "cmd/korvel-miner/repair/guarded_fetch.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "cmd/korvel-miner/store/shard_store.h"
#include "crypto/sha256.h"
#include "util/hex.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::miner {
namespace {

// A loopback HTTP/1.1 server: one request per connection, the handler's answer, then close.
class TestServer {
 public:
  struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
  };
  using Handler = std::function<Reply(const std::string& target)>;

  explicit TestServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("listen failed");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~TestServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  uint16_t port() const { return port_; }
  std::vector<std::string> targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void serve() {
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      const size_t sp1 = req.find(' ');
      const size_t sp2 = req.find(' ', sp1 + 1);
      const std::string target = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard lock(mu_);
        targets_.push_back(target);
      }
      const Reply r = handler_(target);
      std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Length: {}\r\nConnection: close\r\n",
                                    r.status, r.reason, r.body.size());
      for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
      out += "\r\n";
      out += r.body;
      for (size_t off = 0; off < out.size();) {
        const ssize_t n = ::send(c, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;  // the client stopped reading
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
};

class FakeResolver final : public Resolver {
 public:
  std::map<std::string, std::vector<std::string>> names;
  Result<std::vector<IpBytes>> lookup(const Context&, const std::string& host) const override {
    auto it = names.find(host);
    if (it == names.end()) return failf("lookup {}: no such host", host);
    std::vector<IpBytes> out;
    for (const auto& t : it->second) out.push_back(parseIp(t));
    return out;
  }
};

// Records every address it is asked for and connects it to the test server instead, so a
// "public" address can be served on loopback.
class RecordingDialer final : public Dialer {
 public:
  uint16_t serverPort = 0;
  std::vector<std::string> refuse;  // addresses that answer "connection refused"
  Result<int> connect(const Context& ctx, BytesView ip, uint16_t port) const override {
    const std::string addr = joinHostPort(ipText(ip), port);
    {
      std::lock_guard lock(mu_);
      dialled_.push_back(addr);
    }
    if (std::find(refuse.begin(), refuse.end(), ipText(ip)) != refuse.end()) {
      return failf("dial tcp {}: connection refused", addr);
    }
    return real_.connect(ctx, parseIp("127.0.0.1"), serverPort);
  }
  std::vector<std::string> dialled() const {
    std::lock_guard lock(mu_);
    return dialled_;
  }

 private:
  SystemDialer real_;
  mutable std::mutex mu_;
  mutable std::vector<std::string> dialled_;
};

Bytes randomBytes(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    std::memcpy(b.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return b;
}

struct Fixture {
  Bytes shard = randomBytes(10'000, 1);
  std::string hash = storage::ShardHash(shard);
  std::string cid = rawCIDForBytes(shard);
  TestServer::Handler handler = [this](const std::string&) {
    return TestServer::Reply{200, "OK", {}, toString(shard)};
  };
  TestServer server{[this](const std::string& t) { return handler(t); }};
  FakeResolver resolver;
  RecordingDialer dialer;
  GuardedClient client{resolver, dialer};
  Fixture() {
    dialer.serverPort = server.port();
    resolver.names = {
        {"localhost", {"127.0.0.1", "::1"}},
        {"internal.example", {"192.168.1.7"}},
        {"mixed.example", {"10.0.0.5", "93.184.216.34"}},
        {"mirror.example", {"198.51.100.9", "93.184.216.35"}},
        {"flaky.example", {"1.1.1.1", "8.8.8.8"}},
        {"void.example", {}},
        {"metadata.example", {"169.254.169.254"}},
        {"mapped.example", {"::ffff:127.0.0.1"}},
    };
  }
  Result<Bytes> fetch(const std::string& base) {
    return FetchShardHTTP(Context(), &client, base, hash, "", "");
  }
};

TEST(GuardedFetch, NonPublicTargetsAreRefusedBeforeAnyConnection) {
  Fixture f;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8080", "refusing to dial 127.0.0.1:8080: not a public address"},
      {"http://127.8.9.10", "refusing to dial 127.8.9.10:80: not a public address"},
      {"http://10.1.2.3:4000", "refusing to dial 10.1.2.3:4000: not a public address"},
      {"http://172.16.0.1", "refusing to dial 172.16.0.1:80: not a public address"},
      {"http://192.168.0.10", "refusing to dial 192.168.0.10:80: not a public address"},
      {"http://169.254.169.254", "refusing to dial 169.254.169.254:80: not a public address"},
      {"http://100.64.1.1", "refusing to dial 100.64.1.1:80: not a public address"},
      {"http://0.0.0.0:9", "refusing to dial 0.0.0.0:9: not a public address"},
      {"http://224.0.0.1", "refusing to dial 224.0.0.1:80: not a public address"},
      {"http://198.18.0.1", "refusing to dial 198.18.0.1:80: not a public address"},
      {"http://255.255.255.255", "refusing to dial 255.255.255.255:80: not a public address"},
      {"https://[::1]:443", "refusing to dial [::1]:443: not a public address"},
      {"http://[::]", "refusing to dial [::]:80: not a public address"},
      {"http://[fe80::1]:81", "refusing to dial [fe80::1]:81: not a public address"},
      {"http://[fd00:1::2]", "refusing to dial [fd00:1::2]:80: not a public address"},
      {"http://[fc00::1]", "refusing to dial [fc00::1]:80: not a public address"},
      {"http://[ff02::1]", "refusing to dial [ff02::1]:80: not a public address"},
      {"http://[2001:db8::5]", "refusing to dial [2001:db8::5]:80: not a public address"},
      {"http://[::ffff:127.0.0.1]", "refusing to dial [::ffff:127.0.0.1]:80: not a public address"},
      {"http://[::ffff:10.0.0.1]", "refusing to dial [::ffff:10.0.0.1]:80: not a public address"},
      {"http://localhost:8080", "refusing to dial localhost: ::1 is not a public address"},
      {"http://internal.example",
       "refusing to dial internal.example: 192.168.1.7 is not a public address"},
      {"http://metadata.example",
       "refusing to dial metadata.example: 169.254.169.254 is not a public address"},
      {"http://mapped.example",
       "refusing to dial mapped.example: ::ffff:127.0.0.1 is not a public address"},
      {"http://void.example", "refusing to dial void.example: it resolved to no address"},
      {"http://nowhere.example", "lookup nowhere.example: no such host"},
      {"ftp://93.184.216.34", "unsupported protocol scheme \"ftp\""},
  };
  for (const auto& [base, want] : cases) {
    auto r = f.fetch(base);
    ASSERT_FALSE(r) << base;
    EXPECT_NE(r.error().text().find(want), std::string::npos) << base << ": " << r.error().text();
  }
  EXPECT_TRUE(f.dialer.dialled().empty());
  EXPECT_TRUE(f.server.targets().empty());
}

TEST(GuardedFetch, PublicTargetsAreFetchedFromTheTestedAddress) {
  Fixture f;
  auto byName = f.fetch("http://mixed.example:8080/");
  ASSERT_TRUE(byName) << byName.error().text();
  EXPECT_EQ(*byName, f.shard);
  // The private address was skipped; the public one was dialled, and nothing else.
  EXPECT_EQ(f.dialer.dialled(), std::vector<std::string>{"93.184.216.34:8080"});
  EXPECT_EQ(f.server.targets(), std::vector<std::string>{"/shards/" + f.hash + ".bin"});

  auto literal = f.fetch("http://93.184.216.34");
  ASSERT_TRUE(literal) << literal.error().text();
  EXPECT_EQ(f.dialer.dialled().back(), "93.184.216.34:80");

  // An address that cannot be reached gives way to the next one.
  f.dialer.refuse = {"1.1.1.1"};
  auto flaky = f.fetch("http://flaky.example");
  ASSERT_TRUE(flaky) << flaky.error().text();
  const auto d = f.dialer.dialled();
  EXPECT_EQ(std::vector<std::string>(d.end() - 2, d.end()),
            (std::vector<std::string>{"1.1.1.1:80", "8.8.8.8:80"}));
  f.dialer.refuse = {"1.1.1.1", "8.8.8.8"};
  auto down = f.fetch("http://flaky.example");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "GET \"http://flaky.example/shards/" + f.hash +
                                     ".bin\": dial tcp 8.8.8.8:80: connection refused");
}

TEST(GuardedFetch, RedirectsPassTheSameGuard) {
  Fixture f;
  std::string location;
  f.handler = [&](const std::string& target) {
    if (target.starts_with("/final")) return TestServer::Reply{200, "OK", {}, toString(f.shard)};
    return TestServer::Reply{302, "Found", {{"Location", location}}, ""};
  };
  const std::vector<std::pair<std::string, std::string>> refused = {
      {fmt::format("http://127.0.0.1:{}/final", f.server.port()),
       fmt::format("refusing to dial 127.0.0.1:{}: not a public address", f.server.port())},
      {"http://internal.example/final",
       "refusing to dial internal.example: 192.168.1.7 is not a public address"},
      {"http://[fe80::1]/final", "refusing to dial [fe80::1]:80: not a public address"},
      {"file:///etc/passwd", "unsupported protocol scheme \"file\""},
  };
  for (const auto& [to, want] : refused) {
    location = to;
    auto r = f.fetch("http://93.184.216.34");
    ASSERT_FALSE(r) << to;
    EXPECT_NE(r.error().text().find(want), std::string::npos) << to << ": " << r.error().text();
  }
  for (const auto& d : f.dialer.dialled()) EXPECT_EQ(d, "93.184.216.34:80");

  location = "http://mirror.example/final";
  auto ok = f.fetch("http://93.184.216.34");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(f.dialer.dialled().back(), "93.184.216.35:80");

  location = "/again";  // a redirect loop
  const size_t before = f.server.targets().size();
  auto loop = f.fetch("http://93.184.216.34");
  ASSERT_FALSE(loop);
  EXPECT_NE(loop.error().text().find("stopped after 10 redirects"), std::string::npos)
      << loop.error().text();
  // Ten requests; the tenth answer's redirect is not followed.
  EXPECT_EQ(f.server.targets().size() - before, 10u);

  // Nine redirects are followed.
  f.handler = [&](const std::string& target) {
    const int hop = target.starts_with("/hop/") ? std::stoi(target.substr(5)) : 0;
    if (hop == 9) return TestServer::Reply{200, "OK", {}, toString(f.shard)};
    return TestServer::Reply{302, "Found", {{"Location", "/hop/" + std::to_string(hop + 1)}}, ""};
  };
  auto nine = f.fetch("http://93.184.216.34");
  ASSERT_TRUE(nine) << nine.error().text();
  EXPECT_EQ(f.server.targets().back(), "/hop/9");
}

TEST(GuardedFetch, StatusSizeAndContent) {
  Fixture f;
  f.handler = [](const std::string&) { return TestServer::Reply{404, "Not Found", {}, "gone"}; };
  auto missing = f.fetch("http://93.184.216.34/");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "http miner http://93.184.216.34/: 404 Not Found");

  Bytes other = randomBytes(10'000, 2);
  f.handler = [&](const std::string&) { return TestServer::Reply{200, "OK", {}, toString(other)}; };
  auto wrong = f.fetch("http://93.184.216.34");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "http miner http://93.184.216.34: shard hash mismatch: got " +
                                      storage::ShardHash(other) + " want " + f.hash);

  // Only a CID: the request names its digest, and only the CID is checked.
  f.handler = [&](const std::string&) {
    return TestServer::Reply{200, "OK", {}, toString(f.shard)};
  };
  auto byCid = FetchShardHTTP(Context(), &f.client, "http://93.184.216.34", "", f.cid, "");
  ASSERT_TRUE(byCid) << byCid.error().text();
  EXPECT_EQ(f.server.targets().back(), "/shards/" + hexEncode(sha256(f.shard)) + ".bin");
  auto badCid =
      FetchShardHTTP(Context(), &f.client, "http://93.184.216.34", "", rawCIDForBytes(other), "");
  ASSERT_FALSE(badCid);
  EXPECT_EQ(badCid.error().text(),
            "http miner http://93.184.216.34: shard cid does not match content");

  auto none = FetchShardHTTP(Context(), &f.client, "http://93.184.216.34", "", "", "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "p2pnet: hash or sha2-256 cid is required for the HTTP fallback");

  // Escaping of the key and the intent.
  (void)FetchShardHTTP(Context(), &f.client, "http://93.184.216.34//", "0XABcd", "", "a/b&c d?");
  EXPECT_EQ(f.server.targets().back(), "/shards/abcd.bin?intent=a%2Fb%26c+d%3F");
  (void)FetchShardHTTP(Context(), &f.client, "http://93.184.216.34", "x/../y", "", "");
  EXPECT_EQ(f.server.targets().back(), "/shards/x%2F..%2Fy.bin");
}

TEST(GuardedFetch, SizeCap) {
  Fixture f;
  Bytes big = randomBytes(kMaxFetchedShard, 3);
  const std::string bigHash = storage::ShardHash(big);
  std::string body = toString(big);
  f.handler = [&](const std::string&) { return TestServer::Reply{200, "OK", {}, body}; };
  auto exact = FetchShardHTTP(Context(), &f.client, "http://93.184.216.34", bigHash, "", "");
  ASSERT_TRUE(exact) << exact.error().text();
  EXPECT_EQ(exact->size(), kMaxFetchedShard);
  body.push_back('x');
  auto over = FetchShardHTTP(Context(), &f.client, "http://93.184.216.34", bigHash, "", "");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "shard from http://93.184.216.34 exceeds 67108864 bytes");
}

TEST(GuardedFetch, WholeRequestTimeOut) {
  Fixture f;
  f.handler = [&](const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    return TestServer::Reply{200, "OK", {}, toString(f.shard)};
  };
  GuardedSettings quick;
  quick.requestTimeout = std::chrono::milliseconds(200);
  GuardedClient client(f.resolver, f.dialer, quick);
  const auto start = std::chrono::steady_clock::now();
  auto r = FetchShardHTTP(Context(), &client, "http://93.184.216.34", f.hash, "", "");
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
  EXPECT_EQ(r.error().text(), "GET \"http://93.184.216.34/shards/" + f.hash +
                                  ".bin\": timeout: no complete answer within 200ms");

  std::stop_source stop;
  stop.request_stop();
  auto canceled =
      FetchShardHTTP(Context(stop.get_token()), &f.client, "http://93.184.216.34", f.hash, "", "");
  ASSERT_FALSE(canceled);
  EXPECT_NE(canceled.error().text().find("context canceled"), std::string::npos);
}

TEST(GuardedFetch, TheRealResolverAndDialerRefuseThisMachine) {
  TestServer server([](const std::string&) { return TestServer::Reply{200, "OK", {}, "x"}; });
  GuardedClient client;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    auto r = client.get(Context(), fmt::format("http://{}:{}/x", host, server.port()), 10);
    ASSERT_FALSE(r) << host;
    EXPECT_NE(r.error().text().find("not a public address"), std::string::npos) << r.error().text();
  }
  EXPECT_TRUE(server.targets().empty());
}

TEST(GuardedFetch, AddressBlockedTable) {
  for (const char* ip : {"127.0.0.1",
                         "10.255.0.1",
                         "172.31.255.255",
                         "192.168.255.1",
                         "169.254.0.1",
                         "100.127.255.255",
                         "192.0.0.8",
                         "192.0.2.1",
                         "198.19.255.255",
                         "198.51.100.1",
                         "203.0.113.200",
                         "240.0.0.1",
                         "239.255.255.255",
                         "::1",
                         "::",
                         "fe80::abcd",
                         "febf::1",
                         "fc00::",
                         "fdff::1",
                         "ff05::2",
                         "2001:db8:ffff::1",
                         "::ffff:192.168.1.1",
                         "::ffff:0.0.0.0"}) {
    EXPECT_TRUE(AddressBlocked(parseIp(ip))) << ip;
  }
  for (const char* ip : {"1.1.1.1", "8.8.8.8", "100.63.255.255", "100.128.0.0", "172.32.0.1",
                         "192.0.1.1", "198.20.0.1", "223.255.255.255", "2606:4700::1111",
                         "2001:db9::1", "fec0::1", "::ffff:8.8.8.8"}) {
    EXPECT_FALSE(AddressBlocked(parseIp(ip))) << ip;
  }
  EXPECT_TRUE(AddressBlocked({}));
  EXPECT_TRUE(AddressBlocked(Bytes(5, 1)));
}

}  // namespace
}  // namespace korvel::miner
