// Drives the real korvel-miner program on loopback and times its HTTP service against two
// baselines: whole-shard uploads (HTTP, then the libp2p upload protocol) against hashing and
// durably writing the same bytes, and shard downloads against an nginx that the calling script
// runs. The fake network runs in this process and assigns every shard to the miner, so uploads
// pass the enforced authorization.
//
//   http_service_driver -miner PATH -work DIR -nginx-url URL -nginx-root DIR
//                       [-uploads N] [-get-seconds S]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "chain/address.h"
#include "crypto/eth_address.h"
#include "crypto/secp256k1.h"
#include "crypto/sha256.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/run_sync.h"
#include "math/int.h"
#include "p2pnet/host.h"
#include "p2pnet/upload_client.h"
#include "testing/fake_network/fake_network.h"
#include "uploadauth/ids.h"
#include "uploadauth/typed_data.h"
#include "util/base64.h"
#include "util/context.h"
#include "util/hex.h"
#include "x/storage/types/shard_merkle.h"

extern char** environ;

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace fs = std::filesystem;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using korvel::Bytes;
using korvel::BytesView;

constexpr char kMinerKey[] = "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
constexpr char kOwnerKey[] = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr uint64_t kEvmChainId = 70'361;  // the testnet preset's, which the miner derives
constexpr size_t kShardSize = 4 << 20;
constexpr int kUploadClients = 8;
// libp2p uploaders: the miner takes at most 4 at once from one IP address, 2 from one peer, so
// each client thread is a host of its own.
constexpr int kP2PClients = 4;
constexpr int kGetClients = 16;
const std::string kIntent = "intent_" + std::string(64, 'b');

// The miner this run started, ended on every way out of the driver.
std::atomic<pid_t> gMinerPid{-1};

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "http_service_driver: %s\n", message.c_str());
  if (const pid_t pid = gMinerPid.load(); pid > 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  std::exit(1);
}

extern "C" void onSignal(int signo) {
  if (const pid_t pid = gMinerPid.load(); pid > 0) ::kill(pid, SIGKILL);
  ::_exit(128 + signo);
}

Bytes shardBytes(uint64_t seed) {
  Bytes b(kShardSize);
  std::mt19937_64 rng(seed * 0x9e3779b97f4a7c15ULL + 1);
  for (size_t i = 0; i < b.size(); i += 8) {
    const uint64_t v = rng();
    std::memcpy(b.data() + i, &v, 8);
  }
  return b;
}

std::string bech32Of(const korvel::Secp256k1PrivateKey& key) {
  const auto eth = korvel::ethAddress(key.publicKey());
  return korvel::chain::accAddressToBech32(BytesView(eth.data(), eth.size()));
}

std::string hexOf(const korvel::Secp256k1PrivateKey& key) {
  const auto eth = korvel::ethAddress(key.publicKey());
  return "0x" + korvel::hexEncode(BytesView(eth.data(), eth.size()));
}

uint16_t freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    die("no free port");
  }
  const uint16_t port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// The miner program with its key on standard input and its log in a file.
class MinerProcess {
 public:
  MinerProcess(const std::string& binary, const std::vector<std::string>& args,
               const std::string& home, const std::string& logPath) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) die("pipe");
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log < 0) die("open " + logPath);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&fa, log, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&fa, log, STDERR_FILENO);
    std::vector<std::string> argv{binary};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    // Its own HOME, so its volume lock is this run's alone.
    std::vector<std::string> env{"HOME=" + home};
    for (char** e = environ; *e != nullptr; ++e) {
      if (!std::string_view(*e).starts_with("HOME=")) env.emplace_back(*e);
    }
    std::vector<char*> cenv;
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, cargv.data(), cenv.data()) != 0) {
      die("cannot start " + binary);
    }
    gMinerPid = pid_;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(log);
    const std::string key = std::string(kMinerKey) + "\n";
    if (::write(in[1], key.data(), key.size()) != static_cast<ssize_t>(key.size())) die("key");
    ::close(in[1]);
  }
  ~MinerProcess() { stop(); }

  pid_t pid() const { return pid_; }
  bool alive() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // A field of /proc/PID/status in kB.
  long statusKb(const std::string& field) const {
    std::ifstream in(fmt::format("/proc/{}/status", pid_));
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
  }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        gMinerPid = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    gMinerPid = -1;
  }

 private:
  pid_t pid_ = -1;
};

