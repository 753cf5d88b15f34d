/*
 * Each hop stream goes from the host's handler through serveHop to hop, which reads one request. A
 * reserve request records the peer's connection in reserved_; a later connect request looks it up
 * there, opens a stop stream on it and, once the target accepts, joins the two streams with two
 * pump tasks. The table is shared between streams and guarded by mu_. Host, handler and table are
 * tied by weak pointers, so the relay keeps neither the host nor a connection alive.
 */
#pragma once
// A minimal circuit relay for tests: it grants reservations (with a voucher signed by the key
// it is told to use, so a test can forge one), connects peers through them with the stop
// protocol, and pipes the bytes. Nothing here is used outside tests.

#include <array>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "libp2p/host/host.h"
#include "libp2p/io/net_error.h"
#include "libp2p/relay/messages.h"
#include "libp2p/relay/voucher.h"

namespace korvel::libp2p::relay::testing {

struct TestRelayOptions {
  // Signs the vouchers; the relay's own key when unset.
  std::optional<PrivateKey> voucherKey;
  bool sendVoucher = true;
  // Handed to both ends of every circuit.
  std::optional<Limit> limit;
  // Added to the wall clock to give one expiry, used in both the reservation and its voucher.
  uint64_t ttlSeconds = 3600;
};

class TestRelay : public std::enable_shared_from_this<TestRelay> {
 public:
  // The handler holds only a weak pointer, so the caller must keep the returned relay; once it is
  // gone, new hop streams are reset.
  static std::shared_ptr<TestRelay> attach(const std::shared_ptr<Host>& host,
                                           TestRelayOptions options = {}) {
    auto relay = std::shared_ptr<TestRelay>(new TestRelay(host, std::move(options)));
    std::weak_ptr<TestRelay> weak = relay;
    host->setStreamHandler(std::string(kHopProtocolId), [weak](std::shared_ptr<Stream> s) {
      return serveHop(weak, std::move(s));
    });
    return relay;
  }

  size_t reservations() const {
    std::lock_guard lock(mu_);
    return reserved_.size();
  }

 private:
  TestRelay(std::weak_ptr<Host> host, TestRelayOptions options)
      : host_(std::move(host)), options_(std::move(options)) {}

  static uint64_t nowUnix() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  }

  static Task<void> serveHop(std::weak_ptr<TestRelay> weak, std::shared_ptr<Stream> s) {
    auto self = weak.lock();
    if (!self) {
      s->reset();
      co_return;
    }
    co_await self->hop(std::move(s));
  }

  // Copies one direction until it ends. End of file becomes a half-close, so the other direction
  // can still finish; another read error resets both streams. The streams are taken by value so
  // they live as long as the copy.
  static Task<void> pump(std::shared_ptr<Stream> from, std::shared_ptr<Stream> to) {
    std::array<uint8_t, 64 * 1024> buf{};
    for (;;) {
      auto n = co_await from->readSome(buf);
      if (!n) {
        if (isNetError(n.error(), NetErrc::kEof)) {
          co_await to->closeWrite();
        } else {
          to->reset();
          from->reset();
        }
        co_return;
      }
      if (auto w = co_await to->write(BytesView(buf.data(), *n)); !w) {
        from->reset();
        co_return;
      }
    }
  }

  Task<void> answer(std::shared_ptr<Stream> s, Status status) {
    HopMessage m;
    m.status = status;
    co_await writeHop(*s, m);
    co_await s->close();
  }

  Task<void> hop(std::shared_ptr<Stream> s) {
    auto self = shared_from_this();
    auto host = host_.lock();
    if (!host) co_return;
    // Bounds the handshake only; it is lifted before piping, as a circuit may last longer than 30
    // s.
    s->setDeadline(Clock::now() + std::chrono::seconds(30));
    auto req = co_await readHop(*s);
    if (!req) {
      s->reset();
      co_return;
    }
    // Taken from the stream's connection, not from the request, so a peer can reserve only for
    // itself.
    const PeerId from = s->remotePeer();
    if (req->type == HopMessage::Type::kReserve) {
      const uint64_t expire = nowUnix() + options_.ttlSeconds;
      HopMessage ok;
      ok.status = Status::kOk;
      Reservation r;
      r.expire = expire;
      for (const auto& a : host->addrs()) r.addrs.push_back(withPeerId(a, host->id()));
      if (options_.sendVoucher) {
        const PrivateKey& key = options_.voucherKey ? *options_.voucherKey : host->identity();
        auto sealed = sealVoucher(key, Voucher{host->id(), from, expire});
        if (sealed) r.voucher = *sealed;
      }
      ok.reservation = r;
      ok.limit = options_.limit;
      {
        // The entry is stored before the OK goes out, so a peer that has its answer can be reached
        // at once. The block releases the mutex before the co_await, after which the coroutine may
        // resume on another thread.
        std::lock_guard lock(mu_);
        reserved_[from] = s->connection();
      }
      co_await writeHop(*s, ok);
      co_await s->close();
      co_return;
    }
    if (req->type != HopMessage::Type::kConnect || !req->peer) {
      co_await answer(s, Status::kMalformedMessage);
      co_return;
    }
    std::shared_ptr<Connection> target;
    {
      std::lock_guard lock(mu_);
      if (auto it = reserved_.find(req->peer->id); it != reserved_.end()) {
        // A connection that no longer exists gives null here and is answered like a missing
        // reservation.
        target = it->second.lock();
      }
    }
    if (!target || target->isClosed()) {
      co_await answer(s, Status::kNoReservation);
      co_return;
    }
    std::vector<std::string> protos = {std::string(kStopProtocolId)};
    // Opened on the very connection the target reserved with, so the relay never has to dial it.
    auto st = co_await host->newStreamOn(target, protos, Clock::now() + std::chrono::seconds(30));
    if (!st) {
      co_await answer(s, Status::kConnectionFailed);
      co_return;
    }
    auto stop = *st;
    stop->setDeadline(Clock::now() + std::chrono::seconds(30));
    StopMessage connect;
    connect.type = StopMessage::Type::kConnect;
    connect.peer = relay::Peer{from, {}};
    connect.limit = options_.limit;
    co_await writeStop(*stop, connect);
    auto accepted = co_await readStop(*stop);
    // A reply without a status also counts as a refusal, since an empty optional differs from kOk.
    if (!accepted || accepted->status != Status::kOk) {
      stop->reset();
      co_await answer(s, Status::kConnectionFailed);
      co_return;
    }
    HopMessage ok;
    ok.status = Status::kOk;
    ok.limit = options_.limit;
    // The OK must be written before the pumps start, because from then on the stream carries the
    // peers' raw bytes.
    if (auto w = co_await writeHop(*s, ok); !w) {
      stop->reset();
      co_return;
    }
    s->setDeadline({});
    stop->setDeadline({});
    // Both directions must run at once: one is detached, the other is awaited here.
    asio::co_spawn(stop->executor(), pump(stop, s), asio::detached);
    co_await pump(s, stop);
  }

  std::weak_ptr<Host> host_;
  TestRelayOptions options_;
  mutable std::mutex mu_;
  std::map<PeerId, std::weak_ptr<Connection>> reserved_;
};

}  // namespace korvel::libp2p::relay::testing
