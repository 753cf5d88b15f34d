#include "libp2p/quic/conn.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <boost/asio/post.hpp>

#include "libp2p/io/net_error.h"
#include "libp2p/io/strand_call.h"
#include "libp2p/quic/cert.h"
#include "libp2p/quic/endpoint.h"
#include "libp2p/quic/local_path.h"
#include "libp2p/quic/stream.h"
#include "libp2p/quic/udp_io.h"

namespace korvel::libp2p::quic {

namespace {

constexpr size_t kMaxPacketsPerFlush = 64;
// Packets too large to share a segmented send go out this many to a system call.
constexpr size_t kLargePacketRun = 8;
constexpr size_t kMaxVecs = 16;

ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
          .count());
}

ngtcp2_duration nanos(std::chrono::milliseconds d) {
  return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

ngtcp2_cid randomCid(size_t n) {
  ngtcp2_cid cid;
  cid.datalen = n;
  gnutls_rnd(GNUTLS_RND_NONCE, cid.data, n);
  return cid;
}

QuicConn* self(void* p) { return static_cast<QuicConn*>(p); }

Error liberror(int rv, std::string_view what) {
  return netError(NetErrc::kIo, fmt::format("quic {}: {}", what, ngtcp2_strerror(rv)));
}

}  // namespace

QuicConn::QuicConn(std::shared_ptr<Endpoint> ep, Udp::endpoint remote, bool client)
    : ep_(std::move(ep)),
      config_(ep_->config()),
      remote_(remote),
      client_(client),
      timer_(ep_->strand()),
      handshakeWake_(ep_->strand()),
      streamsWake_(ep_->strand()),
      ackedWake_(ep_->strand()) {
  ref.get_conn = [](ngtcp2_crypto_conn_ref* r) {
    return static_cast<QuicConn*>(static_cast<TlsPeer*>(r->user_data))->conn_;
  };
  ref.user_data = static_cast<TlsPeer*>(this);
}

QuicConn::~QuicConn() {
  releaseWindow();
  if (conn_) ngtcp2_conn_del(conn_);
  if (tls_) gnutls_deinit(tls_);
}

const Strand& QuicConn::strand() const { return ep_->strand(); }

Result<std::shared_ptr<QuicConn>> QuicConn::client(std::shared_ptr<Endpoint> ep,
                                                   Udp::endpoint remote,
                                                   std::optional<PeerId> expected) {
  std::shared_ptr<QuicConn> c(new QuicConn(std::move(ep), remote, true));
  c->expected_ = std::move(expected);
  const ngtcp2_cid dcid = randomCid(18);
  const ngtcp2_cid scid = randomCid(kCidLen);
  if (auto r = c->init(dcid, scid, nullptr); !r) return fail(r.error());
  c->ep_->addCid(scid.data, scid.datalen, c);
  c->flush();
  return c;
}

Result<std::shared_ptr<QuicConn>> QuicConn::server(std::shared_ptr<Endpoint> ep,
                                                   Udp::endpoint remote, const ngtcp2_pkt_hd& hd) {
  std::shared_ptr<QuicConn> c(new QuicConn(std::move(ep), remote, false));
  const ngtcp2_cid scid = randomCid(kCidLen);
  if (auto r = c->init(hd.scid, scid, &hd); !r) return fail(r.error());
  c->ep_->addCid(scid.data, scid.datalen, c);
  c->ep_->addCid(hd.dcid.data, hd.dcid.datalen, c);
  return c;
}

