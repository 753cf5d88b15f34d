#pragma once
// A UDP socket that carries QUIC connections: the dials made from it and, when it listens,
// the connections peers open to it. Packets go to their connection by destination connection
// id. Dialling from the listening socket keeps the address peers see stable, which hole
// punching needs.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "libp2p/crypto/peer_id.h"
#include "libp2p/io/task.h"
#include "libp2p/quic/block_queue.h"
#include "libp2p/quic/config.h"
#include "libp2p/quic/tls_context.h"
#include "libp2p/quic/udp_io.h"

namespace korvel::libp2p::quic {

class QuicConn;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  using Udp = asio::ip::udp;
  // An inbound connection whose handshake completed (the peer's certificate passed).
  using AcceptHandler = std::function<void(std::shared_ptr<QuicConn>)>;
  // Asked before an inbound handshake starts, with the handshakes already under way from the
  // sender's IPv4 address or IPv6 /64; false drops the peer's Initial.
  using AdmitFilter = std::function<bool(const Udp::endpoint& from, size_t pendingFromAddress)>;

  // Binds the socket; listening endpoints take connections once an accept handler is set.
  static Result<std::shared_ptr<Endpoint>> open(Executor ex, Udp::endpoint bind,
                                                std::shared_ptr<const TlsContext> tls,
                                                Config config, bool listening);
  ~Endpoint();

  void setAcceptHandler(AcceptHandler h, AdmitFilter admit);
  void start();

  // A connection with its handshake done; the peer id is checked when expected is set.
  Task<Result<std::shared_ptr<QuicConn>>> dial(Udp::endpoint remote, std::optional<PeerId> expected,
                                               TimePoint deadline);
  // Random datagrams to remote every 10–200 ms until the deadline, so a NAT in front of this
  // socket lets the peer's dial in.
  Task<void> punch(Udp::endpoint remote, TimePoint until);
  // Closes every connection and the socket.
  Task<void> close();
  void abort();

  Udp::endpoint localEndpoint() const { return local_; }
  bool listening() const { return listening_; }
  bool isClosed() const { return closed_.load(); }
  const Strand& strand() const { return strand_; }
  const Config& config() const { return config_; }
  const TlsContext& tls() const { return *tls_; }
  size_t connectionCount() const;

  // For connections, on the strand.
  void send(const Udp::endpoint& to, const uint8_t* data, size_t n);
  // Packets laid end to end, each segment bytes long but the last, which may be shorter.
  void sendPackets(const Udp::endpoint& to, const uint8_t* data, size_t size, size_t segment);
  // Room for at least n bytes of packets, shared by the connections' flushes.
  uint8_t* sendBuffer(size_t n);
  BlockPool& blockPool() { return blockPool_; }
  void addCid(const uint8_t* cid, size_t n, const std::shared_ptr<QuicConn>& conn);
  void removeCid(const uint8_t* cid, size_t n);
  void removeConn(const QuicConn* conn);
  void handshakeEnded(const std::shared_ptr<QuicConn>& conn, bool ok);

 private:
  Endpoint(Executor ex, std::shared_ptr<const TlsContext> tls, Config config, bool listening);
  Task<void> receiveLoop();
  Task<Result<std::shared_ptr<QuicConn>>> dialOnStrand(Udp::endpoint remote,
                                                       std::optional<PeerId> expected,
                                                       TimePoint deadline);
  Task<void> closeOnStrand();
  void onDatagram(const Udp::endpoint& from, const uint8_t* data, size_t n);

  Strand strand_;
  Udp::socket socket_;
  Udp::endpoint local_;
  UdpSender sender_{-1};
  std::vector<uint8_t> sendBuffer_;
  BlockPool blockPool_;
  std::shared_ptr<const TlsContext> tls_;
  Config config_;
  bool listening_;
  std::atomic<bool> closed_{false};
  AcceptHandler onAccept_;
  AdmitFilter admit_;

  std::map<std::string, std::shared_ptr<QuicConn>> byCid_;
  std::map<const QuicConn*, std::shared_ptr<QuicConn>> conns_;
  void endPending(const QuicConn* conn);

  // Inbound handshakes under way: the sender's IP address of each, and their count per address.
  std::map<const QuicConn*, asio::ip::address> pendingInbound_;
  std::map<asio::ip::address, size_t> pendingByAddress_;
  std::atomic<size_t> connCount_{0};
};

}  // namespace korvel::libp2p::quic