// One keep-alive connection; bodies land in a buffer reused across answers.
class Client {
 public:
  Client(const std::string& host, uint16_t port) : stream_(ioc_), host_(host) {
    stream_.connect(tcp::endpoint(boost::asio::ip::make_address(host), port));
    stream_.socket().set_option(tcp::no_delay(true));
    body_.resize(kShardSize + (1 << 20));
  }

  // The status; the body's bytes are counted in bodySize().
  int send(http::verb method, const std::string& target, const std::string* body) {
    if (body != nullptr) {
      // Sent from the caller's buffer: the request copies no body.
      http::request<http::empty_body> head{method, target, 11};
      head.set(http::field::host, host_);
      head.set(http::field::content_type, "application/json");
      head.content_length(body->size());
      head.keep_alive(true);
      http::request_serializer<http::empty_body> sr{head};
      http::write_header(stream_, sr);
      boost::asio::write(stream_, boost::asio::buffer(*body));
    } else {
      http::request<http::empty_body> req{method, target, 11};
      req.set(http::field::host, host_);
      req.keep_alive(true);
      http::write(stream_, req);
    }
    // The header through Beast, the body straight from the socket into the reused buffer,
    // so the client costs one copy per byte and stays out of the way of the servers.
    http::response_parser<http::empty_body> p;
    http::read_header(stream_, buf_, p);
    const auto length = p.content_length();
    if (!length) die("an answer without Content-Length");
    if (*length > body_.size()) die("answer larger than a shard");
    size_ = static_cast<size_t>(*length);
    const size_t buffered = std::min(buf_.size(), size_);
    boost::asio::buffer_copy(boost::asio::buffer(body_.data(), buffered), buf_.data());
    buf_.consume(buffered);
    boost::asio::read(stream_.socket(),
                      boost::asio::buffer(body_.data() + buffered, size_ - buffered));
    return static_cast<int>(p.get().result_int());
  }
  size_t bodySize() const { return size_; }
  std::string_view bodyText() const { return {body_.data(), size_}; }

 private:
  boost::asio::io_context ioc_;
  beast::tcp_stream stream_;
  std::string host_;
  beast::flat_buffer buf_;
  std::string body_;
  size_t size_ = 0;
};

struct Url {
  std::string host;
  uint16_t port = 0;
  std::string target;
};

Url parseUrl(const std::string& url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) die("want an http:// URL: " + url);
  const std::string rest = url.substr(kScheme.size());
  const size_t slash = rest.find('/');
  const std::string authority = rest.substr(0, slash);
  const size_t colon = authority.rfind(':');
  if (colon == std::string::npos) die("want a port in " + url);
  return {authority.substr(0, colon), static_cast<uint16_t>(std::stoi(authority.substr(colon + 1))),
          slash == std::string::npos ? "/" : rest.substr(slash)};
}

double mbPerSecond(size_t bytes, Clock::duration d) {
  return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(d).count();
}

// Runs work(i) for i in [0, n) over the given threads; returns the wall time.
template <class Work>
Clock::duration overThreads(int threads, size_t n, Work work) {
  std::atomic<size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::jthread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (size_t i; (i = next.fetch_add(1)) < n;) work(t, i);
    });
  }
  pool.clear();
  return Clock::now() - start;
}

// Round r of a comparison: first then second, the other way round in odd rounds, so that a
// change in the machine's load weighs on both sides alike.
template <class First, class Second>
void inTurn(size_t r, First first, Second second) {
  if (r % 2 == 0) {
    first();
    second();
  } else {
    second();
    first();
  }
}