Result<> QuicConn::init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_pkt_hd* hd) {
  ngtcp2_callbacks cb{};
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  if (client_) {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  } else {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  }
  cb.handshake_completed = onHandshakeCompleted;
  cb.recv_stream_data = onRecvStreamData;
  cb.stream_open = onStreamOpen;
  cb.acked_stream_data_offset = onAckedStreamData;
  cb.stream_close = onStreamClose;
  cb.stream_reset = onStreamReset;
  cb.stream_stop_sending = onStreamStopSending;
  cb.extend_max_local_streams_bidi = onExtendMaxLocalStreams;
  cb.extend_max_stream_data = onExtendMaxStreamData;
  cb.rand = onRand;
  cb.get_new_connection_id = onNewConnectionId;
  cb.remove_connection_id = onRemoveConnectionId;

  // The initial window is granted before we know anything of the peer, so only what the budget
  // can take; past it a connection gets the small floor and goes on slowly.
  budget_ = config_.receiveBudget ? config_.receiveBudget : std::make_shared<ReceiveBudget>(0);
  rxWindow_ = config_.initialConnectionWindow;
  if (!budget_->tryReserve(rxWindow_)) {
    budget_->noteFull();
    rxWindow_ = std::min(config_.initialConnectionWindow, config_.minConnectionWindow);
    budget_->reserve(rxWindow_);
  }

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp();
  // Window tuning is growWindow's and growStreamWindow's: every byte granted is counted.
  settings.max_window = 0;
  settings.max_stream_window = 0;
  settings.handshake_timeout = nanos(config_.handshakeTimeout);
  // A path inside this host carries datagrams of its MTU at once, and the per-packet costs
  // (AEAD set-up, header protection, ACKs, system calls) are most of a transfer's. Cubic there
  // holds its window near twice the delivery rate times the smallest RTT seen, which the
  // scheduling jitter of a busy machine keeps far below the path's capacity; BBR paces by the
  // measured rate instead. Other paths keep the standard size with path MTU discovery.
  if (auto local = localPathUdpPayload(remote_)) {
    txPayload_ = *local;
    settings.max_tx_udp_payload_size = txPayload_;
    settings.no_tx_udp_payload_size_shaping = 1;
    settings.no_pmtud = 1;
    settings.cc_algo = NGTCP2_CC_ALGO_BBR2;
  }

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = config_.initialStreamWindow;
  params.initial_max_stream_data_bidi_remote = config_.initialStreamWindow;
  params.initial_max_stream_data_uni = 0;
  params.initial_max_data = rxWindow_;
  params.initial_max_streams_bidi = config_.maxIncomingStreams;
  params.initial_max_streams_uni = 0;
  params.max_idle_timeout = nanos(config_.idleTimeout);
  params.active_connection_id_limit = 4;
  params.max_udp_payload_size = config_.maxUdpPayload;
  if (hd) {
    params.original_dcid = hd->dcid;
    params.stateless_reset_token_present = 1;
    gnutls_rnd(GNUTLS_RND_NONCE, params.stateless_reset_token, sizeof params.stateless_reset_token);
  }

  auto local = ep_->localEndpoint();
  auto remote = remote_;
  ngtcp2_path path{};
  path.local.addr =
      const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
  path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote.data());
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());

  int rv = client_ ? ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                            &settings, &params, nullptr, this)
                   : ngtcp2_conn_server_new(&conn_, &dcid, &scid, &path, hd->version, &cb,
                                            &settings, &params, nullptr, this);
  if (rv != 0) return fail(liberror(rv, "connection"));
  auto session = ep_->tls().newSession(!client_, *this);
  if (!session) return fail(session.error());
  tls_ = *session;
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  ngtcp2_conn_set_keep_alive_timeout(conn_, nanos(config_.keepAlive));
  return {};
}

int QuicConn::checkPeerCertificate(BytesView der) {
  auto key = verifyCertificate(der);
  if (!key) {
    handshakeError_ = key.error();
    return -1;
  }
  PeerId id = PeerId::fromPublicKey(*key);
  if (expected_ && id != *expected_) {
    handshakeError_ =
        errorf("peer id mismatch: expected {}, got {}", expected_->toString(), id.toString());
    return -1;
  }
  remoteKey_ = *std::move(key);
  remotePeer_ = std::move(id);
  return 0;
}

void QuicConn::onPacket(const Udp::endpoint& from, const uint8_t* data, size_t n) {
  if (closed_) return;
  auto keep = shared_from_this();
  auto local = ep_->localEndpoint();
  Udp::endpoint remote = from;
  ngtcp2_path path{};
  path.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(local.data());
  path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(remote.data());
  path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, n, timestamp());
  if (rv != 0) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    switch (rv) {
      case NGTCP2_ERR_DRAINING:
        teardown(netError(NetErrc::kClosed));
        return;
      case NGTCP2_ERR_DROP_CONN:
        teardown(netError(NetErrc::kClosed));
        return;
      case NGTCP2_ERR_CRYPTO:
        ngtcp2_connection_close_error_set_transport_error_tls_alert(
            &ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
        closeWith(handshakeError_ ? *handshakeError_ : liberror(rv, "handshake"), &ccerr);
        return;
      default:
        ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
        closeWith(liberror(rv, "read"), &ccerr);
        return;
    }
  }
  if (from != remote_) remote_ = from;  // the peer moved (a NAT rebinding)
  // Once for all the datagrams this wake-up read: one answer acknowledges them all.
  scheduleFlush();
}

