#pragma once
// The circuit relay v2 client: reservations on relays (hop RESERVE), dialling peers through a
// relay (hop CONNECT) and taking relayed connections in (the stop protocol). A relayed stream
// is upgraded with Noise and yamux like a TCP connection, and the connection is limited when
// the relay put a limit on it.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "libp2p/host/host.h"
#include "libp2p/relay/messages.h"
#include "libp2p/relay/voucher.h"

namespace korvel::libp2p::relay {

struct ClientOptions {
  // Wall-clock unix seconds, for reservation and voucher expiry.
  std::function<uint64_t()> nowUnix;
  // Reading the relay's stop request and upgrading the relayed stream.
  std::chrono::milliseconds acceptTimeout{30'000};
};

struct Reserved {
  Reservation reservation;
  std::optional<Limit> limit;
  std::optional<Voucher> voucher;  // when the relay sent one; it was checked
  // This host's relayed addresses through the relay: each relay address + "/p2p-circuit".
  std::vector<Multiaddr> circuitAddrs;
};

class Client : public CircuitTransport, public std::enable_shared_from_this<Client> {
 public:
  // Registers the stop handler and the client as the host's circuit transport.
  static std::shared_ptr<Client> attach(const std::shared_ptr<Host>& host,
                                        ClientOptions options = {});
  // The client attached to host, if any.
  static std::shared_ptr<Client> of(const Host& host);
  void detach();

  // Reserves a slot on the relay over a direct connection (made first when needed). Refused
  // answers, a missing reservation, an expired one and a voucher that fails its check are
  // errors. The host then advertises its relayed addresses through the relay.
  Task<Result<Reserved>> reserve(PeerInfo relay, TimePoint deadline);

  // "<relay addr>/p2p/<relay>/p2p-circuit[/p2p/<peer>]".
  Task<Result<std::shared_ptr<Connection>>> dialCircuit(PeerId peer, Multiaddr addr,
                                                        TimePoint deadline) override;

  // The stop handler: answers the relay and takes the relayed connection in.
  Task<void> acceptRelayed(std::shared_ptr<Stream> s);

 private:
  struct Held {
    std::weak_ptr<Connection> conn;
    uint64_t expire = 0;
    std::vector<Multiaddr> circuitAddrs;
  };
  Client(std::weak_ptr<Host> host, ClientOptions options);
  // Drops reservations whose relay connection closed or whose time ran out, and tells the host
  // the relayed addresses of the rest.
  void publishAddrs();
  uint64_t now() const { return options_.nowUnix(); }

  std::weak_ptr<Host> host_;
  ClientOptions options_;
  std::mutex mu_;
  std::map<PeerId, Held> held_;
};

// The direct (not relayed) open connection to peer, newest first; null when there is none.
std::shared_ptr<Connection> directConnection(const Host& host, const PeerId& peer);

}  // namespace korvel::libp2p::relay
