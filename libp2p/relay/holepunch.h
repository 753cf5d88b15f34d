#pragma once
// Direct connection upgrade through a relay (/libp2p/dcutr), over TCP and QUIC.
//
// When a peer reaches us through a relay, we (B) open the protocol on the relayed connection
// and send CONNECT with our observed addresses, timing the answer; the peer (A) answers CONNECT
// with its own; we send SYNC, wait half the round trip and dial while the peer dials on SYNC,
// so both SYNs cross in the NATs and the two dials become one TCP connection (a simultaneous
// open). The roles over it are fixed, not taken from who connected: A, which opened the relayed
// connection, leads the security handshake and is the multiplexer's client; B follows. We try
// three times. Over QUIC, A dials on SYNC and B, when its timer fires, sends random datagrams
// to A's address so its NAT lets A's packets in, and takes the connection A opens. New streams
// then go over the direct connection, and the relayed one is closed once it is idle.

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "libp2p/host/host.h"
#include "libp2p/relay/holepunch_message.h"

namespace korvel::libp2p::relay {

inline constexpr std::string_view kHolePunchProtocolId = "/libp2p/dcutr";
// An address a peer outside our network could reach: TCP or QUIC-v1 over an IP that is not
// loopback, private, link-local, shared (100.64/10) or unspecified.
bool isPublicAddr(const Multiaddr& addr);

struct HolePunchOptions {
  int attempts = 3;
  // One CONNECT/SYNC exchange and its dial.
  std::chrono::milliseconds attemptTimeout{10'000};
  // How long A waits for an observed address of its own before it answers CONNECT.
  std::chrono::milliseconds observedWait{3'000};
  std::function<bool(const Multiaddr&)> usable = isPublicAddr;
  // After an upgrade the relayed connection is closed once it has carried no stream for this
  // long, so the relay is not kept busy; streams still on it may finish.
  std::chrono::milliseconds relayedGrace{30'000};
};

class HolePuncher : public std::enable_shared_from_this<HolePuncher> {
 public:
  // Registers the protocol handler and starts upgrading inbound relayed connections.
  static std::shared_ptr<HolePuncher> attach(const std::shared_ptr<Host>& host,
                                             HolePunchOptions options = {});
  void detach();

  // B's side over one relayed connection; the direct connection, or why there is none.
  Task<Result<std::shared_ptr<Connection>>> upgrade(std::shared_ptr<Connection> relayed);
  // A's side: the handler of the protocol.
  Task<void> serve(std::shared_ptr<Stream> s);

 private:
  HolePuncher(std::weak_ptr<Host> host, HolePunchOptions options)
      : host_(std::move(host)), options_(std::move(options)) {}
  std::vector<Multiaddr> ownAddrs(const Host& host) const;
  Task<std::vector<Multiaddr>> ownAddrsWaiting(Host& host) const;
  std::vector<Multiaddr> usableOf(const std::vector<Multiaddr>& addrs) const;
  // Dials the addresses in turn until one gives a connection.
  Task<Result<std::shared_ptr<Connection>>> dial(Host& host, PeerId peer,
                                                 std::vector<Multiaddr> addrs, bool initiator);
  Task<void> retire(std::shared_ptr<Connection> relayed);

  std::weak_ptr<Host> host_;
  HolePunchOptions options_;
  uint64_t listener_ = 0;
};

}  // namespace korvel::libp2p::relay
