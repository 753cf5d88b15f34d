/*
 * Runs a libp2p node: it accepts and dials TCP, QUIC and relayed connections, keeps them by peer,
 * and opens and serves protocol streams on them. Inbound connections pass limits per address and
 * in total; they and finished dials then meet in adoptConnection, which registers the connection,
 * installs its handlers, starts its session and tells the listeners. The tables of connections,
 * handlers and addresses are guarded by mu_, let go before connection and identify listeners run,
 * while dials in progress belong to strand_. create() comes first, then listen() opens the
 * sockets; close() is final, as closed_ is not set back.
 */
#include "libp2p/host/host.h"

#include <algorithm>
#include <limits>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>

#include "libp2p/host/interface_addrs.h"
#include "libp2p/io/net_error.h"
#include "libp2p/io/strand_call.h"
#include "libp2p/mss/multistream.h"
#include "libp2p/protocols/ping.h"
#include "libp2p/quic/addr.h"
#include "libp2p/quic/conn.h"
#include "libp2p/transport/tcp.h"
#include "libp2p/transport/upgrader.h"

namespace korvel::libp2p {

namespace {

// Confirmed observed addresses kept. Once the list is full, a newly confirmed address stays a
// candidate and causes no identify push.
constexpr size_t kMaxObservedAddrs = 16;
// Unconfirmed observed addresses kept, in all and backed by one reporting IP address: one
// address reporting junk replaces its own oldest, not the others' reports.
constexpr size_t kMaxObservedCandidates = 64;
constexpr size_t kMaxCandidatesPerReporter = 4;
// The total given to tables that limit by key alone; the overall number of inbound connections is
// held by roomForInbound instead.
constexpr size_t kUnlimited = std::numeric_limits<size_t>::max();

// What the per-address limits count by: the IPv4 address, or the /64 of an IPv6 one (the
// least a site is given, so one host cannot step through its own prefix).
std::string addressKey(const asio::ip::address& ip) {
  if (ip.is_v4()) return ip.to_string();
  // Zeroing the last 8 of 16 bytes leaves the prefix: 1:2:3:4:5:6:7:8 gives the key 1:2:3:4::/64,
  // and so does any other host in that /64.
  auto bytes = ip.to_v6().to_bytes();
  std::fill(bytes.begin() + 8, bytes.end(), 0);
  return asio::ip::address_v6(bytes).to_string() + "/64";
}

// The address key of a direct connection's remote end; empty for a relayed one.
std::string remoteIp(const Connection& conn) {
  // An empty key means there is nothing to count by: admitDirect then lets the connection in
  // without a place, and countObserved ignores its report.
  if (conn.relayed() || conn.remoteAddr.empty()) return {};
  const auto& first = conn.remoteAddr.components().front();
  if (first.code() != protocol::kIp4 && first.code() != protocol::kIp6) return {};
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(first.valueText(), ec);
  return ec ? std::string() : addressKey(ip);
}

// The relay a relayed address runs through.
std::optional<PeerId> relayOf(const Multiaddr& a) {
  if (!a.hasProtocol(protocol::kP2pCircuit)) return std::nullopt;
  // Cuts the address at its circuit part and takes the peer id that ends the rest:
  // .../p2p/R/p2p-circuit gives R.
  return splitPeerId(a.decapsulateCode(protocol::kP2pCircuit)).second;
}

using ReusePortOption = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
// Addresses a peer's identify messages may give it in the peer store: pushes come as often as
// the peer likes, each with new addresses.
constexpr size_t kMaxIdentifiedAddrs = 64;

// Finds the strand a coroutine already runs on, so a socket and timer built on it share that
// strand and their handlers cannot run beside the coroutine. An executor that is no strand gets a
// new one.
Strand strandOf(const Executor& ex) {
  const Strand* s = ex.target<Strand>();
  return s ? *s : asio::make_strand(ex);
}

Task<void> serveIdentify(std::weak_ptr<Host> weak, std::shared_ptr<Stream> s);
Task<void> receivePush(std::weak_ptr<Host> weak, std::shared_ptr<Stream> s);
Task<void> servePing(std::shared_ptr<Stream> s) { co_await ping::serve(s); }

}  // namespace

// A dial in progress, kept in dials_ and shared by the coroutine that runs it and those waiting
// for its outcome. It is used from connectOnStrand, on strand_, so it needs no lock.
struct Host::DialState {
  // Set to the end of time, the timer serves as a signal: waiters wake when it is cancelled, not
  // when it expires.
  explicit DialState(const Strand& s) : timer(s) { timer.expires_at(TimePoint::max()); }
  asio::steady_timer timer;  // cancelled when the dial ends, to wake those who joined it
  // Empty while the dial runs. It must be set before the timer is cancelled, since woken waiters
  // go back to waiting while it is empty.
  std::optional<Result<std::shared_ptr<Connection>>> result;
};

// Checks the configuration and builds the host with its identify and ping handlers, but opens no
// socket; listen() does that. A listen address that is neither TCP nor, with QUIC enabled, a QUIC
// one fails here, before anything needs undoing.
Result<std::shared_ptr<Host>> Host::create(Executor ex, HostConfig config) {
  for (const auto& a : config.listenAddrs) {
    if (tcpEndpoint(a)) continue;
    if (!config.enableQuic) return failf("listen address {} is not TCP", a.toString());
    if (!quic::isQuicAddr(a)) return failf("listen address {} is not TCP or QUIC", a.toString());
  }
  // Stays null with QUIC off. Otherwise one context, made from the host's identity, serves the
  // listening and dialling endpoints alike.
  std::shared_ptr<const quic::TlsContext> tls;
  if (config.enableQuic) {
    auto made = quic::TlsContext::create(config.identity);
    if (!made) return fail(wrap(made.error(), "quic"));
    tls = *std::move(made);
  }
  // The host must be owned by a shared_ptr before anything else happens: its coroutines call
  // shared_from_this to stay alive across their waits.
  std::shared_ptr<Host> host(new Host(std::move(ex), std::move(config)));
  host->quicTls_ = std::move(tls);
  // The handlers are stored in the host itself, so a strong pointer in them would be a cycle and
  // the host would not be destroyed.
  std::weak_ptr<Host> weak = host;
  host->setStreamHandler(std::string(identify::kProtocolId), [weak](std::shared_ptr<Stream> s) {
    return serveIdentify(weak, std::move(s));
  });
  host->setStreamHandler(std::string(identify::kPushProtocolId), [weak](std::shared_ptr<Stream> s) {
    return receivePush(weak, std::move(s));
  });
  host->setStreamHandler(std::string(ping::kProtocolId),
                         [](std::shared_ptr<Stream> s) { return servePing(std::move(s)); });
  return host;
}

// Members are initialised in the order the class declares them, not the order written here:
// executor_ must be declared before strand_, and config_ before id_ and the tables whose limits
// come from it.
Host::Host(Executor ex, HostConfig config)
    : executor_(std::move(ex)),
      strand_(asio::make_strand(executor_)),
      config_(std::move(config)),
      id_(PeerId::fromPublicKey(config_.identity.publicKey())),
      peerStore_(PeerStoreLimits{config_.peerStoreTtl, config_.maxStoredPeers}),
      credit_(std::make_shared<yamux::Budget>(config_.maxReceiveCredit)),
      pendingTcp_(std::make_shared<ConnectionTable>(config_.maxPendingInboundPerAddress,
                                                    config_.maxPendingInbound)),
      inboundByAddress_(
          std::make_shared<ConnectionTable>(config_.maxInboundPerAddress, kUnlimited)),
      relayedByRelay_(std::make_shared<ConnectionTable>(config_.maxRelayedPerRelay, kUnlimited)),
      relayedByPeer_(std::make_shared<ConnectionTable>(config_.maxRelayedPerPeer, kUnlimited)) {
  // Our own addresses are never forgotten.
  peerStore_.setSelf(id_);
}

// Runs once no coroutine holds the host any more. A destructor cannot wait for a goodbye, so
// sessions are aborted; close() is the orderly way.
Host::~Host() {
  for (auto& [peer, list] : conns_) {
    // The close handlers hold weak pointers that have expired by now, so an abort cannot reach
    // removeConnection and change conns_ under this loop.
    for (auto& c : list) c->session->abort();
  }
  for (auto& a : acceptors_) {
    // The acceptor belongs to strand_, so it is closed there. The lambda has its own pointer to it
    // and does not touch the host, which is gone when it runs.
    asio::post(strand_, [a] {
      boost::system::error_code ec;
      a->close(ec);
    });
  }
  for (auto& e : quicListeners_) e->abort();
  for (auto& e : quicDialers_) e->abort();
}

// Opens every configured address or none: sockets are collected in local lists, and the first
// failure closes those opened before it. Accepting starts after the whole list is bound and
// recorded.
Task<Result<>> Host::listen() {
  auto self = shared_from_this();
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> opened;
  std::vector<Multiaddr> bound;
  std::vector<std::shared_ptr<quic::Endpoint>> quicOpened;
  auto undo = [&] {
    boost::system::error_code ignored;
    for (auto& a : opened) a->close(ignored);
    for (auto& e : quicOpened) e->abort();
  };
  for (const auto& addr : config_.listenAddrs) {
    if (quic::isQuicAddr(addr)) {
      if (auto r = listenQuic(addr, quicOpened, bound); !r) {
        undo();
        co_return fail(r.error());
      }
      continue;
    }
    auto ep = tcpEndpoint(addr);
    if (!ep) co_return fail(ep.error());
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(strand_);
    boost::system::error_code ec;
    acceptor->open(ep->protocol(), ec);
    // Lets a restarted host bind its port again while connections of the previous run linger in
    // TIME_WAIT.
    if (!ec) acceptor->set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
    // Outbound connections then share the listen port, as hole punching needs.
    if (!ec && config_.reusePort) acceptor->set_option(ReusePortOption(true), ec);
    // An IPv6 socket that also took IPv4 clients would see them as mapped addresses, whose first 8
    // bytes are zero: addressKey would count them all as one /64. It would also collide with an
    // IPv4 listener on the same port.
    if (!ec && ep->address().is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(*ep, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      undo();
      co_return failf("listen {}: {}", addr.toString(), ec.message());
    }
    // Reads the address back from the socket, because port 0 in the configuration becomes a real
    // port at bind.
    bound.push_back(tcpMultiaddr(acceptor->local_endpoint()));
    opened.push_back(acceptor);
  }
  {
    std::lock_guard lock(mu_);
    // Tested under the lock that guards the insertion. close() sets the flag first and takes the
    // lock after, so either this sees the flag or close() finds the new acceptors; no socket slips
    // between them.
    if (closed_) {
      undo();
      co_return fail(netError(NetErrc::kClosed, "host closed"));
    }
    acceptors_.insert(acceptors_.end(), opened.begin(), opened.end());
    quicListeners_.insert(quicListeners_.end(), quicOpened.begin(), quicOpened.end());
    boundAddrs_.insert(boundAddrs_.end(), bound.begin(), bound.end());
  }
  for (auto& a : opened) asio::co_spawn(strand_, acceptLoop(a), asio::detached);
  // Started after the endpoints are in quicListeners_: acceptQuic looks there for a connection's
  // endpoint and aborts the connection when it finds none.
  for (auto& e : quicOpened) e->start();
  co_return Result<>{};
}

// Opens one QUIC endpoint but leaves it unstarted. It adds to the caller's lists on success alone,
// so undo in listen() covers exactly what was opened.
Result<> Host::listenQuic(const Multiaddr& addr,
                          std::vector<std::shared_ptr<quic::Endpoint>>& opened,
                          std::vector<Multiaddr>& bound) {
  auto ep = quic::quicEndpoint(addr);
  if (!ep) return fail(ep.error());
  auto endpoint = quic::Endpoint::open(executor_, *ep, quicTls_, config_.quic, true);
  if (!endpoint) return failf("listen {}: {}", addr.toString(), endpoint.error().text());
  // The host owns the endpoint and the endpoint its handlers, so they hold the host weakly. Once
  // it is gone, a finished connection is aborted and a new one refused.
  std::weak_ptr<Host> weak = shared_from_this();
  (*endpoint)->setAcceptHandler(
      [weak](std::shared_ptr<quic::QuicConn> qc) {
        if (auto h = weak.lock()) {
          h->acceptQuic(qc);
        } else {
          qc->abort();
        }
      },
      [weak](const asio::ip::udp::endpoint& from, size_t pendingFromAddress) {
        auto h = weak.lock();
        return h && h->admitQuic(from, pendingFromAddress);
      });
  bound.push_back(quic::quicMultiaddr((*endpoint)->localEndpoint()));
  opened.push_back(*std::move(endpoint));
  return {};
}

// The question asked before a QUIC handshake goes on. It reserves nothing: the place per address
// is taken in acceptQuic, when the handshake is done.
bool Host::admitQuic(const asio::ip::udp::endpoint& from, size_t pendingFromAddress) {
  if (closed_) return false;
  const std::string ip = addressKey(from.address());
  // The endpoint supplies the count. With a limit of 8, a call that reports 8 is refused and one
  // that reports 7 goes on to the next checks.
  if (pendingFromAddress >= config_.maxPendingQuicPerAddress) {
    quicAddressLog_.note(fmt::format(
        "libp2p: limit of {} QUIC handshakes per address reached by {}; new ones dropped",
        config_.maxPendingQuicPerAddress, ip));
    return false;
  }
  return !atAddressCap(ip) && roomForInbound(ip);
}

// Asks without taking a place. admitDirect takes it after the handshake and can still refuse,
// since other connections from the address may finish in between.
bool Host::atAddressCap(const std::string& ip) {
  // Asked before any work is spent on the connection, and before an idle one is closed for
  // it: an address at its cap can neither make us trim nor handshake for nothing.
  if (!inboundByAddress_->full(ip)) return false;
  inboundAddressLog_.note(fmt::format("libp2p: limit of {} connections per address reached by {}",
                                      config_.maxInboundPerAddress, ip));
  return true;
}

// Tells whether one more inbound connection fits, closing an idle one when the total runs high.
// ownPending is the number of places in pendingTcp_ the caller already holds for this same
// connection, so that it is not counted against itself; it must not exceed what is held.
bool Host::roomForInbound(const std::string& from, size_t ownPending) {
  size_t open = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    open = inboundConns_ + pendingTcp_->open() - ownPending;
  }
  const size_t cap = config_.maxInboundConnections;
  // With a cap of 512 and a headroom of 64, 447 open connections pass here (511 < 512), while 448
  // lead to a trim. If none is idle, newcomers are still taken up to 511 open; at 512 they are
  // refused.
  if (open + config_.idleTrimHeadroom < cap) return true;
  if (trimIdle([](const Connection&) { return true; })) return true;
  if (open < cap) return true;
  inboundTotalLog_.note(fmt::format(
      "libp2p: limit of {} inbound connections reached, none idle; refused {}", cap, from));
  return false;
}

// Picks the eligible inbound connection that has been idle longest, gives up its places and closes
// it; false means there was none. The predicate runs with mu_ held, so it should do no more than
// look at the connection.
bool Host::trimIdle(const std::function<bool(const Connection&)>& eligible) {
  std::shared_ptr<Connection> victim;
  // Declared outside the locked block so that the slots give their places back after mu_ is let
  // go. They are free by the time this returns, which admitRelayed relies on when it tries again.
  InboundAdmission freed;
  {
    std::lock_guard lock(mu_);
    const TimePoint now = Clock::now();
    TimePoint oldest = TimePoint::max();
    for (const auto& [peer, list] : conns_) {
      for (const auto& c : list) {
        if (c->outbound || c->isClosed() || c->session->streamCount() > 0) continue;
        auto h = held_.find(c->id);
        // A connection chosen earlier stays in conns_ until its session reports the close.
        // Choosing it again would lower the count twice and make no new room.
        if (h == held_.end() || h->second.trimmed) continue;
        if (now - h->second.lastActive < config_.idleAfter) continue;
        if (h->second.lastActive < oldest && eligible(*c)) {
          oldest = h->second.lastActive;
          victim = c;
        }
      }
    }
    if (!victim) return false;
    auto& h = held_[victim->id];
    // The count drops now rather than when the session ends, so the newcomer finds room at once.
    // The mark tells removeConnection that this has been done.
    h.trimmed = true;
    freed = std::move(h.admission);
    --inboundConns_;
  }
  trimLog_.note(fmt::format("libp2p: closing idle connections to make room, first {} from {}",
                            victim->remotePeer.toString(), victim->remoteAddr.toString()));
  // Called without the lock, because the session's close handler leads to removeConnection, which
  // takes mu_ itself.
  victim->session->abort();
  return true;
}

// Takes the per-address place of a connection whose handshake is done. No value means refuse it;
// an empty admission means accept it with nothing to count, as for a remote end without an IP
// address.
std::optional<InboundAdmission> Host::admitDirect(const Connection& conn) {
  const std::string ip = remoteIp(conn);
  InboundAdmission out;
  if (ip.empty()) return out;
  if (!inboundByAddress_->admit(ip)) {
    inboundAddressLog_.note(fmt::format("libp2p: limit of {} connections per address reached by {}",
                                        config_.maxInboundPerAddress, ip));
    return std::nullopt;
  }
  // The slot takes charge of the place admit() has just taken, so it is made after a success and
  // not before.
  out.emplace_back(inboundByAddress_, ip);
  return out;
}

// Takes a place per remote peer, then one per relay, then asks for room in the total. A refusal on
// the way destroys the slots gathered in out, which returns the places already taken.
std::optional<InboundAdmission> Host::admitRelayed(const PeerId& relay, const PeerId& remote) {
  if (closed_) return std::nullopt;
  const std::string relayKey = relay.toString();
  const std::string peerKey = remote.toString();
  if (!relayedByPeer_->admit(peerKey)) {
    relayedPeerLog_.note(fmt::format(
        "libp2p: limit of {} relayed connections per peer reached by {} (through relay {})",
        config_.maxRelayedPerPeer, peerKey, relayKey));
    return std::nullopt;
  }
  InboundAdmission out;
  out.emplace_back(relayedByPeer_, peerKey);
  if (!relayedByRelay_->admit(relayKey)) {
    // The relay's circuits that carry nothing make room first.
    trimIdle([&relay](const Connection& c) { return relayOf(c.remoteAddr) == relay; });
    // Tries again after the trim. This can fail still: none of the relay's circuits may have been
    // idle long enough.
    if (!relayedByRelay_->admit(relayKey)) {
      relayedRelayLog_.note(fmt::format(
          "libp2p: limit of {} relayed connections per relay reached by relay {}; refused {}",
          config_.maxRelayedPerRelay, relayKey, peerKey));
      return std::nullopt;
    }
  }
  out.emplace_back(relayedByRelay_, relayKey);
  // Comes last because it may close somebody's idle connection, which would be wasted if a limit
  // above refused the circuit anyway.
  if (!roomForInbound(peerKey + " through relay " + relayKey)) return std::nullopt;
  return out;
}

// Restarts the idle time that trimIdle measures. A connection already removed has no entry in
// held_, and the call does nothing.
void Host::noteActivity(const Connection& conn) {
  std::lock_guard lock(mu_);
  if (auto h = held_.find(conn.id); h != held_.end()) h->second.lastActive = Clock::now();
}

namespace {

// Describes a QUIC session as a Connection. There is no upgrade as for TCP, since QUIC brings its
// own encryption and streams, so the fields are filled in from the session directly.
std::shared_ptr<Connection> quicConnection(const std::shared_ptr<quic::QuicConn>& qc,
                                           const PrivateKey& identity, const quic::Endpoint& ep,
                                           bool outbound) {
  auto c = std::make_shared<Connection>();
  c->session = qc;
  c->localPeer = PeerId::fromPublicKey(identity.publicKey());
  // The handshake must have yielded a peer id by now: an empty one must not be dereferenced, so
  // acceptQuic tests for it first.
  c->remotePeer = *qc->remotePeer();
  c->remoteKey = qc->remoteKey();
  c->localAddr = quic::quicMultiaddr(ep.localEndpoint());
  c->remoteAddr = quic::quicMultiaddr(qc->remoteEndpoint());
  c->outbound = outbound;
  c->id = nextConnectionId();
  return c;
}

}  // namespace

// Takes over a QUIC connection whose handshake is done. The endpoint supplies the local address
// and is recognised by the strand it shares with the connection.
void Host::acceptQuic(const std::shared_ptr<quic::QuicConn>& qc) {
  std::shared_ptr<quic::Endpoint> ep;
  {
    std::lock_guard lock(mu_);
    for (const auto& e : quicListeners_) {
      if (e->strand() == qc->strand()) ep = e;
    }
  }
  if (!ep || !qc->remotePeer()) {
    qc->abort();
    return;
  }
  auto conn = quicConnection(qc, config_.identity, *ep, false);
  // admitQuic let the handshake start without reserving a place, so the per-address limit is
  // applied for good here.
  auto admission = admitDirect(*conn);
  if (!admission) {
    qc->abort();
    return;
  }
  if (auto added = adoptConnection(conn, std::move(*admission)); !added) qc->abort();
}

std::vector<Multiaddr> Host::listenAddrs() const {
  std::lock_guard lock(mu_);
  return boundAddrs_;
}

std::vector<Multiaddr> Host::addrs() const {
  return expandUnspecified(listenAddrs(), interfaceAddresses());
}

std::vector<Multiaddr> Host::advertisedAddrs() const {
  // Must come before the lock: addrs() goes through listenAddrs(), which takes mu_ itself.
  auto out = addrs();
  std::lock_guard lock(mu_);
  for (const auto& a : relayAddrs_) {
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

void Host::setRelayAddrs(std::vector<Multiaddr> addrs) {
  {
    std::lock_guard lock(mu_);
    // An unchanged list ends here, so setting the same relay addresses repeatedly does not send
    // every peer a push.
    if (addrs == relayAddrs_) return;
    relayAddrs_ = std::move(addrs);
    // What a relay we now hold a reservation on told us counts as confirmed.
    promoteConfirmedObserved();
  }
  pushIdentify();
}

std::vector<Multiaddr> Host::observedAddrs() const {
  std::lock_guard lock(mu_);
  return observed_;
}

// Accepts on one TCP listener until the host or the acceptor is closed. Each check that can refuse
// a socket comes before the upgrade, so a refused one costs no handshake.
Task<void> Host::acceptLoop(std::shared_ptr<asio::ip::tcp::acceptor> acceptor) {
  auto self = shared_from_this();
  while (!closed_) {
    // Each connection gets a strand of its own: its handlers run one at a time, while different
    // connections can run in parallel.
    asio::ip::tcp::socket socket(asio::make_strand(executor_));
    auto [ec] = co_await acceptor->async_accept(socket, kNoThrow);
    // Tested before the error code, because closing the acceptor also ends the wait with an error,
    // and that must end the loop rather than lead to a pause.
    if (closed_ || !acceptor->is_open()) break;
    if (ec) {
      // Out of descriptors and the like: let the system recover rather than spin.
      asio::steady_timer pause(strand_, std::chrono::milliseconds(50));
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    boost::system::error_code remoteEc;
    const auto remote = socket.remote_endpoint(remoteEc);
    if (remoteEc) continue;  // gone already
    const std::string ip = addressKey(remote.address());
    if (!pendingTcp_->admit(ip)) {
      // admit() does not say which of its two limits was hit, so the total is looked at again to
      // log the right one.
      if (pendingTcp_->open() >= config_.maxPendingInbound) {
        pendingTotalLog_.note(
            fmt::format("libp2p: limit of {} connections being set up reached; refused {}",
                        config_.maxPendingInbound, ip));
      } else {
        pendingAddressLog_.note(
            fmt::format("libp2p: limit of {} connections being set up per address reached by {}",
                        config_.maxPendingInboundPerAddress, ip));
      }
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // Holds the place from here on: leaving the loop body by continue gives it back, and a socket
    // that passes takes it along into acceptConnection.
    AdmissionSlot pending(pendingTcp_, ip);
    // The 1 is the pending place just taken for this very socket; without it the socket would
    // count itself as one more open connection.
    if (atAddressCap(ip) || !roomForInbound(ip, 1)) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    auto raw = std::make_shared<TcpConn>(std::move(socket));
    // Spawned rather than awaited, so a remote end that upgrades slowly does not hold up the next
    // accept.
    asio::co_spawn(raw->executor(), acceptConnection(raw, std::move(pending)), asio::detached);
  }
}

namespace {

// Ends an inbound upgrade that has sent nothing by the silent deadline, or is not done by the
// whole one. On the connection's strand.
struct UpgradeWatch : std::enable_shared_from_this<UpgradeWatch> {
  UpgradeWatch(std::shared_ptr<TcpConn> r, TimePoint until)
      : raw(std::move(r)), timer(raw->executor()), until(until) {}
  // Waits in two steps on one timer. With 5 s for silence and 30 s in all, a socket that has sent
  // nothing is aborted at 5 s; one that has sent something is left until 30 s.
  void start(TimePoint silentUntil) {
    timer.expires_at(std::min(silentUntil, until));
    timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->done) return;
      // The second test matters when the whole limit is the shorter one: with 3 s in all and 5 s
      // for silence, the timer fires at 3 s, and that is final even if bytes have arrived.
      if (!self->raw->receivedAny() || Clock::now() >= self->until) {
        self->raw->abort();
        return;
      }
      self->timer.expires_at(self->until);
      self->timer.async_wait([self](boost::system::error_code ec2) {
        if (!ec2 && !self->done) self->raw->abort();
      });
    });
  }
  void stop() {
    // Cancelling does not recall a handler that is already queued with a success code. The flag
    // stops it from aborting a connection whose upgrade has just finished.
    done = true;
    timer.cancel();
  }
  std::shared_ptr<TcpConn> raw;
  asio::steady_timer timer;
  TimePoint until;
  bool done = false;
};

}  // namespace

// Turns an accepted socket into a registered connection. When the watch aborts the socket, the
// upgrade fails and the ordinary error path below cleans up.
Task<void> Host::acceptConnection(std::shared_ptr<TcpConn> raw, AdmissionSlot pending) {
  auto self = shared_from_this();
  const TimePoint start = Clock::now();
  auto watch = std::make_shared<UpgradeWatch>(raw, start + config_.upgradeTimeout);
  watch->start(start + config_.silentTimeout);
  auto conn = co_await upgradeInbound(raw, config_.identity, config_.yamux, credit_);
  watch->stop();
  // The upgrade is over either way, so the pending place goes back before adoptConnection adds the
  // connection to the open ones; otherwise it would be counted twice for a while.
  pending.release();
  if (!conn) {
    raw->abort();
    co_return;
  }
  // The check at accept time was not binding. With 63 of 64 places used, two sockets can both
  // start upgrading; the first to finish takes the last place and the second is refused here.
  auto admission = admitDirect(**conn);
  if (!admission) {
    (*conn)->session->abort();
    co_return;
  }
  if (auto added = adoptConnection(*conn, std::move(*admission)); !added) {
    (*conn)->session->abort();
  }
}

// The one way into conns_, for inbound, dialled and relayed connections alike. It fails only when
// the host is closed; the session is then still the caller's to abort, and the places in held are
// given back.
Result<> Host::adoptConnection(const std::shared_ptr<Connection>& conn, InboundAdmission held) {
  {
    std::lock_guard lock(mu_);
    // Tested under the lock: close() sets the flag before it collects conns_ under the same lock,
    // so a connection is either refused here or found and closed there.
    if (closed_) return fail(netError(NetErrc::kClosed, "host closed"));
    conns_[conn->remotePeer].push_back(conn);
    if (!conn->outbound) ++inboundConns_;
    // The idle time starts now, so a newcomer without streams cannot be trimmed before idleAfter
    // has passed.
    held_[conn->id] = Held{std::move(held), Clock::now()};
    // What the relay of a circuit we dialled told us counts as confirmed.
    if (conn->outbound && conn->relayed()) promoteConfirmedObserved();
  }
  peerStore_.connected(conn->remotePeer);
  if (conn->remoteKey) peerStore_.setPublicKey(conn->remotePeer, *conn->remoteKey);
  // Only the address we dialled is known to accept connections. An inbound one usually shows the
  // port its socket happened to get, which is no use for dialling back.
  if (conn->outbound) peerStore_.addAddrs(conn->remotePeer, {conn->remoteAddr});
  // The connection owns its session, and the session these handlers. A strong pointer to the
  // connection in them would keep all three alive for good.
  std::weak_ptr<Host> weakHost = shared_from_this();
  std::weak_ptr<Connection> weakConn = conn;
  conn->session->setInboundHandler([weakHost, weakConn](std::shared_ptr<MuxedStream> st) {
    auto h = weakHost.lock();
    auto c = weakConn.lock();
    if (!h || !c) {
      st->reset();
      return;
    }
    h->onInboundStream(std::move(c), std::move(st));
  });
  conn->session->setCloseHandler([weakHost, weakConn](const Error&) {
    auto h = weakHost.lock();
    auto c = weakConn.lock();
    if (h && c) h->removeConnection(c);
  });
  // Comes after both handlers are set and the connection is in conns_, so a stream or a close that
  // arrives at once has somewhere to go.
  conn->session->start();
  if (config_.identifyOnConnect) {
    asio::co_spawn(conn->session->strand(), identifyPeer(conn), asio::detached);
  }
  // Copied out so that they run without the lock: a listener may then add or remove listeners, or
  // ask the host about its connections, without blocking on mu_.
  std::vector<ConnectionListener> listeners;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, l] : connectionListeners_) listeners.push_back(l);
  }
  for (const auto& l : listeners) l(conn);
  return {};
}