void QuicConn::scheduleFlush() {
  if (flushPosted_ || closed_) return;
  flushPosted_ = true;
  asio::post(strand(), [self = shared_from_this()] {
    self->flushPosted_ = false;
    self->flush();
  });
}

void QuicConn::queueSend(QuicStream* s) {
  if (!s->queued_ && !s->blocked_ && !s->closed_ && s->hasUnsent()) {
    s->queued_ = true;
    sendQueue_.push_back(s->shared_from_this());
  }
  scheduleFlush();
}

void QuicConn::flush() {
  if (closed_ || !conn_) return;
  auto keep = shared_from_this();
  // Handshake packets stay at the standard size: a peer's limit is not known before its
  // transport parameters, and ngtcp2 pads an Initial to the whole buffer.
  const size_t payload = handshakeDone_ ? txPayload_ : kStandardUdpPayload;
  // Packets of equal size go out together in one segmented send; a shorter one ends the run.
  // Packets too large for that go out a run at a time.
  const size_t capacity =
      2 * payload <= kMaxSegmentedBytes ? kMaxSegmentedBytes : kLargePacketRun * payload;
  uint8_t* const batch = ep_->sendBuffer(capacity);
  size_t used = 0;
  size_t segment = 0;
  auto sendBatch = [&] {
    if (used > 0) ep_->sendPackets(remote_, batch, used, segment);
    used = 0;
    segment = 0;
  };
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_tstamp ts = timestamp();
  const size_t maxPackets =
      std::clamp<size_t>(ngtcp2_conn_get_send_quantum(conn_) / payload, 1, kMaxPacketsPerFlush);
  size_t packets = 0;
  bool more = false;
  for (;;) {
    // The stream being written is out of the queue meanwhile: ngtcp2's callbacks may change
    // the queue (a stream closing) while it writes.
    std::shared_ptr<QuicStream> s;
    const uint64_t left = ngtcp2_conn_get_max_data_left(conn_);
    while (!sendQueue_.empty()) {
      auto front = sendQueue_.front();
      if (front->closed_ || front->blocked_ || !front->hasUnsent()) {
        front->queued_ = false;
        sendQueue_.pop_front();
        continue;
      }
      if (left == 0 && front->sent_ < front->end_) break;
      s = std::move(front);
      sendQueue_.pop_front();
      break;
    }
    auto requeue = [this, &s](bool atFront) {
      if (!s) return;
      if (!s->closed_ && !s->blocked_ && s->hasUnsent()) {
        if (atFront) {
          sendQueue_.push_front(s);
        } else {
          sendQueue_.push_back(s);  // round robin between streams
        }
      } else {
        s->queued_ = false;
      }
    };
    std::array<ngtcp2_vec, kMaxVecs> vecs{};
    size_t vcnt = 0;
    bool fin = false;
    int64_t id = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    // Connection credit short of a packet for each waiting stream and one more is shared out:
    // equal parts for the waiting streams and one left for a stream yet to come, down to
    // standard-sized packets. So one large packet cannot take all of a small window while the
    // other streams have not even opened.
    bool shared = false;
    size_t share = SIZE_MAX;
    if (s) {
      const size_t waiting = sendQueue_.size() + 1;
      if (left < (waiting + 1) * payload) {
        shared = waiting > 1;
        share = static_cast<size_t>(std::max<uint64_t>(
            left / (waiting + 1), std::min<uint64_t>(left, kStandardUdpPayload)));
      }
    }
    if (s) {
      id = s->id_;
      vcnt = s->unsentVecs(vecs.data(), vecs.size(), share, fin);
      if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    // A packet that is still being filled (WRITE_MORE) stays at this same place.
    uint8_t* dest = batch + used;
    ngtcp2_ssize written = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, dest, payload, &written,
                                                     flags, id, vecs.data(), vcnt, ts);
    if (closed_) return;
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED && s) {
        s->blocked_ = true;
        requeue(false);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR && s) {
        s->writeShut_ = true;
        requeue(false);
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE && s) {
        s->onSent(static_cast<size_t>(written), fin);
        // The rest of the packet goes to the next stream when this one had only its share.
        requeue(!shared);
        continue;
      }
      sendBatch();
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, static_cast<int>(n), nullptr,
                                                               0);
      closeWith(liberror(static_cast<int>(n), "write"), &ccerr);
      return;
    }
    if (s && written >= 0) s->onSent(static_cast<size_t>(written), fin);
    requeue(n == 0);
    if (n == 0) break;
    const auto len = static_cast<size_t>(n);
    if (len > largestSent_.load(std::memory_order_relaxed))
      largestSent_.store(len, std::memory_order_relaxed);
    if (segment == 0) {
      segment = len;
      used = len;
    } else if (len == segment) {
      used += len;
    } else if (len < segment) {
      used += len;
      sendBatch();
    } else {
      // Longer than the run: the run goes first, this packet starts the next one.
      ep_->sendPackets(remote_, batch, used, segment);
      std::memmove(batch, dest, len);
      used = len;
      segment = len;
    }
    if (++packets >= maxPackets) {
      more = true;
      break;
    }
    if (used + payload > capacity) sendBatch();
  }
  sendBatch();
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  if (more) {
    // A send quantum went out and more may be ready: the rest follows after one turn of the
    // event loop, so other connections get theirs. Waiting for the timer instead cost a wake-up
    // and a timer setting per quantum. A timer stays armed for ngtcp2's other deadlines.
    scheduleFlush();
    if (armedExpiry_ != kNoExpiry) return;
  }
  armTimer();
}

