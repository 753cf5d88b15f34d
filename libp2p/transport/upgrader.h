#pragma once
// Raw connection → multistream-select "/noise" → Noise XX → multistream-select "/yamux/1.0.0"
// → yamux session. The initiator (normally the dialler) leads every step.

#include <memory>
#include <optional>

#include "libp2p/io/tcp_conn.h"
#include "libp2p/transport/connection.h"
#include "libp2p/yamux/budget.h"
#include "libp2p/yamux/config.h"

namespace korvel::libp2p {

inline constexpr std::string_view kYamuxProtocolId = "/yamux/1.0.0";

// The session is created but not started: the caller sets its handlers first. sharedCredit is
// the receive credit the session shares with the host's other sessions (none when null).
Task<Result<std::shared_ptr<Connection>>> upgradeOutbound(
    std::shared_ptr<TcpConn> raw, PrivateKey identity, std::optional<PeerId> expected,
    yamux::Config config, std::shared_ptr<yamux::Budget> sharedCredit = nullptr);
Task<Result<std::shared_ptr<Connection>>> upgradeInbound(
    std::shared_ptr<TcpConn> raw, PrivateKey identity, yamux::Config config,
    std::shared_ptr<yamux::Budget> sharedCredit = nullptr);

// Any byte stream (a relayed stream, a hole-punched socket) in the role given, whichever side
// opened it. raw's executor must be a strand; the session runs on it.
struct UpgradeRole {
  bool initiator = false;
  std::optional<PeerId> expected;  // checked by an initiator
  Multiaddr localAddr;
  Multiaddr remoteAddr;
};
Task<Result<std::shared_ptr<Connection>>> upgradeStream(
    std::shared_ptr<ByteStream> raw, PrivateKey identity, UpgradeRole role, yamux::Config config,
    std::shared_ptr<yamux::Budget> sharedCredit = nullptr);

}  // namespace korvel::libp2p