uint64_t Host::addConnectionListener(ConnectionListener listener) {
  std::lock_guard lock(mu_);
  const uint64_t id = ++nextConnectionListener_;
  connectionListeners_.emplace(id, std::move(listener));
  return id;
}

// A listener that adoptConnection has already copied can still be called once after this returns,
// so what it refers to must outlive such a call.
void Host::removeConnectionListener(uint64_t id) {
  std::lock_guard lock(mu_);
  connectionListeners_.erase(id);
}

void Host::setCircuitTransport(std::shared_ptr<CircuitTransport> transport) {
  std::lock_guard lock(mu_);
  circuit_ = std::move(transport);
}

// Ties the service's lifetime to the host's. The service must not own the host in turn, or neither
// would be released.
void Host::keepService(std::shared_ptr<void> service) {
  std::lock_guard lock(mu_);
  services_.push_back(std::move(service));
}

std::shared_ptr<CircuitTransport> Host::circuitTransport() const {
  std::lock_guard lock(mu_);
  return circuit_;
}

// Negotiates security and multiplexing on a stream supplied by the caller. The result is not
// registered: it stays out of the tables until adoptConnection takes it.
Task<Result<std::shared_ptr<Connection>>> Host::upgrade(std::shared_ptr<ByteStream> raw,
                                                        UpgradeRole role) {
  auto self = shared_from_this();
  co_return co_await upgradeStream(std::move(raw), config_.identity, std::move(role), config_.yamux,
                                   credit_);
}