// GETs of one target with keep-alive clients for a while; MB/s of bodies received.
double getThroughput(const Url& url, int clients, Clock::duration length, size_t want) {
  std::atomic<size_t> bytes{0};
  std::atomic<bool> stop{false};
  std::vector<std::jthread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < clients; ++t) {
    pool.emplace_back([&] {
      Client c(url.host, url.port);
      size_t mine = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        const int status = c.send(http::verb::get, url.target, nullptr);
        if (status != 200 || c.bodySize() != want) {
          die(fmt::format("GET {} answered {} with {} bytes", url.target, status, c.bodySize()));
        }
        mine += c.bodySize();
      }
      bytes += mine;
    });
  }
  std::this_thread::sleep_for(length);
  stop = true;
  pool.clear();
  return mbPerSecond(bytes.load(), Clock::now() - start);
}

// The baseline for an upload: the work the miner cannot leave out. Both hashes a stored shard
// needs (the root, and the plain SHA-256 that its CID carries, as the documents state no CID),
// and a durable write: a partial file, write, fsync, close, rename into place, fsync of the
// directory.
void hashAndSync(const Bytes& data, const std::string& dir, size_t i) {
  // Root and CID digest in the one pass the miner uses, so the limit is the fastest hash.
  const auto digests = korvel::storage::shardDigests(data);
  if (digests.root.empty()) die("empty shard hash");
  const std::string path = fmt::format("{}/{}.bin", dir, i);
  const std::string partial = path + ".part";
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) die("open " + partial);
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) die("write " + partial);
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) die("fsync " + partial);
  if (::close(fd) != 0) die("close " + partial);
  if (::rename(partial.c_str(), path.c_str()) != 0) die("rename " + partial);
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0 || ::fsync(dfd) != 0) die("fsync " + dir);
  ::close(dfd);
}

struct Options {
  std::string miner, work, nginxUrl, nginxRoot;
  size_t uploads = 240;
  int getSeconds = 20;
};

