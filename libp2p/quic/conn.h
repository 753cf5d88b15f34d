#pragma once
// One QUIC connection on an endpoint's socket: the ngtcp2 state machine, its TLS session, a
// timer for ngtcp2's deadlines, and the streams. Everything runs on the endpoint's strand.

#include <atomic>
#include <deque>
#include <map>
#include <optional>
#include <vector>

#include <ngtcp2/ngtcp2.h>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "libp2p/crypto/peer_id.h"
#include "libp2p/io/waiter.h"
#include "libp2p/quic/config.h"
#include "libp2p/quic/local_path.h"
#include "libp2p/quic/tls_context.h"
#include "libp2p/transport/muxed_conn.h"

namespace korvel::libp2p::quic {

class Endpoint;
class QuicStream;

inline constexpr size_t kCidLen = 16;

class QuicConn : public MuxedConn, public TlsPeer, public std::enable_shared_from_this<QuicConn> {
 public:
  using Udp = asio::ip::udp;

  // A dial: the Initial goes out at once. expected, when set, is checked in the handshake.
  static Result<std::shared_ptr<QuicConn>> client(std::shared_ptr<Endpoint> ep,
                                                  Udp::endpoint remote,
                                                  std::optional<PeerId> expected);
  // An inbound connection for the Initial packet whose header is hd.
  static Result<std::shared_ptr<QuicConn>> server(std::shared_ptr<Endpoint> ep,
                                                  Udp::endpoint remote, const ngtcp2_pkt_hd& hd);
  ~QuicConn() override;

  void setInboundHandler(InboundHandler h) override { onInbound_ = std::move(h); }
  void setCloseHandler(CloseHandler h) override { onClose_ = std::move(h); }
  void start() override;
  Task<Result<std::shared_ptr<MuxedStream>>> openStream() override;
  Task<void> close() override;
  void abort() override;
  bool isClosed() const override { return closed_.load(); }
  bool isClient() const override { return client_; }
  size_t streamCount() const override { return streamCount_.load(); }
  const Strand& strand() const override;

  // Waits for the handshake (on the strand); the error says why it failed.
  Task<Result<>> handshake(TimePoint deadline);
  // Known once the peer's certificate passed.
  const std::optional<PublicKey>& remoteKey() const { return remoteKey_; }
  const std::optional<PeerId>& remotePeer() const { return remotePeer_; }
  const Udp::endpoint& remoteEndpoint() const { return remote_; }
  // The largest UDP payload this connection has sent.
  size_t largestDatagramSent() const { return largestSent_.load(std::memory_order_relaxed); }

  // From the endpoint, on the strand.
  void onPacket(const Udp::endpoint& from, const uint8_t* data, size_t n);

  int checkPeerCertificate(BytesView der) override;

 private:
  friend class QuicStream;

  QuicConn(std::shared_ptr<Endpoint> ep, Udp::endpoint remote, bool client);
  Result<> init(const ngtcp2_cid& dcid, const ngtcp2_cid& scid, const ngtcp2_pkt_hd* hd);

  Task<Result<std::shared_ptr<MuxedStream>>> openOnStrand();
  Task<void> closeOnStrand();

  void scheduleFlush();
  void flush();
  void armTimer();
  void onTimer();
  void queueSend(QuicStream* s);
  // n bytes of stream id were taken by its reader (or dropped): the peer may send them again.
  void extendReceive(int64_t id, size_t n);
  // How much the connection window grows as n more bytes are taken; charged to the budget.
  uint64_t growWindow(size_t n);
  // The same for the window of stream s.
  uint64_t growStreamWindow(QuicStream& s, size_t n);
  void releaseWindow();
  // Sends CONNECTION_CLOSE (when the state allows) and ends the connection.
  void closeWith(Error reason, const ngtcp2_connection_close_error* ccerr);
  void teardown(Error reason);
  std::shared_ptr<QuicStream> streamFor(int64_t id);
  void deliverInbound(std::shared_ptr<QuicStream> s);

  // ngtcp2 callbacks; user_data is the QuicConn.
  static int onHandshakeCompleted(ngtcp2_conn*, void* self);
  static int onRecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t offset,
                              const uint8_t* data, size_t n, void* self, void*);
  static int onStreamOpen(ngtcp2_conn*, int64_t id, void* self);
  static int onAckedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t n, void* self,
                               void*);
  static int onStreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* self,
                           void*);
  static int onStreamReset(ngtcp2_conn*, int64_t id, uint64_t finalSize, uint64_t code, void* self,
                           void*);
  static int onStreamStopSending(ngtcp2_conn*, int64_t id, uint64_t code, void* self, void*);
  static int onExtendMaxLocalStreams(ngtcp2_conn*, uint64_t max, void* self);
  static int onExtendMaxStreamData(ngtcp2_conn*, int64_t id, uint64_t max, void* self, void*);
  static void onRand(uint8_t* dest, size_t n, const ngtcp2_rand_ctx*);
  static int onNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                               void* self);
  static int onRemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* self);

  std::shared_ptr<Endpoint> ep_;
  Config config_;
  Udp::endpoint remote_;
  bool client_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  std::optional<PeerId> expected_;
  std::optional<PublicKey> remoteKey_;
  std::optional<PeerId> remotePeer_;
  std::optional<Error> handshakeError_;

  InboundHandler onInbound_;
  CloseHandler onClose_;
  bool started_ = false;
  std::vector<std::shared_ptr<QuicStream>> early_;  // opened by the peer before start()

  std::map<int64_t, std::shared_ptr<QuicStream>> streams_;
  std::atomic<size_t> streamCount_{0};
  std::deque<std::shared_ptr<QuicStream>> sendQueue_;
  bool flushPosted_ = false;
  asio::steady_timer timer_;
  static constexpr ngtcp2_tstamp kNoExpiry = UINT64_MAX;
  ngtcp2_tstamp armedExpiry_ = kNoExpiry;  // when timer_ fires; kNoExpiry when idle
  bool handshakeDone_ = false;
  // UDP payload of the packets sent once the handshake is done.
  size_t txPayload_ = kStandardUdpPayload;
  std::atomic<size_t> largestSent_{0};
  bool acceptedInbound_ = false;
  std::atomic<bool> closed_{false};
  std::optional<Error> closeReason_;
  Waiter handshakeWake_;
  Waiter streamsWake_;  // a local stream may be opened again
  Waiter ackedWake_;    // close() waits here for the streams' data to be acknowledged

  // Connection-level receive window: granted minus taken, charged to the host's budget. We
  // tune the windows rather than ngtcp2 so that every byte a peer may send is counted.
  std::shared_ptr<ReceiveBudget> budget_;
  uint64_t rxWindow_ = 0;
  uint64_t rxTakenInEpoch_ = 0;
};

}  // namespace korvel::libp2p::quic