// Undoes adoptConnection when a session has closed. A second call for the same connection finds it
// missing from the list and changes nothing.
void Host::removeConnection(const std::shared_ptr<Connection>& conn) {
  InboundAdmission freed;  // given back once the lock is let go
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(conn->remotePeer);
    if (it == conns_.end()) return;
    auto& list = it->second;
    auto pos = std::find(list.begin(), list.end(), conn);
    if (pos == list.end()) return;
    list.erase(pos);
    bool counted = true;
    if (auto h = held_.find(conn->id); h != held_.end()) {
      // A connection closed by trimIdle left the count at that moment, so it must not be
      // subtracted again.
      counted = !h->second.trimmed;
      freed = std::move(h->second.admission);
      held_.erase(h);
    }
    if (!conn->outbound && counted) --inboundConns_;
    // Peers without connections leave the map, since connectedPeers() lists its keys as they are.
    if (list.empty()) conns_.erase(it);
  }
  peerStore_.disconnected(conn->remotePeer);
}

std::shared_ptr<Connection> Host::bestConnection(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = conns_.find(peer);
  if (it == conns_.end()) return nullptr;
  // The newest open direct one, else the newest unlimited relayed one, else a limited one.
  std::shared_ptr<Connection> relayed;
  std::shared_ptr<Connection> limited;
  // New connections are added at the back, so going backwards meets the newest first. An open
  // direct one ends the search; the others are remembered in case there is none.
  for (auto c = it->second.rbegin(); c != it->second.rend(); ++c) {
    if ((*c)->isClosed()) continue;
    if ((*c)->limited) {
      if (!limited) limited = *c;
    } else if ((*c)->relayed()) {
      if (!relayed) relayed = *c;
    } else {
      return *c;
    }
  }
  return relayed ? relayed : limited;
}

