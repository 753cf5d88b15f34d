#pragma once
// An upgraded connection: secured, multiplexed, with both ends' identities and addresses.
// Over TCP the streams are yamux's; over QUIC they are the transport's own.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/multiformats/multiaddr.h"
#include "libp2p/transport/muxed_conn.h"

namespace korvel::libp2p {

struct Connection {
  std::shared_ptr<MuxedConn> session;
  PeerId localPeer;
  PeerId remotePeer;
  std::optional<PublicKey> remoteKey;
  Multiaddr localAddr;
  Multiaddr remoteAddr;  // without /p2p
  bool outbound = false;
  // Relayed under a limit of time or data: fit for signalling, not for bulk transfers.
  bool limited = false;
  uint64_t id = 0;  // unique within the process

  bool isClosed() const { return !session || session->isClosed(); }
  // Through a circuit relay: the remote address ends in /p2p-circuit.
  bool relayed() const { return remoteAddr.hasProtocol(protocol::kP2pCircuit); }
};

uint64_t nextConnectionId();

}  // namespace korvel::libp2p