void QuicConn::armTimer() {
  if (closed_) return;
  const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
  // Setting the timer is a system call, and nearly every flush moves the deadline: one that
  // moved later is left to the timer, which fires early and looks again.
  if (expiry >= armedExpiry_) return;
  armedExpiry_ = expiry;
  const ngtcp2_tstamp now = timestamp();
  const auto wait = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
  timer_.expires_after(wait);
  timer_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
    if (ec) return;
    if (auto c = weak.lock()) c->onTimer();
  });
}

void QuicConn::onTimer() {
  armedExpiry_ = kNoExpiry;
  if (closed_) return;
  if (ngtcp2_conn_get_expiry(conn_) > timestamp()) {
    armTimer();
    return;
  }
  const int rv = ngtcp2_conn_handle_expiry(conn_, timestamp());
  if (rv != 0) {
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
      teardown(netError(NetErrc::kClosed, "connection closed: idle time-out"));
      return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      teardown(netError(NetErrc::kTimedOut));
      return;
    }
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    closeWith(liberror(rv, "timer"), &ccerr);
    return;
  }
  flush();
}

void QuicConn::closeWith(Error reason, const ngtcp2_connection_close_error* ccerr) {
  if (closed_) return;
  ngtcp2_connection_close_error plain;
  if (!ccerr) {
    ngtcp2_connection_close_error_default(&plain);
    ccerr = &plain;
  }
  if (conn_ && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    std::array<uint8_t, kStandardUdpPayload> buf;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, buf.data(),
                                                              buf.size(), ccerr, timestamp());
    if (n > 0) ep_->send(remote_, buf.data(), static_cast<size_t>(n));
  }
  teardown(std::move(reason));
}

void QuicConn::teardown(Error reason) {
  if (closed_.exchange(true)) return;
  auto keep = shared_from_this();
  closeReason_ = reason;
  timer_.cancel();
  sendQueue_.clear();
  auto streams = std::move(streams_);
  streams_.clear();
  streamCount_ = 0;
  for (auto& [id, s] : streams) s->onConnClosed();
  early_.clear();
  handshakeWake_.notify();
  streamsWake_.notify();
  ackedWake_.notify();
  if (!acceptedInbound_ && !client_) ep_->handshakeEnded(keep, false);
  releaseWindow();
  ep_->removeConn(this);
  if (auto h = std::move(onClose_)) h(reason);
  onInbound_ = nullptr;
}

Task<Result<>> QuicConn::handshake(TimePoint deadline) {
  auto keep = shared_from_this();
  while (!handshakeDone_ && !closed_) {
    if (deadline != TimePoint{} && Clock::now() >= deadline) {
      closeWith(netError(NetErrc::kTimedOut), nullptr);
      co_return korvel::fail(netError(NetErrc::kTimedOut));
    }
    co_await handshakeWake_.wait(deadline);
  }
  if (closed_) {
    if (handshakeError_) co_return korvel::fail(*handshakeError_);
    co_return korvel::fail(closeReason_ ? *closeReason_ : netError(NetErrc::kClosed));
  }
  co_return Result<>{};
}

void QuicConn::start() {
  asio::dispatch(strand(), [self = shared_from_this()] {
    self->started_ = true;
    auto early = std::move(self->early_);
    self->early_.clear();
    for (auto& s : early) self->deliverInbound(std::move(s));
  });
}