Connectedness Host::connectedness(const PeerId& peer) const {
  auto c = bestConnection(peer);
  if (!c) return Connectedness::kNotConnected;
  return c->limited ? Connectedness::kLimited : Connectedness::kConnected;
}

// Returns a copy, so callers can wait between elements while connections come and go. It may hold
// ones that have closed but are not removed yet.
std::vector<std::shared_ptr<Connection>> Host::connections(const PeerId& peer) const {
  std::lock_guard lock(mu_);
  auto it = conns_.find(peer);
  return it == conns_.end() ? std::vector<std::shared_ptr<Connection>>{} : it->second;
}

std::vector<PeerId> Host::connectedPeers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerId> out;
  for (const auto& [peer, list] : conns_) out.push_back(peer);
  return out;
}

// A default TimePoint stands for no deadline and becomes now plus dialTimeout. A deadline that is
// set comes back unchanged, so newStream, connect and newStreamOn can each call this on the same
// value without extending it.
TimePoint Host::effectiveDeadline(TimePoint deadline) const {
  return deadline == TimePoint{} ? Clock::now() + config_.dialTimeout : deadline;
}

// Makes sure there is an unlimited connection to the peer if one can be had. A limited one does
// not count as connected here, so the call goes on to try for a better one.
Task<Result<>> Host::connect(PeerInfo peer, TimePoint deadline) {
  auto self = shared_from_this();
  if (peer.id.empty()) co_return fail("connect: empty peer id");
  if (peer.id == id_) co_return fail("connect: dial to self attempted");
  if (closed_) co_return fail(netError(NetErrc::kClosed, "host closed"));
  peerStore_.addAddrs(peer.id, peer.addrs);
  if (connectedness(peer.id) == Connectedness::kConnected) co_return Result<>{};
  std::vector<Multiaddr> given;
  for (const auto& a : peer.addrs) {
    // The peer id suffix is cut off and repeats are dropped, so that two calls for the same
    // addresses form the same key in dials_ and share one dial. With no address left, dialPeer
    // turns to the peer store.
    Multiaddr m = splitPeerId(a).first;
    if (!m.empty() && std::find(given.begin(), given.end(), m) == given.end()) given.push_back(m);
  }
  auto conn = co_await onStrand(
      strand_, connectOnStrand(peer.id, std::move(given), effectiveDeadline(deadline)));
  if (!conn) co_return fail(conn.error());
  co_return Result<>{};
}

