/*
 * Runs many QUIC connections over one UDP socket, with a strand guarding the maps they share. The
 * receive loop hands each datagram to the connection that owns its destination connection id, or,
 * when listening, lets it begin a new inbound handshake. Such a handshake counts as pending until
 * it ends or its connection is removed, and the accept handler sees the connection only after
 * success. Outgoing dials register in the same maps and await their handshake directly. The accept
 * handler must be set before start(), and close() or abort() ends the loop.
 */
#include "libp2p/quic/endpoint.h"

#include <array>
#include <random>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2.h>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "libp2p/io/net_error.h"
#include "libp2p/io/strand_call.h"
#include "libp2p/quic/conn.h"
#include "libp2p/quic/udp_io.h"

namespace korvel::libp2p::quic {

namespace {

// Datagrams taken from the socket per wake-up before other work on the strand gets its turn.
constexpr size_t kMaxDatagramsPerTurn = 256;
constexpr int kSocketBuffer = 4 * 1024 * 1024;

std::string cidKey(const uint8_t* cid, size_t n) {
  return std::string(reinterpret_cast<const char*>(cid), n);
}

// Handshakes are counted per IPv4 address, and per /64 of IPv6 (the least a site is given).
asio::ip::address senderKey(const asio::ip::address& ip) {
  if (ip.is_v4()) return ip;
  auto bytes = ip.to_v6().to_bytes();
  // Clearing the last 8 bytes leaves the /64 prefix: 2001:db8:1:2:a::5 and 2001:db8:1:2:b::9 both
  // count as 2001:db8:1:2::.
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes);
}

}  // namespace

Endpoint::Endpoint(Executor ex, std::shared_ptr<const TlsContext> tls, Config config,
                   bool listening)
    : strand_(asio::make_strand(ex)),
      socket_(strand_),
      tls_(std::move(tls)),
      config_(config),
      listening_(listening) {}

Endpoint::~Endpoint() {
  boost::system::error_code ec;
  socket_.close(ec);
}

Result<std::shared_ptr<Endpoint>> Endpoint::open(Executor ex, Udp::endpoint bind,
                                                 std::shared_ptr<const TlsContext> tls,
                                                 Config config, bool listening) {
  std::shared_ptr<Endpoint> ep(new Endpoint(std::move(ex), std::move(tls), config, listening));
  boost::system::error_code ec;
  ep->socket_.open(bind.protocol(), ec);
  // Must precede bind. An IPv6 socket then carries no IPv4 traffic, which the address family check
  // in dialOnStrand relies on.
  if (!ec && bind.address().is_v6()) ep->socket_.set_option(asio::ip::v6_only(true), ec);
  if (!ec) ep->socket_.bind(bind, ec);
  if (!ec) ep->socket_.non_blocking(true, ec);
  if (ec) return failf("listen {}: {}", bind.address().to_string(), ec.message());
  // Larger socket buffers ride out bursts; the system caps them where it must.
  boost::system::error_code ignored;
  ep->socket_.set_option(asio::socket_base::receive_buffer_size(kSocketBuffer), ignored);
  ep->socket_.set_option(asio::socket_base::send_buffer_size(kSocketBuffer), ignored);
  ep->sender_ = UdpSender(ep->socket_.native_handle());
  // Asked of the socket because binding to port 0 lets the system pick the port.
  ep->local_ = ep->socket_.local_endpoint(ec);
  if (ec) return failf("listen {}: {}", bind.address().to_string(), ec.message());
  return ep;
}

void Endpoint::setAcceptHandler(AcceptHandler h, AdmitFilter admit) {
  onAccept_ = std::move(h);
  admit_ = std::move(admit);
}

void Endpoint::start() { asio::co_spawn(strand_, receiveLoop(), asio::detached); }

size_t Endpoint::connectionCount() const { return connCount_.load(); }

