#pragma once
// The libp2p host: TCP listeners, dialling by multiaddr, one upgraded connection reused per
// peer, stream handlers by protocol id, a peer store, identify and ping, clean shutdown.
//
// Calls are safe from any thread or coroutine. Stream handlers run as coroutines on their
// connection's strand; long or blocking work belongs elsewhere (see sync/).

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "libp2p/crypto/peer_info.h"
#include "libp2p/host/admission_slot.h"
#include "libp2p/host/config.h"
#include "libp2p/host/peer_store.h"
#include "libp2p/host/stream.h"
#include "libp2p/io/tcp_conn.h"
#include "libp2p/protocols/identify.h"
#include "libp2p/quic/endpoint.h"
#include "libp2p/transport/upgrader.h"
#include "util/burst_log.h"
#include "util/connection_table.h"

namespace korvel::libp2p {

enum class Connectedness { kNotConnected, kConnected, kLimited };

// Dials "/p2p-circuit" addresses for the host (the circuit relay client). The connection it
// returns is upgraded but not yet added to the host.
class CircuitTransport {
 public:
  virtual ~CircuitTransport() = default;
  virtual Task<Result<std::shared_ptr<Connection>>> dialCircuit(PeerId peer, Multiaddr addr,
                                                                TimePoint deadline) = 0;
};

// An address peers report seeing us at, with who reported it.
struct ObservedCandidate {
  Multiaddr addr;
  std::set<std::string> addresses;  // reporters' IP addresses
  std::set<PeerId> peers;
};

class Host : public std::enable_shared_from_this<Host> {
 public:
  static Result<std::shared_ptr<Host>> create(Executor ex, HostConfig config);
  ~Host();

  // Binds every listen address: "listen %s: %s" on the first failure (nothing stays bound).
  Task<Result<>> listen();

  const PeerId& id() const { return id_; }
  const PrivateKey& identity() const { return config_.identity; }
  const HostConfig& config() const { return config_; }
  const Executor& executor() const { return executor_; }
  // Bound addresses, ports resolved, unspecified IPs as they are.
  std::vector<Multiaddr> listenAddrs() const;
  // Bound addresses with unspecified IPs expanded to the interface addresses.
  std::vector<Multiaddr> addrs() const;
  // What identify tells peers: addrs() and the relayed addresses of held reservations.
  std::vector<Multiaddr> advertisedAddrs() const;
  // Replaces the relayed addresses; connected peers hear of a change by identify push.
  void setRelayAddrs(std::vector<Multiaddr> addrs);

  PeerStore& peerStore() { return peerStore_; }
  // kConnected when an open connection is not limited, kLimited when all open ones are.
  Connectedness connectedness(const PeerId& peer) const;
  std::vector<std::shared_ptr<Connection>> connections(const PeerId& peer) const;
  std::vector<PeerId> connectedPeers() const;

  // Connects unless already connected (a limited connection leads to a dial of the direct
  // addresses, and stands when they fail). The addresses go into the peer store; only they are
  // dialled, or the stored ones when none are given, so a stale stored address cannot hold up
  // a dial by another route. Direct addresses are tried before relayed ones, each under
  // HostConfig::addrDialTimeout. Callers for one peer and the same addresses share one dial. A
  // zero deadline means the configured dial time-out.
  Task<Result<>> connect(PeerInfo peer, TimePoint deadline = {});
  // Connect by "/ip4/…/tcp/…/p2p/<id>".
  Task<Result<PeerId>> connect(Multiaddr addr, TimePoint deadline = {});
  // Opens a stream, connecting first when needed, and negotiates the first of the protocols
  // the peer takes.
  Task<Result<std::shared_ptr<Stream>>> newStream(PeerId peer, std::vector<std::string> protocols,
                                                  TimePoint deadline = {});
  // A direct dial in the given role. TCP: the role holds whichever side the socket ends up on
  // (hole punching sets it on both ends of a simultaneous open). QUIC: the initiator dials; the
  // other side sends random datagrams to the address, so its NAT lets the initiator's dial in,
  // and waits for that connection. The connection is taken in.
  Task<Result<std::shared_ptr<Connection>>> dialDirect(PeerId peer, Multiaddr addr,
                                                       TimePoint deadline, bool initiator);
  // Opens a stream on this connection (no dial), negotiating the first protocol the peer takes.
  Task<Result<std::shared_ptr<Stream>>> newStreamOn(std::shared_ptr<Connection> conn,
                                                    std::vector<std::string> protocols,
                                                    TimePoint deadline = {});
  // Closes every connection to the peer.
  Task<void> disconnect(PeerId peer);

  // Keeps a protocol service (which holds the host only weakly) alive as long as the host.
  void keepService(std::shared_ptr<void> service);