Task<Result<PeerId>> Host::connect(Multiaddr addr, TimePoint deadline) {
  auto info = peerInfoFromP2pAddr(addr);
  if (!info) co_return fail(info.error());
  PeerId id = info->id;
  auto r = co_await connect(std::move(*info), deadline);
  if (!r) co_return fail(r.error());
  co_return id;
}

Task<Result<std::shared_ptr<Connection>>> Host::connectOnStrand(PeerId peer,
                                                                std::vector<Multiaddr> addrs,
                                                                TimePoint deadline) {
  auto self = shared_from_this();
  // Looked up again on strand_, as a connection may have been made since connect() checked.
  auto existing = bestConnection(peer);
  if (existing && !existing->limited) co_return existing;
  // Only a dial of the same addresses is joined: one by another route may fail where ours works.
  auto key = std::make_pair(peer, addrs);
  if (auto it = dials_.find(key); it != dials_.end()) {
    // The waiter's own pointer keeps the state alive after the dialling coroutine has erased it
    // from dials_.
    auto joined = it->second;
    while (!joined->result) co_await joined->timer.async_wait(kNoThrow);
    co_return *joined->result;
  }
  auto state = std::make_shared<DialState>(strand_);
  dials_.emplace(key, state);
  auto r = co_await dialPeer(peer, std::move(addrs), deadline);
  // A limited connection stands when nothing better could be had.
  if (!r && existing && !existing->isClosed()) r = existing;
  // Result first, then the wake-up, then the erase, with no wait in between: on strand_ no other
  // caller can see the dial half finished.
  state->result = r;
  state->timer.cancel();
  dials_.erase(key);
  co_return r;
}

// Tries the addresses one after another and returns the first connection that succeeds. If all
// fail, the error names each address tried and its reason.
Task<Result<std::shared_ptr<Connection>>> Host::dialPeer(PeerId peer,
                                                         std::vector<Multiaddr> candidates,
                                                         TimePoint deadline) {
  // Held for the whole dial: dialCircuit takes a plain reference, and setCircuitTransport may
  // replace the host's pointer while this waits.
  auto circuit = circuitTransport();
  const auto existing = bestConnection(peer);
  if (candidates.empty()) candidates = peerStore_.addrs(peer);
  // Direct addresses first; relayed ones after, and not at all when a relayed connection is
  // already there (only a direct one would be better).
  std::vector<Multiaddr> addrs;
  std::vector<Multiaddr> relayed;
  for (const auto& a : candidates) {
    if (dialable(a)) {
      addrs.push_back(a);
    } else if (circuit && !existing && a.hasProtocol(protocol::kP2pCircuit)) {
      relayed.push_back(a);
    }
  }
  addrs.insert(addrs.end(), relayed.begin(), relayed.end());
  if (addrs.empty())
    co_return fail(fmt::format("failed to dial {}: no dialable addresses", peer.toString()));
  std::string errors;
  std::optional<Error> last;
  for (const auto& a : addrs) {
    // With 30 s in all and 15 s per address, two silent addresses use up the time, and the loop
    // ends before a third. Addresses that refuse quickly leave their share to the next.
    const TimePoint by = std::min(deadline, Clock::now() + config_.addrDialTimeout);
    Result<std::shared_ptr<Connection>> r;
    if (a.hasProtocol(protocol::kP2pCircuit)) {
      r = co_await dialCircuit(*circuit, peer, a, by);
    } else {
      r = co_await dialAddr(peer, a, by);
    }
    if (r) co_return r;
    if (!errors.empty()) errors += "; ";
    errors += a.toString() + ": " + r.error().text();
    last = r.error();
    // Tested after the attempt, so at least one address is tried even with a deadline already
    // past, and last is set when the final error is built from it.
    if (Clock::now() >= deadline) break;
  }
  co_return fail(wrapWith(*last, fmt::format("failed to dial {}: {}", peer.toString(), errors)));
}

namespace {

// Dial state shared with the time-out handler, on the connection's strand.
struct DialContext {
  explicit DialContext(const Strand& s) : socket(s), timer(s) {}
  asio::ip::tcp::socket socket;
  asio::steady_timer timer;
  // Null until TCP is connected. It tells the time-out handler what there is to stop: the bare
  // socket before, the connection after.
  std::shared_ptr<TcpConn> conn;
  bool timedOut = false;
};

// A socket bound to the listen port (so NATs map it as they map the listener), or an error
// when the system will not have it.
boost::system::error_code bindForReuse(asio::ip::tcp::socket& socket,
                                       const asio::ip::tcp::endpoint& local) {
  boost::system::error_code ec;
  socket.open(local.protocol(), ec);
  if (!ec) socket.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) socket.set_option(ReusePortOption(true), ec);
  if (!ec) socket.bind(local, ec);
  // A failed bind leaves the socket closed, so the connect that follows opens it afresh and the
  // system picks the port.
  if (ec) {
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  return ec;
}

// What one TCP dial needs. Without a local endpoint the system chooses the port. The initiator
// flag is separate from who connects, since both ends connect at once in a hole punch and one of
// them must take the responder's part.
struct DialTarget {
  asio::ip::tcp::endpoint remote;
  std::optional<asio::ip::tcp::endpoint> local;
  PeerId peer;
  bool initiator = true;
};

// Connects and upgrades under one timer, on the connection's own strand. Its parameters are
// values, as it is spawned as a coroutine of its own. It returns an unregistered connection to
// dialDirect, which adopts it.
Task<Result<std::shared_ptr<Connection>>> dialAndUpgrade(DialTarget target, TimePoint deadline,
                                                         PrivateKey identity, yamux::Config config,
                                                         std::shared_ptr<yamux::Budget> credit) {
  auto strand = strandOf(co_await asio::this_coro::executor);
  auto ctx = std::make_shared<DialContext>(strand);
  ctx->timer.expires_at(deadline);
  // Stopping the socket or connection makes the step being awaited fail. The flag then lets the
  // code below report a time-out instead of the error that the abort caused.
  ctx->timer.async_wait([ctx](boost::system::error_code ec) {
    if (ec) return;
    ctx->timedOut = true;
    boost::system::error_code ignored;
    if (ctx->conn) {
      ctx->conn->abort();
    } else {
      ctx->socket.close(ignored);
    }
  });
  bool bound = target.local && !bindForReuse(ctx->socket, *target.local);
  auto [ec] = co_await ctx->socket.async_connect(target.remote, kNoThrow);
  // Done once, for a port chosen by us. After a time-out it must not happen, since connecting
  // would open again the socket the timer has just closed.
  if (ec && bound && !ctx->timedOut &&
      (ec == asio::error::address_in_use || ec.value() == EADDRNOTAVAIL)) {
    // The port is taken towards this peer already (a connection in TIME_WAIT): any port will do.
    boost::system::error_code ignored;
    ctx->socket.close(ignored);
    std::tie(ec) = co_await ctx->socket.async_connect(target.remote, kNoThrow);
  }
  if (ec || ctx->timedOut) {
    ctx->timer.cancel();
    if (ctx->timedOut) co_return fail(netError(NetErrc::kTimedOut));
    co_return fail(fromSystem(ec, "dial tcp"));
  }
  // From here on the timer aborts the connection, as the socket has been moved out of the context.
  // There is no wait between the two, so the handler cannot run halfway.
  ctx->conn = std::make_shared<TcpConn>(std::move(ctx->socket));
  UpgradeRole role{target.initiator, target.peer, tcpMultiaddr(ctx->conn->localEndpoint()),
                   tcpMultiaddr(ctx->conn->remoteEndpoint())};
  auto conn = co_await upgradeStream(ctx->conn, std::move(identity), std::move(role), config,
                                     std::move(credit));
  ctx->timer.cancel();
  // Another peer may be answering at this address now. The caller asked for one by id, so the
  // session is dropped rather than filed under the other.
  if (conn && (*conn)->remotePeer != target.peer) {
    (*conn)->session->abort();
    co_return failf("dialled {} but reached {}", target.peer.toString(),
                    (*conn)->remotePeer.toString());
  }
  // The timer can fire just as the upgrade succeeds; the stream beneath the session has been
  // aborted then, so the result is of no use.
  if (ctx->timedOut) {
    if (conn) (*conn)->session->abort();
    co_return fail(netError(NetErrc::kTimedOut));
  }
  if (!conn) {
    ctx->conn->abort();
    co_return fail(conn.error());
  }
  (*conn)->outbound = true;
  co_return conn;
}

}  // namespace