void QuicConn::deliverInbound(std::shared_ptr<QuicStream> s) {
  if (!started_) {
    early_.push_back(std::move(s));
    return;
  }
  if (onInbound_) {
    onInbound_(std::move(s));
  } else {
    s->resetOnStrand();
  }
}

Task<Result<std::shared_ptr<MuxedStream>>> QuicConn::openStream() {
  auto keep = shared_from_this();
  co_return co_await onStrand(strand(), keep->openOnStrand());
}

Task<Result<std::shared_ptr<MuxedStream>>> QuicConn::openOnStrand() {
  for (;;) {
    if (closed_) co_return korvel::fail(closeReason_ ? *closeReason_ : netError(NetErrc::kClosed));
    if (handshakeDone_) {
      int64_t id = -1;
      const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
      if (rv == 0) {
        auto s = std::make_shared<QuicStream>(shared_from_this(), id);
        streams_.emplace(id, s);
        streamCount_ = streams_.size();
        co_return std::shared_ptr<MuxedStream>(std::move(s));
      }
      if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return korvel::fail(liberror(rv, "open stream"));
    }
    // The peer's stream limit, or the handshake: wait for either to move (re-checked each second).
    co_await streamsWake_.wait(Clock::now() + std::chrono::seconds(1));
  }
}

namespace {
Task<void> closeHeld(std::shared_ptr<QuicConn> conn, Task<void> onItsStrand) {
  co_await onStrand(conn->strand(), std::move(onItsStrand));
}
}  // namespace

// Not a coroutine itself: the connection is held from the call on, since its owner may drop it
// before the task first runs.
Task<void> QuicConn::close() {
  auto keep = shared_from_this();
  auto step = keep->closeOnStrand();
  return closeHeld(std::move(keep), std::move(step));
}

Task<void> QuicConn::closeOnStrand() {
  // Let the peer take what the streams wrote, briefly: QUIC drops unacknowledged data on close.
  const TimePoint until = Clock::now() + config_.closeFlushTimeout;
  auto pending = [this] {
    return std::any_of(streams_.begin(), streams_.end(), [](const auto& kv) {
      const auto& s = kv.second;
      return !s->writeShut_ && (s->hasUnsent() || s->acked_ < s->end_);
    });
  };
  while (!closed_ && pending() && Clock::now() < until) co_await ackedWake_.wait(until);
  if (closed_) co_return;
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
  closeWith(netError(NetErrc::kClosed), &ccerr);
}

void QuicConn::abort() {
  asio::dispatch(strand(), [self = shared_from_this()] {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, 0, nullptr, 0);
    self->closeWith(netError(NetErrc::kClosed), &ccerr);
  });
}

void QuicConn::extendReceive(int64_t id, size_t n) {
  if (closed_ || n == 0) return;
  auto s = streamFor(id);
  ngtcp2_conn_extend_max_stream_offset(conn_, id, n + (s ? growStreamWindow(*s, n) : 0));
  ngtcp2_conn_extend_max_offset(conn_, n + growWindow(n));
  scheduleFlush();
}

// Windows grow as readers take data: each time half a window was taken, the window doubles (up
// to its maximum), so a reader that keeps up is not held back by it, and a stream nobody reads
// never grows. The connection's growth is charged to the budget and stops when it is used up.
uint64_t QuicConn::growStreamWindow(QuicStream& s, size_t n) {
  s.rxTakenInEpoch_ += n;
  if (s.rxTakenInEpoch_ < s.rxWindow_ / 2 || s.rxWindow_ >= config_.maxStreamWindow) return 0;
  s.rxTakenInEpoch_ = 0;
  const uint64_t grown = std::min(s.rxWindow_ * 2, config_.maxStreamWindow);
  const uint64_t delta = grown - s.rxWindow_;
  s.rxWindow_ = grown;
  return delta;
}

uint64_t QuicConn::growWindow(size_t n) {
  rxTakenInEpoch_ += n;
  if (rxTakenInEpoch_ < rxWindow_ / 2 || rxWindow_ >= config_.maxConnectionWindow) return 0;
  rxTakenInEpoch_ = 0;
  const uint64_t grown = std::min(rxWindow_ * 2, config_.maxConnectionWindow);
  if (!budget_->tryReserve(grown - rxWindow_)) {
    budget_->noteFull();
    return 0;
  }
  const uint64_t delta = grown - rxWindow_;
  rxWindow_ = grown;
  return delta;
}

void QuicConn::releaseWindow() {
  if (budget_ && rxWindow_ > 0) budget_->release(rxWindow_);
  rxWindow_ = 0;
}