  // Relayed dialling; none until the relay client sets itself.
  void setCircuitTransport(std::shared_ptr<CircuitTransport> transport);
  std::shared_ptr<CircuitTransport> circuitTransport() const;
  // Upgrades a byte stream made outside the host's own dialler and listeners (a relayed stream,
  // a hole-punched socket) with the host's identity and multiplexer settings.
  Task<Result<std::shared_ptr<Connection>>> upgrade(std::shared_ptr<ByteStream> raw,
                                                    UpgradeRole role);
  // Takes an upgraded connection in: stream handlers, identify, the peer store. held are the
  // places the connection takes in the inbound limits, given back when it ends.
  Result<> adoptConnection(const std::shared_ptr<Connection>& conn, InboundAdmission held = {});
  // Places for a relayed inbound connection from remote through relay (per relay, per remote
  // peer, and in the inbound total), or none when a limit is reached. Asked before the
  // circuit is accepted; the places go to adoptConnection.
  std::optional<InboundAdmission> admitRelayed(const PeerId& relay, const PeerId& remote);
  // Told of every connection the host takes in, on the connection's strand: must not block.
  using ConnectionListener = std::function<void(const std::shared_ptr<Connection>&)>;
  uint64_t addConnectionListener(ConnectionListener listener);
  void removeConnectionListener(uint64_t id);

  void setStreamHandler(std::string protocol, StreamHandler handler);
  void removeStreamHandler(const std::string& protocol);
  // Protocols with a handler, sorted.
  std::vector<std::string> protocols() const;

  // One round trip of the ping protocol.
  Task<Result<Clock::duration>> ping(PeerId peer, TimePoint deadline = {});
  // Addresses peers reported seeing us at.
  std::vector<Multiaddr> observedAddrs() const;

  // Told of a peer each time identify has updated what the peer store knows of it. Runs on
  // the connection's strand: it must not block.
  using IdentifyListener = std::function<void(const PeerId&)>;
  uint64_t addIdentifyListener(IdentifyListener listener);
  void removeIdentifyListener(uint64_t id);

  // Used by the built-in identify handlers.
  identify::Info ownIdentifyFor(const Connection& conn) const { return ownIdentify(conn); }
  void recordIdentifyFor(const std::shared_ptr<Connection>& conn, const identify::Info& info) {
    recordIdentify(conn, info);
  }

  // Stops listening, closes every connection, waits for them to end.
  Task<void> close();
  bool isClosed() const { return closed_.load(); }

  // Receive credit held by all connections (HostConfig::maxReceiveCredit).
  uint64_t receiveCredit() const { return credit_->used(); }
  // Inbound TCP connections accepted and still being upgraded.
  size_t pendingInbound() const { return pendingTcp_->open(); }
  // Upgraded inbound connections open (relayed ones included).
  size_t inboundConnections() const {
    std::lock_guard lock(mu_);
    return inboundConns_;
  }

 private:
  struct DialState;
  Host(Executor ex, HostConfig config);

