#pragma once
// For tests: a TCP listener on 127.0.0.1 that accepts and then either holds each connection
// without a word, as a wrong or stale address of a peer does, or closes it at once, as a peer
// that is down does.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace korvel::libp2p::testpeer {

class LoopbackListener {
 public:
  enum class OnAccept { kHoldSilent, kClose };

  explicit LoopbackListener(OnAccept what) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, what] {
      for (;;) {
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        accepted_.fetch_add(1);
        if (what == OnAccept::kClose) {
          ::close(c);
          continue;
        }
        std::lock_guard lock(mu_);
        held_.push_back(c);
      }
    });
  }
  ~LoopbackListener() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  std::string addr() const { return fmt::format("/ip4/127.0.0.1/tcp/{}", port_); }
  int accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<int> accepted_{0};
  std::mutex mu_;
  std::vector<int> held_;
};

struct SilentListener : LoopbackListener {
  SilentListener() : LoopbackListener(OnAccept::kHoldSilent) {}
};

struct ClosingListener : LoopbackListener {
  ClosingListener() : LoopbackListener(OnAccept::kClose) {}
};

}  // namespace korvel::libp2p::testpeer