Task<void> Endpoint::receiveLoop() {
  // Held in the coroutine frame, this keeps the endpoint alive until the loop ends, so dropping
  // the last outside reference does not stop it.
  auto self = shared_from_this();
  UdpReceiver receiver(socket_.native_handle());
  while (!closed_) {
    // Waiting re-arms the socket's readiness, so datagrams left behind by the bound below are
    // reported again at once; other work on the strand runs in between.
    auto [ec] = co_await socket_.async_wait(Udp::socket::wait_read, kNoThrow);
    if (closed_) break;
    if (ec) {
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) break;
      continue;
    }
    size_t handled = 0;
    // The bound is checked between batches, so a turn can overshoot it: with batches of 100, it
    // would end after 300 datagrams.
    while (handled < kMaxDatagramsPerTurn && !closed_) {
      auto batch = receiver.receive();
      if (!batch || batch->empty()) break;
      for (const auto& d : *batch) onDatagram(d.from, d.data, d.size);
      handled += batch->size();
    }
  }
}

void Endpoint::onDatagram(const Udp::endpoint& from, const uint8_t* data, size_t n) {
  ngtcp2_version_cid vc;
  // A short header does not state the length of its connection id, so every id this endpoint
  // issues must be kCidLen bytes long.
  if (ngtcp2_pkt_decode_version_cid(&vc, data, n, kCidLen) != 0) return;
  if (auto it = byCid_.find(cidKey(vc.dcid, vc.dcidlen)); it != byCid_.end()) {
    // The copy keeps the connection alive should handling the packet remove its map entry; the
    // iterator must not be used after that.
    auto conn = it->second;
    conn->onPacket(from, data, n);
    return;
  }
  if (!listening_ || !onAccept_) return;
  ngtcp2_pkt_hd hd;
  if (ngtcp2_accept(&hd, data, n) != 0) return;
  // Above the cap a first packet is dropped without an answer or any state kept.
  if (pendingInbound_.size() >= config_.maxPendingInbound) return;
  const auto sender = senderKey(from.address());
  auto pending = pendingByAddress_.find(sender);
  // The filter gets the number of handshakes already pending for this sender, not counting the new
  // one, so a first attempt shows 0.
  if (admit_ && !admit_(from, pending == pendingByAddress_.end() ? 0 : pending->second)) return;
  auto conn = QuicConn::server(shared_from_this(), from, hd);
  if (!conn) return;
  // Registered before the first packet is handled, since handshakeEnded and removeConn look the
  // connection up here and may be reached from within onPacket.
  conns_.emplace(conn->get(), *conn);
  pendingInbound_.emplace(conn->get(), sender);
  ++pendingByAddress_[sender];
  connCount_ = conns_.size();
  (*conn)->onPacket(from, data, n);
}

// Does nothing for a connection that is not pending, so ending a handshake and later removing the
// connection lowers the count once. A sender's entry goes when its count reaches zero, which keeps
// the map from growing with every address seen.
void Endpoint::endPending(const QuicConn* conn) {
  auto it = pendingInbound_.find(conn);
  if (it == pendingInbound_.end()) return;
  if (auto n = pendingByAddress_.find(it->second); n != pendingByAddress_.end() && --n->second == 0)
    pendingByAddress_.erase(n);
  pendingInbound_.erase(it);
}

void Endpoint::handshakeEnded(const std::shared_ptr<QuicConn>& conn, bool ok) {
  // Dialed connections are never in this map, so they stop here and do not reach the accept
  // handler.
  if (!pendingInbound_.contains(conn.get())) return;
  endPending(conn.get());
  if (ok && onAccept_) {
    // The handler takes the connection in; it runs after ngtcp2's callback returns.
    asio::post(strand_, [self = shared_from_this(), conn] {
      // Checked again because the connection may have closed between the post and this call.
      if (!conn->isClosed() && self->onAccept_) self->onAccept_(conn);
    });
  }
}

Task<Result<std::shared_ptr<QuicConn>>> Endpoint::dial(Udp::endpoint remote,
                                                       std::optional<PeerId> expected,
                                                       TimePoint deadline) {
  auto self = shared_from_this();
  co_return co_await onStrand(strand_, self->dialOnStrand(remote, std::move(expected), deadline));
}