  Task<void> acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor);
  Result<> listenQuic(const Multiaddr& addr, std::vector<std::shared_ptr<quic::Endpoint>>& opened,
                      std::vector<Multiaddr>& bound);
  void acceptQuic(const std::shared_ptr<quic::QuicConn>& qc);
  bool admitQuic(const asio::ip::udp::endpoint& from, size_t pendingFromAddress);
  // Room for one more inbound connection from `from` (ownPending: whether it holds a pending
  // place already): near the cap the connection idle longest is closed first; false when the
  // cap is reached and none is idle.
  bool roomForInbound(const std::string& from, size_t ownPending = 0);
  // Closes the inbound connection idle longest among those eligible; false when none is.
  bool trimIdle(const std::function<bool(const Connection&)>& eligible);
  // Does ip hold all the upgraded connections one address may?
  bool atAddressCap(const std::string& ip);
  // Places of an upgraded direct inbound connection, or none past the per-address cap.
  std::optional<InboundAdmission> admitDirect(const Connection& conn);
  void noteActivity(const Connection& conn);
  // Counts a report of our address by a peer; true when the address became confirmed.
  bool countObserved(const Connection& conn, const Multiaddr& observed);
  bool confirmedObserved(const ObservedCandidate& c) const;
  // Moves the candidates now confirmed to the observed addresses; mu_ held.
  void promoteConfirmedObserved();
  // The socket a QUIC dial to remote goes out from: a listener of the same family (so the peer
  // sees our listen port), else a dial-only one made on first use.
  Result<std::shared_ptr<quic::Endpoint>> quicEndpointFor(const asio::ip::udp::endpoint& remote);
  Task<Result<std::shared_ptr<Connection>>> dialQuic(PeerId peer, Multiaddr addr,
                                                     TimePoint deadline);
  Task<Result<std::shared_ptr<Connection>>> awaitQuicPunch(PeerId peer, Multiaddr addr,
                                                           TimePoint deadline);
  bool dialable(const Multiaddr& a) const;
  Task<void> acceptConnection(std::shared_ptr<TcpConn> raw, AdmissionSlot pending);
  // Dials addrs, or the stored addresses when addrs is empty.
  Task<Result<std::shared_ptr<Connection>>> dialPeer(PeerId peer, std::vector<Multiaddr> addrs,
                                                     TimePoint deadline);
  Task<Result<std::shared_ptr<Connection>>> dialAddr(PeerId peer, Multiaddr addr,
                                                     TimePoint deadline);
  // The listen endpoint outbound sockets bind to when ports are reused.
  std::optional<asio::ip::tcp::endpoint> reuseEndpointFor(
      const asio::ip::tcp::endpoint& remote) const;
  Task<Result<std::shared_ptr<Connection>>> dialCircuit(CircuitTransport& circuit, PeerId peer,
                                                        Multiaddr addr, TimePoint deadline);
  Task<Result<std::shared_ptr<Connection>>> connectOnStrand(PeerId peer,
                                                            std::vector<Multiaddr> addrs,
                                                            TimePoint deadline);
  void removeConnection(const std::shared_ptr<Connection>& conn);
  std::shared_ptr<Connection> bestConnection(const PeerId& peer) const;
  void onInboundStream(std::shared_ptr<Connection> conn, std::shared_ptr<MuxedStream> st);
  Task<void> handleInboundStream(std::shared_ptr<Connection> conn, std::shared_ptr<MuxedStream> st);
  Task<void> identifyPeer(std::shared_ptr<Connection> conn);
  // Sends identify push to every connected peer that takes it.
  void pushIdentify();
  Task<void> pushIdentifyTo(std::shared_ptr<Connection> conn);
  void recordIdentify(const std::shared_ptr<Connection>& conn, const identify::Info& info);
  identify::Info ownIdentify(const Connection& conn) const;
  TimePoint effectiveDeadline(TimePoint deadline) const;

  Executor executor_;
  Strand strand_;
  HostConfig config_;
  PeerId id_;
  PeerStore peerStore_;
  std::shared_ptr<yamux::Budget> credit_;
  std::atomic<bool> closed_{false};

  mutable std::mutex mu_;
  std::map<std::string, StreamHandler> handlers_;
  std::map<PeerId, std::vector<std::shared_ptr<Connection>>> conns_;
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors_;
  std::shared_ptr<const quic::TlsContext> quicTls_;
  std::vector<std::shared_ptr<quic::Endpoint>> quicListeners_;
  std::vector<std::shared_ptr<quic::Endpoint>> quicDialers_;
  std::vector<Multiaddr> boundAddrs_;
  std::vector<Multiaddr> observed_;
  std::vector<Multiaddr> relayAddrs_;
  std::shared_ptr<CircuitTransport> circuit_;
  std::vector<std::shared_ptr<void>> services_;
  std::map<uint64_t, IdentifyListener> identifyListeners_;
  uint64_t nextIdentifyListener_ = 0;
  std::map<uint64_t, ConnectionListener> connectionListeners_;
  uint64_t nextConnectionListener_ = 0;
  size_t inboundConns_ = 0;

  // Admission of inbound connections (limits in HostConfig). Keys are IP address texts, relay
  // ids and remote peer ids.
  std::shared_ptr<ConnectionTable> pendingTcp_;
  std::shared_ptr<ConnectionTable> inboundByAddress_;
  std::shared_ptr<ConnectionTable> relayedByRelay_;
  std::shared_ptr<ConnectionTable> relayedByPeer_;
  // What the host keeps of each connection it took in, by connection id; guarded by mu_.
  struct Held {
    InboundAdmission admission;
    TimePoint lastActive;
    bool trimmed = false;  // closed to make room, no longer counted
  };
  std::map<uint64_t, Held> held_;
  // One log line per burst for each limit reached.
  BurstLog pendingTotalLog_;
  BurstLog pendingAddressLog_;
  BurstLog inboundTotalLog_;
  BurstLog inboundAddressLog_;
  BurstLog relayedPeerLog_;
  BurstLog relayedRelayLog_;
  BurstLog quicAddressLog_;
  BurstLog trimLog_;
  // Addresses peers reported seeing us at, not yet confirmed; guarded by mu_.
  std::vector<ObservedCandidate> observedCandidates_;

  // Touched on strand_ only. Keyed by peer and the addresses dialled (none: the stored ones).
  std::map<std::pair<PeerId, std::vector<Multiaddr>>, std::shared_ptr<DialState>> dials_;
};

}  // namespace korvel::libp2p