Options parseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view a = argv[i];
    const std::string v = argv[i + 1];
    if (a == "-miner") {
      o.miner = v;
    } else if (a == "-work") {
      o.work = v;
    } else if (a == "-nginx-url") {
      o.nginxUrl = v;
    } else if (a == "-nginx-root") {
      o.nginxRoot = v;
    } else if (a == "-uploads") {
      o.uploads = std::stoul(v);
    } else if (a == "-get-seconds") {
      o.getSeconds = std::stoi(v);
    } else {
      die(fmt::format("unknown flag {}", a));
    }
  }
  if (argc % 2 == 0 || o.miner.empty() || o.work.empty() || o.nginxUrl.empty() ||
      o.nginxRoot.empty() || o.uploads < kUploadClients) {
    die("usage: -miner PATH -work DIR -nginx-url URL -nginx-root DIR [-uploads N>=8] "
        "[-get-seconds S]");
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const Options opt = parseArgs(argc, argv);
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGPIPE, SIG_IGN);
  const auto minerKey = *korvel::Secp256k1PrivateKey::fromHex(kMinerKey);
  const auto ownerKey = *korvel::Secp256k1PrivateKey::fromHex(kOwnerKey);
  const std::string minerBech = bech32Of(minerKey);
  const std::string minerHex = hexOf(minerKey);
  const size_t warmups = kUploadClients;
  const size_t total = warmups + opt.uploads;

  // The network: a funded miner account, and one intent of the owner whose segment i shard 0
  // is shard i, assigned to the miner.
  korvel::testing::FakeNetwork net;
  net.setMiningParamsJson(
      R"({"min_miner_stake":"1000000000000000000000","min_miner_capacity_bytes":1000000000,)"
      R"("reward_capacity_bytes_per_kvl":1000000000})");
  net.addAccount(minerBech, 1, 0, korvel::math::Int(10'000) * korvel::math::Int(10).pow(18));

  std::fprintf(stderr, "building %zu shards of %zu bytes with their documents...\n", total,
               kShardSize);
  const int64_t expiry = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count() +
                         600;  // the miner takes at most 15 minutes ahead
  korvel::testing::storagepb::Intent intent;
  intent.set_intent_id(kIntent);
  intent.set_user(bech32Of(ownerKey));
  // Segments [0, total) go over HTTP, [total, 2 total) over libp2p (documents without the data).
  std::vector<std::string> bodies(2 * total);
  std::vector<std::string> hashes(2 * total);
  overThreads(static_cast<int>(std::thread::hardware_concurrency()), 2 * total, [&](int, size_t i) {
    const Bytes data = shardBytes(i);
    hashes[i] = korvel::storage::ShardHash(data);
    korvel::uploadauth::UploadMessage msg;
    msg.IntentID = *korvel::uploadauth::ParseIntentID(kIntent);
    msg.ShardHash = *korvel::uploadauth::ParseShardHash(hashes[i]);
    msg.ShardSize = data.size();
    msg.Miner = *korvel::parseEthAddress(minerHex);
    msg.Nonce = 1000 + i;
    msg.Expiry = static_cast<uint64_t>(expiry);
    const auto sig = korvel::uploadauth::Sign(kEvmChainId, ownerKey, msg);
    nlohmann::json doc = {
        {"intent_id", kIntent},
        {"user", korvel::toChecksumAddress(korvel::ethAddress(ownerKey.publicKey()))},
        {"segment_id", i},
        {"shard_index", 0},
        {"shard_hash", hashes[i]},
        {"shard_size", data.size()},
        {"data_base64", korvel::base64Encode(data)},
        {"auth",
         {{"signature", "0x" + korvel::hexEncode(BytesView(sig.data(), sig.size()))},
          {"nonce", msg.Nonce},
          {"expiry", msg.Expiry}}}};
    if (i >= total) doc.erase("data_base64");
    bodies[i] = doc.dump();
  });
  for (size_t i = 0; i < 2 * total; ++i) {
    auto* a = intent.add_assignments();
    a->set_miner_address(minerBech);
    a->set_segment_index(static_cast<int64_t>(i));
    a->set_shard_index(0);
    a->set_shard_hash(hashes[i]);
    a->set_shard_size(static_cast<int64_t>(kShardSize));
  }
  net.setIntent(intent);

  // The miner.
  const uint16_t port = freePort();
  const uint16_t p2pPort = freePort();
  const std::string data = opt.work + "/miner-data";
  const std::string logPath = opt.work + "/miner.log";
  // clang-format off
  MinerProcess miner(opt.miner,
      {"-gateway", net.gatewayUrl(), "-chain-rpc", net.chainRpcUrl(), "-key-stdin",
       "-data", data, "-addr", fmt::format("127.0.0.1:{}", port),
       "-endpoint", fmt::format("http://miner.example.net:{}", port),
       "-capacity", "1000000000", "-min-free-disk", "0", "-upload-auth", "enforce",
       "-p2p-listen", fmt::format("/ip4/127.0.0.1/tcp/{}", p2pPort)},
      opt.work, logPath);
  // clang-format on
  bool up = false;
  for (int i = 0; i < 600 && !up && miner.alive(); ++i) {
    try {
      Client c("127.0.0.1", port);
      up = c.send(http::verb::get, "/health", nullptr) == 200;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (!up) {
    std::ifstream in(logPath);
    std::stringstream log;
    log << in.rdbuf();
    die("the miner did not come up; its log:\n" + log.str());
  }

  // (a) Uploads: a warm-up round, then the timed ones, 8 keep-alive clients.
  std::vector<std::unique_ptr<Client>> clients;
  for (int t = 0; t < kUploadClients; ++t)
    clients.push_back(std::make_unique<Client>("127.0.0.1", port));
  auto upload = [&](int t, size_t i) {
    const int status = clients[t]->send(http::verb::post, "/upload", &bodies[i]);
    if (status != 201) {
      die(fmt::format("upload {} answered {}: {}", i, status, clients[t]->bodyText()));
    }
    std::string().swap(bodies[i]);
  };
  overThreads(kUploadClients, warmups, upload);

  // The baseline: the same bytes hashed and durably written into the same file system. Both run
  // in alternating rounds, so a change in the machine's load or the disk's state weighs on
  // both alike.
  const std::string baseDir = opt.work + "/baseline";
  fs::create_directories(baseDir);
  constexpr size_t kRounds = 4;
  Clock::duration uploadTime{}, baseTime{};
  std::fprintf(stderr, "timing %zu uploads and as many baseline writes over %d threads...\n",
               opt.uploads, kUploadClients);
  for (size_t r = 0; r < kRounds; ++r) {
    const size_t from = opt.uploads * r / kRounds, to = opt.uploads * (r + 1) / kRounds;
    std::vector<Bytes> shards(to - from);
    overThreads(static_cast<int>(std::thread::hardware_concurrency()), shards.size(),
                [&](int, size_t i) { shards[i] = shardBytes(warmups + from + i); });
    auto uploads = [&] {
      uploadTime += overThreads(kUploadClients, to - from,
                                [&](int t, size_t i) { upload(t, warmups + from + i); });
    };
    auto baseline = [&] {
      baseTime += overThreads(kUploadClients, to - from,
                              [&](int, size_t i) { hashAndSync(shards[i], baseDir, from + i); });
    };
    inTurn(r, uploads, baseline);
  }
  clients.clear();
  const double uploadMB = mbPerSecond(opt.uploads * kShardSize, uploadTime);
  const double baseMB = mbPerSecond(opt.uploads * kShardSize, baseTime);

  // (a') The same over the libp2p upload protocol: raw bytes after a small header, no base64.
  Clock::duration p2pTime{}, p2pBaseTime{};
  {
    korvel::libp2p::IoThreads io(2);
    std::vector<std::shared_ptr<korvel::libp2p::Host>> hosts;
    for (int t = 0; t < kP2PClients; ++t) {
      std::vector<std::string> listen = {"/ip4/127.0.0.1/tcp/0"};
      auto h =
          korvel::p2pnet::NewHost(io.executor(), "", listen, std::nullopt, false, false, false);
      if (!h) die("libp2p client host: " + h.error().text());
      hosts.push_back(*h);
    }
    const auto minerPeer = korvel::libp2p::PeerId::fromPublicKey(
        korvel::libp2p::PrivateKey::fromSecp256k1(minerKey).publicKey());
    const std::vector<korvel::libp2p::Multiaddr> minerAddrs = {
        *korvel::libp2p::Multiaddr::parse(fmt::format("/ip4/127.0.0.1/tcp/{}", p2pPort))};
    auto p2pUpload = [&](int t, size_t i, const Bytes& shard) {
      auto r = korvel::p2pnet::UploadShardChunk(korvel::Context{}, hosts[t], minerPeer, minerAddrs,
                                                bodies[total + i], shard, 0, true);
      if (!r) die(fmt::format("libp2p upload {}: {}", i, r.error().text()));
    };
    {
      std::vector<Bytes> warm(kP2PClients);
      for (int t = 0; t < kP2PClients; ++t) warm[t] = shardBytes(total + t);
      overThreads(kP2PClients, warm.size(), [&](int t, size_t i) { p2pUpload(t, i, warm[i]); });
    }
    std::fprintf(stderr,
                 "timing %zu libp2p uploads and as many baseline writes over %d threads...\n",
                 opt.uploads, kP2PClients);
    for (size_t r = 0; r < kRounds; ++r) {
      const size_t from = opt.uploads * r / kRounds, to = opt.uploads * (r + 1) / kRounds;
      std::vector<Bytes> shards(to - from);
      overThreads(static_cast<int>(std::thread::hardware_concurrency()), shards.size(),
                  [&](int, size_t i) { shards[i] = shardBytes(total + kP2PClients + from + i); });
      auto uploads = [&] {
        p2pTime += overThreads(kP2PClients, to - from, [&](int t, size_t i) {
          p2pUpload(t, kP2PClients + from + i, shards[i]);
        });
      };
      auto baseline = [&] {
        p2pBaseTime += overThreads(kP2PClients, to - from, [&](int, size_t i) {
          hashAndSync(shards[i], baseDir, opt.uploads + from + i);
        });
      };
      inTurn(r, uploads, baseline);
    }
    for (auto& h : hosts) korvel::libp2p::runSync(io.executor(), h->close());
  }
  bodies.clear();
  bodies.shrink_to_fit();
  fs::remove_all(baseDir);
  const double p2pMB = mbPerSecond(opt.uploads * kShardSize, p2pTime);
  const double p2pBaseMB = mbPerSecond(opt.uploads * kShardSize, p2pBaseTime);

  // (b) Downloads of one stored shard, from the miner and from nginx serving the same bytes.
  {
    const Bytes first = shardBytes(0);
    std::ofstream out(opt.nginxRoot + "/shard.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(first.data()),
              static_cast<std::streamsize>(first.size()));
    if (!out) die("write the nginx copy");
  }
  const Url minerUrl{"127.0.0.1", port, fmt::format("/shards/{}?intent={}", hashes[0], kIntent)};
  const Url nginxUrl = parseUrl(opt.nginxUrl);
  const Clock::duration length = std::chrono::seconds(opt.getSeconds);
  std::fprintf(stderr, "timing GETs over %d clients, %d s each in %zu alternating rounds...\n",
               kGetClients, opt.getSeconds, kRounds);
  getThroughput(minerUrl, kGetClients, std::chrono::seconds(1), kShardSize);  // warm
  getThroughput(nginxUrl, kGetClients, std::chrono::seconds(1), kShardSize);
  // Alternating rounds, as for the uploads.
  double minerGetMB = 0, nginxGetMB = 0;
  const Clock::duration round = length / kRounds;
  for (size_t r = 0; r < kRounds; ++r) {
    const auto miner = [&] {
      minerGetMB += getThroughput(minerUrl, kGetClients, round, kShardSize);
    };
    const auto nginx = [&] {
      nginxGetMB += getThroughput(nginxUrl, kGetClients, round, kShardSize);
    };
    inTurn(r, miner, nginx);
  }
  minerGetMB /= kRounds;
  nginxGetMB /= kRounds;

  const long hwm = miner.statusKb("VmHWM");
  const long rss = miner.statusKb("VmRSS");
  miner.stop();

  std::printf(
      "uploads (%zu x 4 MiB, %d clients):   miner %8.1f MB/s   baseline %8.1f MB/s   "
      "ratio %.2f (goal >= 0.90)\n",
      opt.uploads, kUploadClients, uploadMB, baseMB, uploadMB / baseMB);
  std::printf(
      "libp2p uploads (%zu x 4 MiB, %d clients): miner %8.1f MB/s   baseline %8.1f MB/s   "
      "ratio %.2f (goal >= 0.90)\n",
      opt.uploads, kP2PClients, p2pMB, p2pBaseMB, p2pMB / p2pBaseMB);
  std::printf("GET /shards (4 MiB, %d clients):     miner %8.1f MB/s   nginx    %8.1f MB/s\n",
              kGetClients, minerGetMB, nginxGetMB);
  std::printf("GET /shards ratio miner/nginx: %.2f (goal >= 1.10)\n", minerGetMB / nginxGetMB);
  std::printf("miner peak memory (VmHWM): %.1f MiB (VmRSS at the end %.1f MiB)\n", hwm / 1024.0,
              rss / 1024.0);
  return 0;
}