std::shared_ptr<QuicStream> QuicConn::streamFor(int64_t id) {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

int QuicConn::onHandshakeCompleted(ngtcp2_conn*, void* p) {
  auto* c = self(p);
  // The verify hook ran for the peer's certificate; without one there is no peer to speak to.
  if (!c->remotePeer_) {
    if (!c->handshakeError_) c->handshakeError_ = Error("peer sent no certificate");
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->handshakeDone_ = true;
  // Larger packets than the peer takes would be dropped by it.
  if (const auto* params = ngtcp2_conn_get_remote_transport_params(c->conn_))
    c->txPayload_ = std::min<size_t>(c->txPayload_, params->max_udp_payload_size);
  c->handshakeWake_.notify();
  c->streamsWake_.notify();
  if (!c->client_) {
    c->acceptedInbound_ = true;
    c->ep_->handshakeEnded(c->shared_from_this(), true);
  }
  return 0;
}

int QuicConn::onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t,
                               const uint8_t* data, size_t n, void* p, void*) {
  auto* c = self(p);
  auto s = c->streamFor(id);
  if (!s) {
    // A stream we dropped: hand the credit back so the connection does not starve.
    c->extendReceive(id, n);
    return 0;
  }
  s->onData(data, n, flags & NGTCP2_STREAM_DATA_FLAG_FIN);
  return 0;
}

int QuicConn::onStreamOpen(ngtcp2_conn*, int64_t id, void* p) {
  auto* c = self(p);
  if (!ngtcp2_is_bidi_stream(id)) {
    // libp2p has no use for unidirectional streams.
    ngtcp2_conn_shutdown_stream_read(c->conn_, id, 0);
    return 0;
  }
  auto s = std::make_shared<QuicStream>(c->shared_from_this(), id);
  c->streams_.emplace(id, s);
  c->streamCount_ = c->streams_.size();
  c->deliverInbound(std::move(s));
  return 0;
}

int QuicConn::onAckedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t n, void* p,
                                void*) {
  auto* c = self(p);
  if (auto s = c->streamFor(id)) s->onAcked(offset + n);
  c->ackedWake_.notify();
  return 0;
}

int QuicConn::onStreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* p, void*) {
  auto* c = self(p);
  auto it = c->streams_.find(id);
  if (it == c->streams_.end()) return 0;
  auto s = it->second;
  c->streams_.erase(it);
  c->streamCount_ = c->streams_.size();
  std::erase(c->sendQueue_, s);
  s->onClosed();
  if (!ngtcp2_conn_is_local_stream(c->conn_, id)) ngtcp2_conn_extend_max_streams_bidi(c->conn_, 1);
  c->ackedWake_.notify();
  return 0;
}

int QuicConn::onStreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t, void* p, void*) {
  if (auto s = self(p)->streamFor(id)) s->onPeerReset();
  return 0;
}

int QuicConn::onStreamStopSending(ngtcp2_conn*, int64_t id, uint64_t, void* p, void*) {
  auto* c = self(p);
  if (auto s = c->streamFor(id)) {
    s->onStopSending();
    std::erase(c->sendQueue_, s);
    s->queued_ = false;
    ngtcp2_conn_shutdown_stream_write(c->conn_, id, 0);
  }
  return 0;
}

int QuicConn::onExtendMaxLocalStreams(ngtcp2_conn*, uint64_t, void* p) {
  self(p)->streamsWake_.notify();
  return 0;
}

int QuicConn::onExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t, void* p, void*) {
  auto* c = self(p);
  if (auto s = c->streamFor(id)) {
    s->onCreditExtended();
    c->queueSend(s.get());
  }
  return 0;
}

void QuicConn::onRand(uint8_t* dest, size_t n, const ngtcp2_rand_ctx*) {
  gnutls_rnd(GNUTLS_RND_RANDOM, dest, n);
}

int QuicConn::onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                void* p) {
  auto* c = self(p);
  cid->datalen = cidlen;
  if (gnutls_rnd(GNUTLS_RND_NONCE, cid->data, cidlen) != 0 ||
      gnutls_rnd(GNUTLS_RND_NONCE, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) {
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  c->ep_->addCid(cid->data, cid->datalen, c->shared_from_this());
  return 0;
}

int QuicConn::onRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* p) {
  self(p)->ep_->removeCid(cid->data, cid->datalen);
  return 0;
}

}  // namespace korvel::libp2p::quic
