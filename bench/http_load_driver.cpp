// Hostile load on an HTTP server on loopback, for bench/http_load.sh: in each of three phases
// it tries N connections from one source address (half a request line; a GET of a large file
// that is never read; 4 KiB of random bytes), holds what the server keeps open, and meanwhile
// asks a health path from another address every 100 ms on a fresh connection and samples the
// server's threads and resident memory from /proc. One line of figures per phase, then the
// idle figures after the phases. Bounded in count and time; ends by itself.
//
//   http_load_driver -port P -pids PID[,PID...] -get PATH -health PATH
//                    [-source 127.0.0.2] [-count 20000] [-hold-seconds 10]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "http_load_driver: %s\n", what.c_str());
  std::exit(1);
}

struct Options {
  uint16_t port = 0;
  std::vector<int> pids;
  std::string get, health, source = "127.0.0.2";
  size_t count = 20000;
  int holdSeconds = 10;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i], v = argv[i + 1];
    if (a == "-port") {
      o.port = static_cast<uint16_t>(std::stoi(v));
    } else if (a == "-pids") {
      std::stringstream s(v);
      for (std::string p; std::getline(s, p, ',');) o.pids.push_back(std::stoi(p));
    } else if (a == "-get") {
      o.get = v;
    } else if (a == "-health") {
      o.health = v;
    } else if (a == "-source") {
      o.source = v;
    } else if (a == "-count") {
      o.count = std::stoul(v);
    } else if (a == "-hold-seconds") {
      o.holdSeconds = std::stoi(v);
    } else {
      die("unknown flag " + a);
    }
  }
  if (o.port == 0 || o.pids.empty() || o.get.empty() || o.health.empty())
    die("usage: -port P -pids PID[,PID...] -get PATH -health PATH [-source A] [-count N]");
  return o;
}

// Threads and resident KiB of the server's processes together.
std::pair<long, long> sample(const std::vector<int>& pids) {
  long threads = 0, rss = 0;
  for (int pid : pids) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("Threads:")) threads += std::stol(line.substr(8));
      if (line.starts_with("VmRSS:")) rss += std::stol(line.substr(6));
    }
  }
  return {threads, rss};
}

bool alive(const std::vector<int>& pids) {
  for (int pid : pids) {
    if (::kill(pid, 0) != 0) return false;
  }
  return true;
}