Task<Result<std::shared_ptr<QuicConn>>> Endpoint::dialOnStrand(Udp::endpoint remote,
                                                               std::optional<PeerId> expected,
                                                               TimePoint deadline) {
  auto self = shared_from_this();
  if (closed_) co_return fail(netError(NetErrc::kClosed, "quic endpoint closed"));
  if (remote.address().is_v4() != local_.address().is_v4())
    co_return failf("no QUIC socket for {}", remote.address().to_string());
  auto conn = QuicConn::client(self, remote, std::move(expected));
  if (!conn) co_return fail(conn.error());
  // Entered before the handshake so that close() and abort() also reach a dial still in progress.
  conns_.emplace(conn->get(), *conn);
  connCount_ = conns_.size();
  auto done = co_await (*conn)->handshake(deadline);
  if (!done) co_return fail(done.error());
  co_return *conn;
}

// Sends 64 random bytes at uneven intervals until the time is up or the endpoint closes, without
// looking for a reply.
Task<void> Endpoint::punch(Udp::endpoint remote, TimePoint until) {
  auto self = shared_from_this();
  asio::steady_timer timer(strand_);
  std::minstd_rand rng(std::random_device{}());
  std::array<uint8_t, 64> junk;
  while (!closed_ && Clock::now() < until) {
    gnutls_rnd(GNUTLS_RND_NONCE, junk.data(), junk.size());
    co_await asio::post(strand_, asio::use_awaitable);
    send(remote, junk.data(), junk.size());
    // The remainder is 0 to 190, so the pause is 10 to 200 ms.
    timer.expires_after(std::chrono::milliseconds(10 + rng() % 191));
    co_await timer.async_wait(kNoThrow);
  }
}

void Endpoint::send(const Udp::endpoint& to, const uint8_t* data, size_t n) {
  sender_.send(to, data, n, n);
}

void Endpoint::sendPackets(const Udp::endpoint& to, const uint8_t* data, size_t size,
                           size_t segment) {
  sender_.send(to, data, size, segment);
}

// One buffer serves all connections and only grows. The pointer holds until a call that asks for
// more, and the next user overwrites the contents, so fill and send without suspending in between.
uint8_t* Endpoint::sendBuffer(size_t n) {
  if (sendBuffer_.size() < n) sendBuffer_.resize(n);
  return sendBuffer_.data();
}

void Endpoint::addCid(const uint8_t* cid, size_t n, const std::shared_ptr<QuicConn>& conn) {
  byCid_[cidKey(cid, n)] = conn;
}

void Endpoint::removeCid(const uint8_t* cid, size_t n) { byCid_.erase(cidKey(cid, n)); }

void Endpoint::removeConn(const QuicConn* conn) {
  // A connection can be listed under several ids, and each entry owns a reference, so all of them
  // must go.
  std::erase_if(byCid_, [conn](const auto& kv) { return kv.second.get() == conn; });
  endPending(conn);
  // The connection may be inside its own callback: let go of it afterwards.
  if (auto it = conns_.find(conn); it != conns_.end()) {
    auto keep = it->second;
    conns_.erase(it);
    asio::post(strand_, [keep] {});
  }
  connCount_ = conns_.size();
}

Task<void> Endpoint::close() {
  auto self = shared_from_this();
  co_await onStrand(strand_, self->closeOnStrand());
}

Task<void> Endpoint::closeOnStrand() {
  auto self = shared_from_this();
  // Only the first caller does the work; a later one returns at once, possibly before the
  // connections have finished closing.
  if (closed_.exchange(true)) co_return;
  std::vector<std::shared_ptr<QuicConn>> conns;
  // Closing a connection may remove it from conns_, so the loop walks a copy.
  for (auto& [p, c] : conns_) conns.push_back(c);
  for (auto& c : conns) co_await c->close();
  boost::system::error_code ec;
  // Closed last so connections can still send while they close; it also ends the receive loop's
  // wait.
  socket_.close(ec);
}

// Callable from any thread and does not wait for the outcome. The socket is closed in a later turn
// of the strand, after work the connections' abort has already queued there.
void Endpoint::abort() {
  asio::dispatch(strand_, [self = shared_from_this()] {
    self->closed_ = true;
    std::vector<std::shared_ptr<QuicConn>> conns;
    for (auto& [p, c] : self->conns_) conns.push_back(c);
    for (auto& c : conns) c->abort();
    asio::post(self->strand_, [self] {
      boost::system::error_code ec;
      self->socket_.close(ec);
    });
  });
}

}  // namespace korvel::libp2p::quic