// Picks the bound address a TCP dial should leave from, or none if the system may choose. It must
// be of the remote's IP version, and a loopback listener fits loopback remotes alone; an
// unspecified one fits both.
std::optional<asio::ip::tcp::endpoint> Host::reuseEndpointFor(
    const asio::ip::tcp::endpoint& remote) const {
  if (!config_.reusePort) return std::nullopt;
  for (const auto& a : listenAddrs()) {
    auto ep = tcpEndpoint(a);
    if (!ep || ep->address().is_v4() != remote.address().is_v4()) continue;
    if (ep->address().is_unspecified() ||
        ep->address().is_loopback() == remote.address().is_loopback()) {
      return *ep;
    }
  }
  return std::nullopt;
}

Task<Result<std::shared_ptr<Connection>>> Host::dialAddr(PeerId peer, Multiaddr addr,
                                                         TimePoint deadline) {
  co_return co_await dialDirect(std::move(peer), std::move(addr), deadline, true);
}

bool Host::dialable(const Multiaddr& a) const {
  return isTcpAddr(a) || (config_.enableQuic && quic::isQuicAddr(a));
}

// Chooses the UDP socket for a dial: a listening one that can reach the remote, so that peers and
// NATs see the listen port, then a dialling one opened earlier, then a new one on any port.
Result<std::shared_ptr<quic::Endpoint>> Host::quicEndpointFor(
    const asio::ip::udp::endpoint& remote) {
  // Held until a new endpoint is stored, so dials made at the same time share it. This leaves at
  // most one dialling endpoint per IP version.
  std::lock_guard lock(mu_);
  if (closed_) return fail(netError(NetErrc::kClosed, "host closed"));
  const bool v4 = remote.address().is_v4();
  for (const auto& e : quicListeners_) {
    const auto ip = e->localEndpoint().address();
    if (ip.is_v4() != v4) continue;
    // A socket bound to loopback cannot reach other hosts, nor one bound elsewhere loopback.
    if (ip.is_unspecified() || ip.is_loopback() == remote.address().is_loopback()) return e;
  }
  for (const auto& e : quicDialers_) {
    if (e->localEndpoint().address().is_v4() == v4) return e;
  }
  asio::ip::udp::endpoint any(v4 ? asio::ip::address(asio::ip::address_v4::any())
                                 : asio::ip::address(asio::ip::address_v6::any()),
                              0);
  auto made = quic::Endpoint::open(executor_, any, quicTls_, config_.quic, false);
  if (!made) return fail(made.error());
  (*made)->start();
  quicDialers_.push_back(*made);
  return *made;
}

Task<Result<std::shared_ptr<Connection>>> Host::dialQuic(PeerId peer, Multiaddr addr,
                                                         TimePoint deadline) {
  auto self = shared_from_this();
  auto remote = quic::quicEndpoint(addr);
  if (!remote) co_return fail(remote.error());
  auto ep = quicEndpointFor(*remote);
  if (!ep) co_return fail(ep.error());
  auto qc = co_await (*ep)->dial(*remote, peer, deadline);
  if (!qc) co_return fail(qc.error());
  auto conn = quicConnection(*qc, config_.identity, **ep, true);
  if (auto added = adoptConnection(conn); !added) {
    (*qc)->abort();
    co_return fail(added.error());
  }
  co_return conn;
}

// The waiting side of a QUIC hole punch: our packets open the way through our NAT while the peer
// dials. The connection comes in through acceptQuic like any other, so it is looked for among the
// peer's connections every 20 ms.
Task<Result<std::shared_ptr<Connection>>> Host::awaitQuicPunch(PeerId peer, Multiaddr addr,
                                                               TimePoint deadline) {
  auto self = shared_from_this();
  auto remote = quic::quicEndpoint(addr);
  if (!remote) co_return fail(remote.error());
  auto ep = quicEndpointFor(*remote);
  if (!ep) co_return fail(ep.error());
  asio::co_spawn((*ep)->strand(), (*ep)->punch(*remote, deadline), asio::detached);
  asio::steady_timer tick(co_await asio::this_coro::executor);
  while (Clock::now() < deadline) {
    for (const auto& c : connections(peer)) {
      if (!c->isClosed() && !c->relayed() && quic::isQuicAddr(c->remoteAddr)) co_return c;
    }
    tick.expires_after(std::chrono::milliseconds(20));
    co_await tick.async_wait(kNoThrow);
  }
  co_return fail(netError(NetErrc::kTimedOut));
}

// Connects to one address without a relay and registers the result. With initiator false we take
// the responder's part: over TCP we still connect, while over QUIC we punch and wait for the
// peer's dial.
Task<Result<std::shared_ptr<Connection>>> Host::dialDirect(PeerId peer, Multiaddr addr,
                                                           TimePoint deadline, bool initiator) {
  auto self = shared_from_this();
  if (quic::isQuicAddr(addr)) {
    if (!config_.enableQuic) co_return failf("QUIC is off: cannot dial {}", addr.toString());
    if (initiator) co_return co_await dialQuic(std::move(peer), std::move(addr), deadline);
    co_return co_await awaitQuicPunch(std::move(peer), std::move(addr), deadline);
  }
  auto ep = tcpEndpoint(addr);
  if (!ep) co_return fail(ep.error());
  DialTarget target{*ep, reuseEndpointFor(*ep), peer, initiator};
  Strand connStrand = asio::make_strand(executor_);
  // The dial runs on the new connection's strand while this coroutine waits on its own, so the
  // socket is used from its own strand from the beginning.
  auto conn = co_await asio::co_spawn(
      connStrand,
      dialAndUpgrade(std::move(target), deadline, config_.identity, config_.yamux, credit_),
      asio::use_awaitable);
  if (!conn) co_return fail(conn.error());
  if (auto added = adoptConnection(*conn); !added) {
    (*conn)->session->abort();
    co_return fail(added.error());
  }
  co_return conn;
}

Task<Result<std::shared_ptr<Connection>>> Host::dialCircuit(CircuitTransport& circuit, PeerId peer,
                                                            Multiaddr addr, TimePoint deadline) {
  auto self = shared_from_this();
  auto conn = co_await circuit.dialCircuit(peer, std::move(addr), deadline);
  if (!conn) co_return fail(conn.error());
  if (auto added = adoptConnection(*conn); !added) {
    (*conn)->session->abort();
    co_return fail(added.error());
  }
  co_return conn;
}