int openFrom(const std::string& source, uint16_t port, bool nonblocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, source.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
    ::close(fd);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0 && errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One health request on a fresh connection from 127.0.0.1: milliseconds to the status line,
// or -1 when none came within a second.
double healthOnce(uint16_t port, const std::string& path) {
  const auto start = Clock::now();
  const int fd = openFrom("127.0.0.1", port, false);
  if (fd < 0) return -1;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  char buf[64];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ::close(fd);
  if (n < 12 || std::string_view(buf, 12) != "HTTP/1.1 200") return -1;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct PhaseFigures {
  size_t attempted = 0, connected = 0, heldAtEnd = 0, healthFailures = 0, healthCount = 0;
  double healthMaxMs = 0;
  long maxThreads = 0, maxRssKiB = 0;
  bool serverAlive = true;
};

PhaseFigures runPhase(const Options& o, const std::string& payload) {
  PhaseFigures f;
  std::atomic<bool> done{false};
  std::mutex mu;
  std::thread prober([&] {
    while (!done.load()) {
      const double ms = healthOnce(o.port, o.health);
      const auto [threads, rss] = sample(o.pids);
      std::lock_guard lock(mu);
      ++f.healthCount;
      if (ms < 0) {
        ++f.healthFailures;
      } else {
        f.healthMaxMs = std::max(f.healthMaxMs, ms);
      }
      f.maxThreads = std::max(f.maxThreads, threads);
      f.maxRssKiB = std::max(f.maxRssKiB, rss);
      std::this_thread::sleep_for(100ms);
    }
  });

  std::vector<pollfd> open;  // connections we hold; payload sent once connected
  std::vector<bool> sent;
  const auto sweep = [&](int timeoutMs) {
    for (auto& p : open) p.events = POLLIN | POLLOUT;
    ::poll(open.data(), open.size(), timeoutMs);
    for (size_t i = 0; i < open.size(); ++i) {
      auto& p = open[i];
      if (p.fd < 0) continue;
      if (p.revents & (POLLERR | POLLHUP)) {
        ::close(p.fd);
        p.fd = -1;
        continue;
      }
      if ((p.revents & POLLOUT) && !sent[i]) {
        sent[i] = true;
        ++f.connected;
        (void)::send(p.fd, payload.data(), payload.size(), MSG_NOSIGNAL);
      }
      if (p.revents & POLLIN) {
        // The server's answer or its close: the answer is left unread, a close is followed.
        char c;
        const ssize_t n = ::recv(p.fd, &c, 1, MSG_PEEK);
        if (n == 0) {
          ::close(p.fd);
          p.fd = -1;
        }
      }
    }
    // Closed ones go, so descriptors free up for the next attempts.
    size_t w = 0;
    for (size_t i = 0; i < open.size(); ++i) {
      if (open[i].fd >= 0) {
        open[w] = open[i];
        sent[w] = sent[i];
        ++w;
      }
    }
    open.resize(w);
    sent.resize(w);
  };

  const auto deadline = Clock::now() + 120s;
  while (f.attempted < o.count && Clock::now() < deadline) {
    for (int k = 0; k < 200 && f.attempted < o.count; ++k) {
      const int fd = openFrom(o.source, o.port, true);
      if (fd < 0) break;  // out of descriptors or ports: sweep first
      ++f.attempted;
      open.push_back({fd, POLLIN | POLLOUT, 0});
      sent.push_back(false);
    }
    sweep(10);
  }
  const auto holdUntil = Clock::now() + std::chrono::seconds(o.holdSeconds);
  while (Clock::now() < holdUntil) sweep(100);
  f.heldAtEnd = open.size();
  f.serverAlive = alive(o.pids);
  done.store(true);
  prober.join();
  for (auto& p : open) ::close(p.fd);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  lim.rlim_cur = lim.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &lim);

  std::string random(4096, '\0');
  std::mt19937 rng(7);
  for (auto& c : random) c = static_cast<char>(rng());
  struct Phase {
    std::string name, payload;
  };
  const std::vector<Phase> phases = {
      {"half request line", "GET " + o.get.substr(0, o.get.size() / 2)},
      {"GET never read", "GET " + o.get + " HTTP/1.1\r\nHost: x\r\n\r\n"},
      {"4 KiB random bytes", random},
  };
  const auto [idleThreads0, idleRss0] = sample(o.pids);
  std::printf("idle before: threads %ld, rss %.1f MiB, health %.1f ms\n", idleThreads0,
              idleRss0 / 1024.0, healthOnce(o.port, o.health));
  bool ok = true;
  for (const auto& ph : phases) {
    const PhaseFigures f = runPhase(o, ph.payload);
    std::printf(
        "%-20s tried %zu, connected %zu, held at end %zu; health max %.1f ms, %zu of %zu "
        "failed; peak threads %ld, peak rss %.1f MiB; server %s\n",
        ph.name.c_str(), f.attempted, f.connected, f.heldAtEnd, f.healthMaxMs, f.healthFailures,
        f.healthCount, f.maxThreads, f.maxRssKiB / 1024.0, f.serverAlive ? "alive" : "GONE");
    std::fflush(stdout);
    ok = ok && f.serverAlive && f.healthFailures == 0;
    std::this_thread::sleep_for(3s);
  }
  std::this_thread::sleep_for(5s);
  const auto [idleThreads, idleRss] = sample(o.pids);
  std::printf("idle after: threads %ld, rss %.1f MiB, health %.1f ms\n", idleThreads,
              idleRss / 1024.0, healthOnce(o.port, o.health));
  return ok ? 0 : 1;
}
