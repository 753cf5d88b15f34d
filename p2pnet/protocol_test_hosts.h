#pragma once
// Real hosts on 127.0.0.1 for the shard protocol tests, and raw clients that speak the wire
// format byte by byte (so a test can send what no well-behaved client would).

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <thread>
#include <vector>

#include "libp2p/host/host.h"
#include "libp2p/io/io_threads.h"
#include "libp2p/io/net_error.h"
#include "libp2p/io/run_sync.h"
#include "libp2p/multiformats/varint.h"

namespace korvel::p2pnet::testhosts {

using namespace std::chrono_literals;

// The bytes a reader got before the stream ended, and how it ended.
struct Received {
  Bytes bytes;
  bool eof = false;  // a clean end (not a reset or a time-out)
};

inline libp2p::Task<Received> readToEnd(std::shared_ptr<libp2p::Stream> s) {
  Received out;
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n) {
      out.eof = libp2p::isNetError(n.error(), libp2p::NetErrc::kEof);
      co_return out;
    }
    out.bytes.insert(out.bytes.end(), buf.begin(), buf.begin() + static_cast<long>(*n));
  }
}

inline Bytes framed(std::string_view payload) {
  Bytes out = libp2p::encodeUvarint(payload.size());
  append(out, asBytes(payload));
  return out;
}

class ProtocolHosts : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& h : hosts_) run(h->close());
  }

  // ip other than 127.0.0.1: the host also dials from it (its listen address), as a second
  // machine would.
  std::shared_ptr<libp2p::Host> makeHost(const std::string& ip = "127.0.0.1") {
    libp2p::HostConfig cfg(*libp2p::PrivateKey::generateEd25519());
    cfg.listenAddrs = {*libp2p::Multiaddr::parse("/ip4/" + ip + "/tcp/0")};
    cfg.reusePort = ip != "127.0.0.1";
    cfg.identifyOnConnect = false;
    auto host = libp2p::Host::create(io_.executor(), cfg);
    EXPECT_TRUE(host.has_value());
    auto listened = run((*host)->listen());
    EXPECT_TRUE(listened.has_value()) << listened.error().text();
    hosts_.push_back(*host);
    return *host;
  }

  // A stream from client to server for protocol, connecting first.
  std::shared_ptr<libp2p::Stream> open(const std::shared_ptr<libp2p::Host>& client,
                                       const std::shared_ptr<libp2p::Host>& server,
                                       std::string_view protocol) {
    libp2p::PeerInfo info{server->id(), server->listenAddrs()};
    auto c = run(client->connect(info));
    EXPECT_TRUE(c.has_value()) << c.error().text();
    std::vector<std::string> protos = {std::string(protocol)};
    auto s = run(client->newStream(server->id(), protos));
    EXPECT_TRUE(s.has_value()) << s.error().text();
    return s ? *s : nullptr;
  }

  Result<> send(const std::shared_ptr<libp2p::Stream>& s, const Bytes& data) {
    return run(s->write(data));
  }

  // Everything the server sends until it ends the stream.
  Received receive(const std::shared_ptr<libp2p::Stream>& s) { return run(readToEnd(s)); }

  // Polls cond for up to limit (for state another thread changes).
  template <class F>
  static bool eventually(F cond, std::chrono::milliseconds limit = 5s) {
    const auto until = libp2p::Clock::now() + limit;
    while (!cond()) {
      if (libp2p::Clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  template <class T>
  T run(libp2p::Task<T> t) {
    return libp2p::runSync(io_.executor(), std::move(t));
  }

  libp2p::IoThreads io_{2};
  std::vector<std::shared_ptr<libp2p::Host>> hosts_;
};

// The same bytes the js peer makes: byte i = (i * 31 + 7 + (i >> 13)) mod 256.
inline Bytes pattern(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + 7 + (i >> 13));
  return out;
}

}  // namespace korvel::p2pnet::testhosts