// Opens a stream on the best connection there is and dials only when there is none. A limited
// connection is used as it stands, without trying for a direct one.
Task<Result<std::shared_ptr<Stream>>> Host::newStream(PeerId peer,
                                                      std::vector<std::string> protocols,
                                                      TimePoint deadline) {
  auto self = shared_from_this();
  deadline = effectiveDeadline(deadline);
  auto conn = bestConnection(peer);
  if (!conn) {
    PeerInfo info{peer, {}};  // a named value: see strand_call.h on aggregate temporaries
    auto r = co_await connect(info, deadline);
    if (!r) co_return fail(r.error());
    // Looked up again after the dial, because the new connection may have closed in the meantime;
    // that gives kClosed.
    conn = bestConnection(peer);
    if (!conn) co_return fail(netError(NetErrc::kClosed));
  }
  co_return co_await newStreamOn(std::move(conn), std::move(protocols), deadline);
}

Task<Result<std::shared_ptr<Stream>>> Host::newStreamOn(std::shared_ptr<Connection> conn,
                                                        std::vector<std::string> protocols,
                                                        TimePoint deadline) {
  auto self = shared_from_this();
  deadline = effectiveDeadline(deadline);
  auto opened = co_await conn->session->openStream();
  if (!opened) co_return fail(opened.error());
  auto st = *opened;
  noteActivity(*conn);
  st->setDeadline(deadline);
  auto proto = co_await mss::select(*st, protocols);
  if (!proto) {
    st->reset();
    co_return fail(wrap(proto.error(), "failed to negotiate protocol"));
  }
  // The deadline covered the negotiation. It is cleared so that it does not cut off the stream
  // later; callers such as ping() set their own.
  st->setDeadline({});
  co_return std::make_shared<Stream>(st, conn, *proto);
}

Task<void> Host::disconnect(PeerId peer) {
  // Works on a copy of the list, since each close leads to removeConnection, which changes the
  // list in conns_.
  for (auto& c : connections(peer)) co_await c->session->close();
}

// Replaces a handler already set for the protocol. Streams being served go on with the one they
// started with, since handleInboundStream runs a copy.
void Host::setStreamHandler(std::string protocol, StreamHandler handler) {
  std::lock_guard lock(mu_);
  handlers_[std::move(protocol)] = std::move(handler);
}

void Host::removeStreamHandler(const std::string& protocol) {
  std::lock_guard lock(mu_);
  handlers_.erase(protocol);
}

std::vector<std::string> Host::protocols() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [p, h] : handlers_) out.push_back(p);
  return out;
}

void Host::onInboundStream(std::shared_ptr<Connection> conn, std::shared_ptr<MuxedStream> st) {
  // Taken before the spawn, because the same call moves conn away and the order in which arguments
  // are evaluated is not fixed.
  auto strand = conn->session->strand();
  asio::co_spawn(strand, handleInboundStream(std::move(conn), std::move(st)), asio::detached);
}

// Agrees on a protocol and runs its handler, which then has the stream to itself. The read
// deadline covers the negotiation alone.
Task<void> Host::handleInboundStream(std::shared_ptr<Connection> conn,
                                     std::shared_ptr<MuxedStream> st) {
  auto self = shared_from_this();
  st->setReadDeadline(Clock::now() + config_.streamNegotiateTimeout);
  auto proto = co_await mss::handle(*st, [this](std::string_view p) {
    std::lock_guard lock(mu_);
    return handlers_.count(std::string(p)) > 0;
  });
  if (!proto) {
    st->reset();
    co_return;
  }
  st->setReadDeadline({});
  // Looked up again, as the handler may have been removed after the protocol was agreed. It is
  // copied so that it runs, however long, without mu_.
  StreamHandler handler;
  {
    std::lock_guard lock(mu_);
    if (auto it = handlers_.find(*proto); it != handlers_.end()) handler = it->second;
  }
  if (!handler) {
    st->reset();
    co_return;
  }
  auto stream = std::make_shared<Stream>(st, conn, *proto);
  noteActivity(*conn);
  co_await handler(stream);
  // While the handler ran, the open stream itself kept the connection from being trimmed. Noting
  // the end makes the idle time count from now, not from when the stream began.
  noteActivity(*conn);
}

identify::Info Host::ownIdentify(const Connection& conn) const {
  identify::Info info;
  info.protocolVersion = config_.protocolVersion;
  info.agentVersion = config_.agentVersion;
  info.publicKey = config_.identity.publicKey();
  info.listenAddrs = advertisedAddrs();
  // Tells the peer which address we see it at; the same field in its messages to us is what
  // countObserved weighs.
  info.observedAddr = conn.remoteAddr;
  info.protocols = protocols();
  return info;
}

// Asks a new connection's peer who it is. A failure is dropped quietly, since the connection works
// without it. The stream is opened directly rather than by newStreamOn, so our own question does
// not restart the idle time.
Task<void> Host::identifyPeer(std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();
  auto opened = co_await conn->session->openStream();
  if (!opened) co_return;
  auto st = *opened;
  st->setDeadline(Clock::now() + config_.dialTimeout);
  std::vector<std::string> protos = {std::string(identify::kProtocolId)};
  auto proto = co_await mss::select(*st, protos);
  if (!proto) {
    st->reset();
    co_return;
  }
  auto info = co_await identify::receive(st);
  if (info) recordIdentify(conn, *info);
}

// Stores what an identify answer or a later push says. Empty fields leave the stored values alone,
// so a push may carry just what has changed.
void Host::recordIdentify(const std::shared_ptr<Connection>& conn, const identify::Info& info) {
  // A message whose key is not the connection's peer is someone else's: ignore it.
  if (info.publicKey && PeerId::fromPublicKey(*info.publicKey) != conn->remotePeer) return;
  const PeerId& peer = conn->remotePeer;
  if (!info.protocols.empty()) peerStore_.setProtocols(peer, info.protocols);
  if (!info.agentVersion.empty()) peerStore_.setAgentVersion(peer, info.agentVersion);
  if (!info.protocolVersion.empty()) peerStore_.setProtocolVersion(peer, info.protocolVersion);
  if (size_t known = peerStore_.addrs(peer).size(); known < kMaxIdentifiedAddrs) {
    // Fills the room that is left: with 60 addresses known and 10 in the message, the first 4 are
    // taken. At 64 the message's addresses are passed over.
    const size_t n = std::min(info.listenAddrs.size(), kMaxIdentifiedAddrs - known);
    peerStore_.addAddrs(
        peer, {info.listenAddrs.begin(), info.listenAddrs.begin() + static_cast<ptrdiff_t>(n)});
  }
  std::vector<IdentifyListener> listeners;
  bool newObserved = false;
  {
    std::lock_guard lock(mu_);
    // What a relay's far side sees is the circuit, not an address of ours.
    if (info.observedAddr && !conn->relayed() &&
        !info.observedAddr->hasProtocol(protocol::kP2pCircuit)) {
      newObserved = countObserved(*conn, *info.observedAddr);
    }
    for (const auto& [id, l] : identifyListeners_) listeners.push_back(l);
  }
  for (const auto& l : listeners) l(peer);
  // Peers are told once the lock is gone, because pushIdentify takes it, and only when this
  // message completed a confirmation.
  if (newObserved) pushIdentify();
}

// Call with mu_ held. The addresses counted are reporters' keys from addressKey, so three peers
// behind one IP address count as one, while three at different addresses reach the default of 3.
bool Host::confirmedObserved(const ObservedCandidate& c) const {
  if (c.addresses.size() >= config_.observedAddrConfirmations) return true;
  // A relay we hold a reservation on, or dialled a circuit through, is one we chose: its word
  // is enough, as hole punching behind a NAT has nobody else to ask.
  for (const auto& a : relayAddrs_) {
    auto relay = relayOf(a);
    if (relay && c.peers.contains(*relay)) return true;
  }
  for (const auto& [peer, list] : conns_) {
    for (const auto& conn : list) {
      if (!conn->outbound || !conn->relayed()) continue;
      auto relay = relayOf(conn->remoteAddr);
      if (relay && c.peers.contains(*relay)) return true;
    }
  }
  return false;
}

// Call with mu_ held, after relayAddrs_ or conns_ has gained a relay: reports that were one peer's
// word before may now be enough. With observed_ full, candidates stay where they are.
void Host::promoteConfirmedObserved() {
  for (auto c = observedCandidates_.begin(); c != observedCandidates_.end();) {
    if (confirmedObserved(*c) && observed_.size() < kMaxObservedAddrs) {
      observed_.push_back(c->addr);
      c = observedCandidates_.erase(c);
    } else {
      ++c;
    }
  }
}

