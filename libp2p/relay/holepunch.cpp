/*
 * Replaces a relayed connection with a direct one by having both peers dial at about the same
 * moment. The side that was reached through the relay runs upgrade: it sends CONNECT with its
 * addresses, times the answer, sends SYNC and dials half a round trip later. The other side runs
 * serve, answers with its own addresses and dials when SYNC arrives. Both loops must step through
 * the same messages in each attempt, as they share one stream. After success the relayed
 * connection is closed once it carries no streams.
 */
#include "libp2p/relay/holepunch.h"

#include <boost/asio/steady_timer.hpp>

#include "libp2p/io/framed.h"
#include "libp2p/io/net_error.h"
#include "libp2p/quic/addr.h"
#include "libp2p/relay/client.h"
#include "libp2p/transport/tcp.h"

namespace korvel::libp2p::relay {

namespace {

Task<Result<>> writeMessage(ByteStream& s, const HolePunchMessage& m) {
  co_return co_await writeFramed(s, encode(m));
}

Task<Result<HolePunchMessage>> readMessage(ByteStream& s) {
  auto bytes = co_await readFramed(s, kMaxHolePunchMessage);
  if (!bytes) co_return fail(bytes.error());
  co_return decodeHolePunch(*bytes);
}

Task<void> sleepFor(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(kNoThrow);
}

bool inV4(const asio::ip::address_v4& a, uint32_t net, int bits) {
  // A shift by 32 is undefined, hence the case for 0. For 12 bits the mask is 0xfff00000, so
  // 0xac140001 reduces to 0xac100000 and lies in that net.
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (a.to_uint() & mask) == net;
}

Task<void> serveStream(std::weak_ptr<HolePuncher> weak, std::shared_ptr<Stream> s) {
  auto punch = weak.lock();
  if (!punch) {
    s->reset();
    co_return;
  }
  co_await punch->serve(std::move(s));
}

// Drops upgrade's result for the detached spawn and keeps both objects alive in its own frame.
Task<void> upgradeDetached(std::shared_ptr<HolePuncher> punch, std::shared_ptr<Connection> c) {
  co_await punch->upgrade(std::move(c));
}

}  // namespace

bool isPublicAddr(const Multiaddr& addr) {
  asio::ip::address ip;
  if (auto tcp = tcpEndpoint(addr)) {
    ip = tcp->address();
  } else if (auto udp = quic::quicEndpoint(addr)) {
    ip = udp->address();
  } else {
    // Neither a TCP nor a QUIC address, so there is nothing to punch with.
    return false;
  }
  if (ip.is_unspecified() || ip.is_loopback() || ip.is_multicast()) return false;
  if (ip.is_v4()) {
    const auto v4 = ip.to_v4();
    // Private, link-local, carrier-shared (100.64/10) and 0/8 ranges: a peer elsewhere cannot dial
    // these.
    return !(inV4(v4, 0x0a000000, 8) || inV4(v4, 0xac100000, 12) || inV4(v4, 0xc0a80000, 16) ||
             inV4(v4, 0xa9fe0000, 16) || inV4(v4, 0x64400000, 10) || inV4(v4, 0, 8));
  }
  const auto v6 = ip.to_v6();
  // IPv4-mapped addresses are refused outright, not unwrapped and tested as IPv4.
  if (v6.is_link_local() || v6.is_site_local() || v6.is_v4_mapped()) return false;
  return (v6.to_bytes()[0] & 0xfe) != 0xfc;  // unique local fc00::/7
}

std::shared_ptr<HolePuncher> HolePuncher::attach(const std::shared_ptr<Host>& host,
                                                 HolePunchOptions options) {
  // The caller must keep the returned pointer: the handler and listener below hold weak ones and
  // do nothing useful once it is gone.
  std::shared_ptr<HolePuncher> punch(new HolePuncher(host, std::move(options)));
  std::weak_ptr<HolePuncher> weak = punch;
  host->setStreamHandler(std::string(kHolePunchProtocolId), [weak](std::shared_ptr<Stream> s) {
    return serveStream(weak, std::move(s));
  });
  punch->listener_ = host->addConnectionListener([weak](const std::shared_ptr<Connection>& c) {
    // We are B when a peer reached us through a relay.
    if (!c->relayed() || c->outbound) return;
    if (auto p = weak.lock()) {
      // Spawned so that the listener returns at once instead of holding up the host for the whole
      // exchange.
      asio::co_spawn(c->session->strand(), upgradeDetached(p, c), asio::detached);
    }
  });
  return punch;
}

void HolePuncher::detach() {
  auto host = host_.lock();
  if (!host) return;
  // Stops new exchanges; those already running hold their own shared pointer and carry on.
  host->removeStreamHandler(std::string(kHolePunchProtocolId));
  host->removeConnectionListener(listener_);
}

std::vector<Multiaddr> HolePuncher::usableOf(const std::vector<Multiaddr>& addrs) const {
  std::vector<Multiaddr> out;
  for (const auto& a : addrs) {
    if (options_.usable(a) && std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  }
  return out;
}

std::vector<Multiaddr> HolePuncher::ownAddrs(const Host& host) const {
  // Observed addresses come first, and usableOf keeps the order; the peer dials the list from the
  // front.
  auto all = host.observedAddrs();
  for (const auto& a : host.addrs()) all.push_back(a);
  return usableOf(all);
}

Task<std::vector<Multiaddr>> HolePuncher::ownAddrsWaiting(Host& host) const {
  // The peer may have just connected to the relay; its identify brings our observed address.
  const auto until = Clock::now() + options_.observedWait;
  auto addrs = ownAddrs(host);
  // Can still end empty once the wait is over; serve then answers with no addresses and skips its
  // dial.
  while (addrs.empty() && Clock::now() < until) {
    co_await sleepFor(std::chrono::milliseconds(50));
    addrs = ownAddrs(host);
  }
  co_return addrs;
}

Task<Result<std::shared_ptr<Connection>>> HolePuncher::dial(Host& host, PeerId peer,
                                                            std::vector<Multiaddr> addrs,
                                                            bool initiator) {
  std::optional<Error> last;
  // One deadline for the whole list: time spent on the first address is lost to the later ones.
  const TimePoint deadline = Clock::now() + options_.attemptTimeout;
  for (const auto& a : addrs) {
    auto c = co_await host.dialDirect(peer, a, deadline, initiator);
    if (c) co_return c;
    last = c.error();
  }
  co_return fail(last ? *last : Error("no address to dial"));
}

Task<Result<std::shared_ptr<Connection>>> HolePuncher::upgrade(
    std::shared_ptr<Connection> relayed) {
  auto self = shared_from_this();
  auto host = host_.lock();
  if (!host) co_return fail(netError(NetErrc::kClosed, "host closed"));
  const PeerId peer = relayed->remotePeer;
  if (auto direct = directConnection(*host, peer)) co_return direct;
  // Nothing to offer yet: no point troubling the peer.
  if (ownAddrs(*host).empty()) co_return fail("hole punch: no public address of ours to offer");
  std::vector<std::string> protos = {std::string(kHolePunchProtocolId)};
  auto st = co_await host->newStreamOn(relayed, protos, Clock::now() + options_.attemptTimeout);
  if (!st) co_return fail(wrap(st.error(), "hole punch"));
  auto s = *st;
  std::optional<Error> last;
  for (int attempt = 0; attempt < options_.attempts; ++attempt) {
    s->setDeadline(Clock::now() + options_.attemptTimeout);
    // Read anew on each attempt, since further observed addresses may have come in.
    const auto own = ownAddrs(*host);
    if (own.empty()) {
      last = Error("hole punch: no public address of ours to offer");
      break;
    }
    const auto sent = Clock::now();
    // Named messages: g++ 12 mishandles aggregate temporaries inside co_await expressions.
    HolePunchMessage connect{HolePunchMessage::Type::kConnect, own};
    if (auto w = co_await writeMessage(*s, connect); !w) {
      last = w.error();
      break;
    }
    auto answer = co_await readMessage(*s);
    if (!answer) {
      last = answer.error();
      break;
    }
    // Runs from just before CONNECT was written until the answer was read.
    const auto rtt = Clock::now() - sent;
    if (answer->type != HolePunchMessage::Type::kConnect) {
      last = Error("hole punch: expected CONNECT");
      break;
    }
    auto theirs = usableOf(answer->addrs);
    // SYNC is sent even when the peer offered nothing usable, because serve waits for it after
    // each answer; skipping it would put the next attempt out of step.
    HolePunchMessage sync{HolePunchMessage::Type::kSync, {}};
    if (auto w = co_await writeMessage(*s, sync); !w) {
      last = w.error();
      break;
    }
    if (theirs.empty()) {
      last = Error("hole punch: the peer offered no public address");
      continue;
    }
    // SYNC needs about half a round trip to arrive: with an rtt of 80 ms we dial after 40 ms, just
    // as the peer starts.
    co_await sleepFor(rtt / 2);
    // False here and true in serve, so the two ends take opposite roles when their dials meet.
    auto conn = co_await dial(*host, peer, std::move(theirs), false);
    if (!conn) {
      last = wrap(conn.error(), "hole punch");
      if (auto direct = directConnection(*host, peer)) conn = direct;  // the peer's got through
    }
    if (conn) {
      co_await s->close();
      // Runs detached, so the caller gets the direct connection without waiting for old streams to
      // finish.
      asio::co_spawn(relayed->session->strand(), retire(relayed), asio::detached);
      co_return conn;
    }
  }
  // Reached when the attempts ran out or the exchange broke off; the last error is reported.
  s->reset();
  co_return fail(last ? *last : Error("hole punch failed"));
}

Task<void> HolePuncher::retire(std::shared_ptr<Connection> relayed) {
  auto self = shared_from_this();
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (!relayed->isClosed()) {
    // At least one full grace period passes before closing. Streams still open at the check earn
    // another one, so work in progress is not cut off.
    t.expires_after(options_.relayedGrace);
    co_await t.async_wait(kNoThrow);
    if (relayed->session->streamCount() == 0) {
      co_await relayed->session->close();
      co_return;
    }
  }
}

Task<void> HolePuncher::serve(std::shared_ptr<Stream> s) {
  auto self = shared_from_this();
  auto host = host_.lock();
  // Only over a relayed connection is there anything to upgrade.
  if (!host || !s->connection()->relayed()) {
    s->reset();
    co_return;
  }
  const PeerId peer = s->remotePeer();
  for (int attempt = 0; attempt < options_.attempts; ++attempt) {
    s->setDeadline(Clock::now() + options_.attemptTimeout);
    auto connect = co_await readMessage(*s);
    // Also the normal way out: after its own success the peer closes the stream and the next read
    // fails.
    if (!connect || connect->type != HolePunchMessage::Type::kConnect) break;
    auto theirs = usableOf(connect->addrs);
    auto own = co_await ownAddrsWaiting(*host);
    HolePunchMessage answer{HolePunchMessage::Type::kConnect, std::move(own)};
    const bool offered = !answer.addrs.empty();
    if (auto w = co_await writeMessage(*s, answer); !w) break;
    auto sync = co_await readMessage(*s);
    if (!sync || sync->type != HolePunchMessage::Type::kSync) break;
    // SYNC has been read by now, so both sides start the next attempt at CONNECT.
    if (theirs.empty() || !offered) continue;
    auto conn = co_await dial(*host, peer, std::move(theirs), true);
    // Our dial may fail while the peer's gets through; either way a direct connection ends the
    // loop.
    if (conn || directConnection(*host, peer)) break;
  }
  co_await s->close();
}

}  // namespace korvel::libp2p::relay
