#pragma once
// identify (/ipfs/id/1.0.0): the responder writes one length-prefixed Identify message and
// closes; push (/ipfs/id/push/1.0.0) sends the same message unasked.

#include <optional>
#include <string>
#include <vector>

#include "libp2p/crypto/keys.h"
#include "libp2p/io/byte_stream.h"
#include "libp2p/multiformats/multiaddr.h"

namespace korvel::libp2p::identify {

inline constexpr std::string_view kProtocolId = "/ipfs/id/1.0.0";
inline constexpr std::string_view kPushProtocolId = "/ipfs/id/push/1.0.0";
inline constexpr std::string_view kProtocolVersion = "ipfs/0.1.0";
// Largest message read; others keep theirs well under it.
inline constexpr size_t kMaxMessage = 8 * 1024;

struct Info {
  std::string protocolVersion;
  std::string agentVersion;
  std::optional<PublicKey> publicKey;
  std::vector<Multiaddr> listenAddrs;
  std::optional<Multiaddr> observedAddr;
  std::vector<std::string> protocols;
};

Bytes encode(const Info& info);
// Addresses that do not decode are dropped, as other implementations do; a public key that
// does not decode is an error.
Result<Info> decode(BytesView message);

// Responder: one message, then end of data.
Task<Result<>> serve(std::shared_ptr<MuxedStream> s, Info info);
// Requester (and push receiver): reads the one message and closes the stream.
Task<Result<Info>> receive(std::shared_ptr<MuxedStream> s);

}  // namespace korvel::libp2p::identify
