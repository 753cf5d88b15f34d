/*
 * Holds reservations on relays and carries connections through them in both directions. Reserving
 * and dialling share a path: connect to the relay, pick a direct connection, open a hop stream,
 * write one request and read one answer; after a reservation that stream is closed, after a
 * connect it becomes the connection. Incoming circuits arrive as stop streams and are admitted,
 * acknowledged, upgraded and adopted in that order. The reservations in held_ are guarded by mu_,
 * which is released before the host is called. attach comes first, as it registers both the stop
 * handler and the circuit transport.
 */
#include "libp2p/relay/client.h"

#include "libp2p/crypto/peer_info.h"
#include "libp2p/io/net_error.h"

namespace korvel::libp2p::relay {

namespace {

// Wall clock rather than the steady deadline clock, because reservation and voucher expiry are
// compared as unix seconds.
uint64_t systemUnix() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

const Multiaddr& circuitComponent() {
  static const Multiaddr m = *Multiaddr::parse("/p2p-circuit");
  return m;
}

// "<addr>/p2p/<relay>/p2p-circuit" for each relay address (the id added where it is missing).
std::vector<Multiaddr> circuitAddrsOf(const std::vector<Multiaddr>& relayAddrs,
                                      const PeerId& relay) {
  std::vector<Multiaddr> out;
  for (const auto& a : relayAddrs) {
    // A relay address that is itself relayed would give a circuit over a circuit, which
    // acceptRelayed refuses.
    if (a.hasProtocol(protocol::kP2pCircuit)) continue;
    auto [transport, id] = splitPeerId(a);
    // An address naming another peer is dropped, not rewritten to this relay's id.
    if (id && *id != relay) continue;
    if (transport.empty()) continue;
    // The id was split off above, so both spellings end up equal: T and T/p2p/R each become
    // T/p2p/R/p2p-circuit, and the find below keeps one.
    auto addr = withPeerId(transport, relay).encapsulate(circuitComponent());
    if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(std::move(addr));
  }
  return out;
}

// The remote address a relayed connection gets: the relay's address, its id, /p2p-circuit.
Multiaddr relayedRemote(const Connection& relayConn) {
  // The far peer's id is not appended; it is carried by the connection's remotePeer.
  return withPeerId(relayConn.remoteAddr, relayConn.remotePeer).encapsulate(circuitComponent());
}

// Declared early because attach's handler calls it; the definition follows further down.
Task<void> serveStop(std::weak_ptr<Client> weak, std::shared_ptr<Stream> s);

}  // namespace

std::shared_ptr<Connection> directConnection(const Host& host, const PeerId& peer) {
  // Walking backwards yields the newest first only while the host lists connections in the order
  // they were made.
  auto conns = host.connections(peer);
  for (auto c = conns.rbegin(); c != conns.rend(); ++c) {
    if (!(*c)->isClosed() && !(*c)->relayed()) return *c;
  }
  return nullptr;
}

Client::Client(std::weak_ptr<Host> host, ClientOptions options)
    : host_(std::move(host)), options_(std::move(options)) {
  // Filled in here so that now() can call it without a check.
  if (!options_.nowUnix) options_.nowUnix = systemUnix;
}

std::shared_ptr<Client> Client::attach(const std::shared_ptr<Host>& host, ClientOptions options) {
  std::shared_ptr<Client> client(new Client(host, std::move(options)));
  std::weak_ptr<Client> weak = client;
  // The handler holds a weak pointer, so its registration does not keep the client alive;
  // serveStop resets streams that come after the client is gone.
  host->setStreamHandler(std::string(kStopProtocolId), [weak](std::shared_ptr<Stream> s) {
    return serveStop(weak, std::move(s));
  });
  host->setCircuitTransport(client);
  return client;
}

std::shared_ptr<Client> Client::of(const Host& host) {
  // Null when no transport is set or when it is of another type.
  return std::dynamic_pointer_cast<Client>(host.circuitTransport());
}

void Client::detach() {
  auto host = host_.lock();
  if (!host) return;
  host->removeStreamHandler(std::string(kStopProtocolId));
  // Another client may have been attached since; its transport must stay in place.
  if (host->circuitTransport().get() == this) host->setCircuitTransport(nullptr);
  {
    std::lock_guard lock(mu_);
    held_.clear();
  }
  host->setRelayAddrs({});
}

Task<Result<Reserved>> Client::reserve(PeerInfo relay, TimePoint deadline) {
  // Keeps the client alive across the suspensions below, even if the caller lets go of it.
  auto self = shared_from_this();
  auto host = host_.lock();
  if (!host) co_return fail(netError(NetErrc::kClosed, "host closed"));
  if (relay.id == host->id()) co_return fail("a host cannot reserve on itself");
  auto connected = co_await host->connect(relay, deadline);
  if (!connected) co_return fail(connected.error());
  // connect's success alone does not prove a direct connection, since a relayed one may exist, so
  // it is looked up separately.
  auto conn = directConnection(*host, relay.id);
  if (!conn) co_return fail("no direct connection to the relay");

  std::vector<std::string> protos = {std::string(kHopProtocolId)};
  auto st = co_await host->newStreamOn(conn, protos, deadline);
  if (!st) co_return fail(st.error());
  auto s = *st;
  s->setDeadline(deadline);
  HopMessage req;
  req.type = HopMessage::Type::kReserve;
  if (auto w = co_await writeHop(*s, req); !w) {
    s->reset();
    co_return fail(w.error());
  }
  auto answer = co_await readHop(*s);
  if (!answer) {
    s->reset();
    co_return fail(answer.error());
  }
  co_await s->close();

  if (answer->type != HopMessage::Type::kStatus) co_return fail("unexpected answer to RESERVE");
  // An answer without a status counts as kUnused and so as a refusal.
  const Status status = answer->status.value_or(Status::kUnused);
  if (status != Status::kOk) co_return failf("reservation refused: {}", statusName(status));
  if (!answer->reservation) co_return fail("the relay's answer holds no reservation");

  Reserved out;
  out.reservation = *answer->reservation;
  out.limit = answer->limit;
  // Read once, so that the reservation and its voucher are judged against the same second.
  const uint64_t nowUnix = now();
  if (out.reservation.expire <= nowUnix) co_return fail("the reservation has already expired");
  if (!out.reservation.voucher.empty()) {
    auto v = checkVoucher(out.reservation.voucher, relay.id, host->id(), nowUnix);
    if (!v) co_return fail(v.error());
    out.voucher = *v;
  }
  auto relayAddrs = out.reservation.addrs;
  // A relay that lists no addresses is advertised under the one we reached it by.
  if (relayAddrs.empty()) relayAddrs.push_back(conn->remoteAddr);
  out.circuitAddrs = circuitAddrsOf(relayAddrs, relay.id);
  {
    std::lock_guard lock(mu_);
    // Renewing on the same relay replaces the earlier entry. The connection is held weakly, so the
    // entry does not keep it open.
    held_[relay.id] = Held{conn, out.reservation.expire, out.circuitAddrs};
  }
  // Must follow the release of mu_: publishAddrs locks it again and the mutex is not recursive.
  publishAddrs();
  co_return out;
}

void Client::publishAddrs() {
  auto host = host_.lock();
  if (!host) return;
  // The list is rebuilt whole and replaces the host's old one, so a dropped reservation's
  // addresses vanish by being left out.
  std::vector<Multiaddr> addrs;
  const uint64_t nowUnix = now();
  {
    std::lock_guard lock(mu_);
    for (auto it = held_.begin(); it != held_.end();) {
      auto c = it->second.conn.lock();
      // The expiry second itself is already too late: an entry with expire 1000 is erased when now
      // is 1000.
      if (!c || c->isClosed() || it->second.expire <= nowUnix) {
        it = held_.erase(it);
        continue;
      }
      addrs.insert(addrs.end(), it->second.circuitAddrs.begin(), it->second.circuitAddrs.end());
      ++it;
    }
  }
  host->setRelayAddrs(std::move(addrs));
}

Task<Result<std::shared_ptr<Connection>>> Client::dialCircuit(PeerId peer, Multiaddr addr,
                                                              TimePoint deadline) {
  auto self = shared_from_this();
  auto host = host_.lock();
  if (!host) co_return fail(netError(NetErrc::kClosed, "host closed"));
  const auto& parts = addr.components();
  // For T/p2p/R/p2p-circuit/p2p/X this stops at p2p-circuit: the part before it, T/p2p/R, gives
  // the relay, and the part after it, /p2p/X, the destination.
  size_t at = 0;
  while (at < parts.size() && parts[at].code() != protocol::kP2pCircuit) ++at;
  if (at == parts.size()) co_return failf("not a relayed address: {}", addr.toString());
  auto [relayTransport, relayId] = splitPeerId(addr.slice(0, at));
  if (!relayId) co_return failf("relayed address without a relay id: {}", addr.toString());
  const Multiaddr rest = addr.slice(at + 1);
  // Without a destination the address is accepted and the peer argument alone decides. With one,
  // it must be exactly that peer's id and no transport.
  if (!rest.empty()) {
    auto [none, dest] = splitPeerId(rest);
    if (!none.empty() || !dest || *dest != peer) {
      co_return failf("relayed address {} is not one of {}", addr.toString(), peer.toString());
    }
  }
  if (*relayId == host->id()) co_return fail("refusing to relay through this host");
  if (*relayId == peer) co_return fail("a peer cannot be its own relay");

  PeerInfo relay{*relayId, {}};
  // An address with only a relay id passes no transport, leaving host->connect to work from the
  // id.
  if (!relayTransport.empty()) relay.addrs.push_back(relayTransport);
  auto connected = co_await host->connect(relay, deadline);
  if (!connected) co_return fail(wrapf(connected.error(), "relay {}", relayId->toString()));
  auto relayConn = directConnection(*host, *relayId);
  if (!relayConn) co_return failf("relay {}: no direct connection", relayId->toString());

  std::vector<std::string> protos = {std::string(kHopProtocolId)};
  auto st = co_await host->newStreamOn(relayConn, protos, deadline);
  if (!st) co_return fail(wrapf(st.error(), "relay {}", relayId->toString()));
  auto s = *st;
  s->setDeadline(deadline);
  HopMessage req;
  req.type = HopMessage::Type::kConnect;
  req.peer = relay::Peer{peer, {}};
  if (auto w = co_await writeHop(*s, req); !w) {
    s->reset();
    co_return fail(wrapf(w.error(), "relay {}", relayId->toString()));
  }
  auto answer = co_await readHop(*s);
  if (!answer) {
    s->reset();
    co_return fail(wrapf(answer.error(), "relay {}", relayId->toString()));
  }
  const Status status = answer->status.value_or(Status::kUnused);
  if (answer->type != HopMessage::Type::kStatus || status != Status::kOk) {
    s->reset();
    co_return failf("relay {}: connect refused: {}", relayId->toString(), statusName(status));
  }
  // We open the handshake and demand that the far end proves to be peer, since the relay merely
  // forwards the stream.
  UpgradeRole role{true, peer, circuitComponent(), relayedRemote(*relayConn)};
  auto conn = co_await host->upgrade(s, std::move(role));
  if (!conn) {
    s->reset();
    co_return fail(wrapf(conn.error(), "relay {}", relayId->toString()));
  }
  // The deadline was for the setup; left in place it would cut off the running connection.
  s->setDeadline({});
  (*conn)->limited = answer->limit && answer->limit->limits();
  co_return conn;
}

namespace {

Task<void> serveStop(std::weak_ptr<Client> weak, std::shared_ptr<Stream> s) {
  auto client = weak.lock();
  if (!client) {
    s->reset();
    co_return;
  }
  co_await client->acceptRelayed(std::move(s));
}

}  // namespace

Task<void> Client::acceptRelayed(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  auto host = host_.lock();
  // No circuits over circuits.
  if (!host || s->connection()->relayed()) {
    s->reset();
    co_return;
  }
  // One timeout covers the request, our reply and the handshake.
  s->setDeadline(Clock::now() + options_.acceptTimeout);
  auto req = co_await readStop(*s);
  if (!req) {
    s->reset();
    co_return;
  }
  if (req->type != StopMessage::Type::kConnect || !req->peer) {
    StopMessage refuse;
    refuse.status = req->type != StopMessage::Type::kConnect ? Status::kUnexpectedMessage
                                                             : Status::kMalformedMessage;
    // The result is ignored because the stream is reset either way.
    co_await writeStop(*s, refuse);
    s->reset();
    co_return;
  }
  const PeerId initiator = req->peer->id;
  // Counted per relay and per remote peer before anything is set up: relayed peers have no
  // address of their own to be limited by.
  auto admission = host->admitRelayed(s->connection()->remotePeer, initiator);
  if (!admission) {
    StopMessage refuse;
    refuse.status = Status::kResourceLimitExceeded;
    co_await writeStop(*s, refuse);
    s->reset();
    co_return;
  }
  StopMessage ok;
  ok.status = Status::kOk;
  // The status goes out before the upgrade because the handshake runs on this same stream.
  if (auto w = co_await writeStop(*s, ok); !w) {
    s->reset();
    co_return;
  }
  UpgradeRole role{false, std::nullopt, circuitComponent(), relayedRemote(*s->connection())};
  auto conn = co_await host->upgrade(s, std::move(role));
  // The initiator's id was the relay's claim, and the admission was counted under it. The
  // handshake shows the real id, so a mismatch ends the connection.
  if (!conn || (*conn)->remotePeer != initiator) {
    if (conn) (*conn)->session->abort();
    s->reset();
    co_return;
  }
  s->setDeadline({});
  (*conn)->limited = req->limit && req->limit->limits();
  // The admission moves to the host with the connection; if the host declines, the session is
  // aborted here.
  if (auto added = host->adoptConnection(*conn, std::move(*admission)); !added) {
    (*conn)->session->abort();
  }
}

}  // namespace korvel::libp2p::relay
