#pragma once
// Raw TCP connection → multistream-select "/noise" → Noise XX → multistream-select
// "/yamux/1.0.0" → yamux session. The dialler is the initiator at every step.

#include <memory>
#include <optional>

#include "libp2p/io/tcp_conn.h"
#include "libp2p/transport/connection.h"
#include "libp2p/yamux/config.h"

namespace korvel::libp2p {

inline constexpr std::string_view kYamuxProtocolId = "/yamux/1.0.0";

// The session is created but not started: the caller sets its handlers first.
Task<Result<std::shared_ptr<Connection>>> upgradeOutbound(std::shared_ptr<TcpConn> raw,
                                                          PrivateKey identity,
                                                          std::optional<PeerId> expected,
                                                          yamux::Config config);
Task<Result<std::shared_ptr<Connection>>> upgradeInbound(std::shared_ptr<TcpConn> raw,
                                                         PrivateKey identity, yamux::Config config);

}  // namespace korvel::libp2p
