/*
 * Reserves a slot on a relay and builds the address that leads to this host through it.
 * ReserveCircuit checks its arguments, blocks on the relay client under a deadline, and calls
 * circuitAddress only once the reservation has succeeded. circuitAddress itself only handles text
 * and makes no network call.
 */
#include "p2pnet/reserve_circuit.h"

#include "libp2p/io/run_sync.h"
#include "libp2p/relay/client.h"
#include "x/storage/types/limits.h"

namespace korvel::p2pnet {

using libp2p::Multiaddr;
using libp2p::PeerId;

Result<Multiaddr> circuitAddress(const PeerId& self, const PeerId& relay,
                                 std::span<const Multiaddr> relayAddrs) {
  if (!relayAddrs.empty()) {
    std::string first(storage::trimSpace(relayAddrs.front().toString()));
    const std::string suffix = "/p2p/" + relay.toString();
    // The relay id is added again below, so keeping it would name the relay twice. An address that
    // is just "/p2p/<relay>" becomes empty here and takes the short form.
    if (first.ends_with(suffix)) first.resize(first.size() - suffix.size());
    // When the first address is itself relayed, the short form is used; later addresses are not
    // tried.
    if (!first.empty() && !relayAddrs.front().hasProtocol(libp2p::protocol::kP2pCircuit)) {
      auto long_ = Multiaddr::parse(
          fmt::format("{}/p2p/{}/p2p-circuit/p2p/{}", first, relay.toString(), self.toString()));
      if (long_) return long_;
    }
  }
  return Multiaddr::parse(
      fmt::format("/p2p/{}/p2p-circuit/p2p/{}", relay.toString(), self.toString()));
}

Result<Multiaddr> ReserveCircuit(const Context& ctx, libp2p::Host* host, const PeerId& relay,
                                 std::span<const Multiaddr> relayAddrs) {
  if (!host) return fail("p2pnet: host is required");
  if (relay.empty()) return fail("p2pnet: relay peer id is required");
  if (relay == host->id()) return fail("p2pnet: a host cannot reserve on itself");
  const Context limited = ctx.withTimeout(kReserveTimeout);
  auto client = libp2p::relay::Client::of(*host);
  // Failures are stored here rather than returned, so the wrapping below puts the relay id in
  // front of each.
  Result<libp2p::relay::Reserved> reserved;
  if (!client) {
    reserved = fail("the circuit relay client is off");
  } else if (auto e = limited.err()) {
    reserved = fail(*e);
  } else {
    libp2p::PeerInfo info{relay, {relayAddrs.begin(), relayAddrs.end()}};
    reserved = libp2p::runSync(libp2p::asio::make_strand(host->executor()),
                               client->reserve(std::move(info), *limited.deadline()));
  }
  if (!reserved) return fail(wrapf(reserved.error(), "reserve on relay {}", relay.toString()));
  return circuitAddress(host->id(), relay, relayAddrs);
}

}  // namespace korvel::p2pnet