// Books one peer's report of our address. True means this report confirmed it, so peers should be
// told; repeats, relayed reporters and addresses still short of reports give false. Call with mu_
// held.
bool Host::countObserved(const Connection& conn, const Multiaddr& observed) {
  if (std::find(observed_.begin(), observed_.end(), observed) != observed_.end()) return false;
  const std::string reporter = remoteIp(conn);
  if (reporter.empty()) return false;
  auto it = std::find_if(observedCandidates_.begin(), observedCandidates_.end(),
                         [&](const ObservedCandidate& c) { return c.addr == observed; });
  if (it == observedCandidates_.end()) {
    // One reporter backs a few candidates at most: a new one replaces its oldest.
    size_t backed = 0;
    auto oldestOfReporter = observedCandidates_.end();
    for (auto c = observedCandidates_.begin(); c != observedCandidates_.end(); ++c) {
      if (!c->addresses.contains(reporter)) continue;
      ++backed;
      // Candidates are added at the back, so the first one found with this reporter is its oldest.
      if (oldestOfReporter == observedCandidates_.end()) oldestOfReporter = c;
    }
    if (backed >= kMaxCandidatesPerReporter) {
      // Only this reporter's support is withdrawn. The candidate itself goes when nobody else
      // backs it.
      oldestOfReporter->addresses.erase(reporter);
      if (oldestOfReporter->addresses.empty()) observedCandidates_.erase(oldestOfReporter);
    }
    if (observedCandidates_.size() >= kMaxObservedCandidates) {
      // The oldest of those with the fewest reporters goes.
      auto weakest = std::min_element(
          observedCandidates_.begin(), observedCandidates_.end(),
          [](const auto& a, const auto& b) { return a.addresses.size() < b.addresses.size(); });
      // min_element gives the first of equals, and the list is in order of arrival: of two
      // candidates with one reporter each, the older goes.
      observedCandidates_.erase(weakest);
    }
    observedCandidates_.push_back(ObservedCandidate{observed, {}, {}});
    // Taken after the erasures and the insertion above, either of which may invalidate iterators
    // got earlier.
    it = std::prev(observedCandidates_.end());
  }
  it->addresses.insert(reporter);
  it->peers.insert(conn.remotePeer);
  if (!confirmedObserved(*it) || observed_.size() >= kMaxObservedAddrs) return false;
  observed_.push_back(observed);
  observedCandidates_.erase(it);
  return true;
}

// Sends our current addresses and protocols to each connected peer, once per peer: the inner loop
// goes from the newest connection back and stops at the first open one. The sends are separate
// coroutines, so a slow peer does not delay the others.
void Host::pushIdentify() {
  if (closed_) return;
  std::vector<std::shared_ptr<Connection>> targets;
  {
    std::lock_guard lock(mu_);
    for (const auto& [peer, list] : conns_) {
      for (auto c = list.rbegin(); c != list.rend(); ++c) {
        if ((*c)->isClosed()) continue;
        targets.push_back(*c);
        break;
      }
    }
  }
  for (auto& c : targets) {
    // A peer whose identify has not come back yet may take it too.
    const auto protos = peerStore_.protocols(c->remotePeer);
    if (!protos.empty() &&
        std::find(protos.begin(), protos.end(), identify::kPushProtocolId) == protos.end()) {
      continue;
    }
    asio::co_spawn(c->session->strand(), pushIdentifyTo(c), asio::detached);
  }
}

Task<void> Host::pushIdentifyTo(std::shared_ptr<Connection> conn) {
  auto self = shared_from_this();
  std::vector<std::string> protos = {std::string(identify::kPushProtocolId)};
  auto st = co_await newStreamOn(conn, protos, Clock::now() + config_.dialTimeout);
  if (!st) co_return;
  (*st)->setDeadline(Clock::now() + config_.dialTimeout);
  // The contents are put together after the stream is agreed, so they hold the addresses and
  // protocols of this moment, not those at the time pushIdentify was called.
  co_await identify::serve(*st, ownIdentify(*conn));
}

uint64_t Host::addIdentifyListener(IdentifyListener listener) {
  std::lock_guard lock(mu_);
  const uint64_t id = ++nextIdentifyListener_;
  identifyListeners_.emplace(id, std::move(listener));
  return id;
}

void Host::removeIdentifyListener(uint64_t id) {
  std::lock_guard lock(mu_);
  identifyListeners_.erase(id);
}

// Measures one round trip, connecting first if needed. One deadline covers it all; it is set on
// the stream again because newStreamOn clears it after the negotiation.
Task<Result<Clock::duration>> Host::ping(PeerId peer, TimePoint deadline) {
  deadline = effectiveDeadline(deadline);
  std::vector<std::string> protos = {std::string(ping::kProtocolId)};
  auto st = co_await newStream(peer, protos, deadline);
  if (!st) co_return fail(st.error());
  (*st)->setDeadline(deadline);
  auto rtt = co_await ping::once(**st);
  if (!rtt) {
    (*st)->reset();
    co_return fail(rtt.error());
  }
  co_await (*st)->close();
  co_return rtt;
}

// Ends listening, then sessions, then QUIC endpoints. The first call does the work; a later one
// returns at once, without waiting for it to finish.
Task<void> Host::close() {
  auto self = shared_from_this();
  if (closed_.exchange(true)) co_return;
  std::vector<std::shared_ptr<asio::ip::tcp::acceptor>> acceptors;
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(mu_);
    acceptors.swap(acceptors_);
    // Copied, not moved out: as each session closes, removeConnection still has to find it in
    // conns_ to free its places and tell the peer store.
    for (auto& [peer, list] : conns_) conns.insert(conns.end(), list.begin(), list.end());
  }
  // Closed on strand_, where acceptLoop uses them; its pending accept then ends and the loop with
  // it.
  asio::dispatch(strand_, [acceptors] {
    boost::system::error_code ec;
    for (auto& a : acceptors) a->close(ec);
  });
  std::vector<std::shared_ptr<quic::Endpoint>> endpoints;
  {
    std::lock_guard lock(mu_);
    endpoints = quicListeners_;
    endpoints.insert(endpoints.end(), quicDialers_.begin(), quicDialers_.end());
  }
  // All are asked at once instead of in turn, so that one peer that does not answer cannot use up
  // the time of the others.
  for (auto& c : conns) asio::co_spawn(c->session->strand(), c->session->close(), asio::detached);
  // Give the sessions a moment to say GoAway and flush, then drop what is left.
  asio::steady_timer tick(co_await asio::this_coro::executor);
  // Sessions get 3 s together, looked at every 10 ms. If all close sooner the wait ends early;
  // those left are aborted.
  auto until = Clock::now() + std::chrono::seconds(3);
  auto allClosed = [&conns] {
    return std::all_of(conns.begin(), conns.end(), [](const auto& c) { return c->isClosed(); });
  };
  while (!allClosed() && Clock::now() < until) {
    tick.expires_after(std::chrono::milliseconds(10));
    co_await tick.async_wait(kNoThrow);
  }
  for (auto& c : conns) c->session->abort();
  // Endpoints go last, since QUIC sessions need their sockets to send the goodbye.
  for (auto& e : endpoints) co_await e->close();
}

namespace {

// Answers a peer's identify request. The pointer got here keeps the host alive until the answer is
// written, and the deadline keeps a peer that stops reading from holding both without end.
Task<void> serveIdentify(std::weak_ptr<Host> weak, std::shared_ptr<Stream> s) {
  auto host = weak.lock();
  if (!host) {
    s->reset();
    co_return;
  }
  s->setDeadline(Clock::now() + host->config().dialTimeout);
  co_await identify::serve(s, host->ownIdentifyFor(*s->connection()));
}

Task<void> receivePush(std::weak_ptr<Host> weak, std::shared_ptr<Stream> s) {
  auto host = weak.lock();
  if (!host) {
    s->reset();
    co_return;
  }
  s->setDeadline(Clock::now() + host->config().dialTimeout);
  auto info = co_await identify::receive(s);
  // Treated like an answer to our own identify, with the same key check and address limit. A
  // message that cannot be read changes nothing.
  if (info) host->recordIdentifyFor(s->connection(), *info);
}

}  // namespace

}  // namespace korvel::libp2p
