#pragma once
// The Noise XX handshake with the libp2p payload (identity key and its signature over the
// Noise static key) that turns a raw connection into a NoiseConn with a known remote peer.

#include <memory>
#include <optional>

#include "libp2p/crypto/keys.h"
#include "libp2p/crypto/peer_id.h"
#include "libp2p/io/byte_stream.h"
#include "libp2p/noise/noise_conn.h"

namespace korvel::libp2p::noise {

inline constexpr std::string_view kProtocolId = "/noise";
inline constexpr std::string_view kProtocolName = "Noise_XX_25519_ChaChaPoly_SHA256";
inline constexpr std::string_view kSignaturePrefix = "noise-libp2p-static-key:";

struct SecuredConn {
  std::shared_ptr<NoiseConn> conn;
  std::optional<PublicKey> remoteKey;  // always set; optional only to be default-constructible
  PeerId remotePeer;
};

// Dialler side. With `expected`, a peer whose key does not give that id is refused.
Task<Result<SecuredConn>> secureOutbound(std::shared_ptr<ByteStream> raw,
                                         const PrivateKey& identity,
                                         std::optional<PeerId> expected);
// Listener side.
Task<Result<SecuredConn>> secureInbound(std::shared_ptr<ByteStream> raw,
                                        const PrivateKey& identity);

}  // namespace korvel::libp2p::noise
