#pragma once
// The DHT's wire message: one uvarint-length-prefixed protobuf per request or reply.

#include <optional>
#include <string>
#include <vector>

#include "libp2p/crypto/peer_info.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::libp2p::kad {

inline constexpr std::string_view kProtocolId = "/ipfs/kad/1.0.0";
// Largest message read; peers keep theirs well below it.
inline constexpr size_t kMaxMessageSize = 4 * 1024 * 1024;

enum class MessageType : int {
  kPutValue = 0,
  kGetValue = 1,
  kAddProvider = 2,
  kGetProviders = 3,
  kFindNode = 4,
  kPing = 5,
};

enum class ConnectionType : int {
  kNotConnected = 0,
  kConnected = 1,
  kCanConnect = 2,
  kCannotConnect = 3,
};

struct WirePeer {
  PeerId id;
  std::vector<Multiaddr> addrs;
  ConnectionType connection = ConnectionType::kNotConnected;
};

struct Record {
  Bytes key;
  Bytes value;
  std::string timeReceived;
};

struct Message {
  MessageType type = MessageType::kPing;
  Bytes key;
  std::optional<Record> record;
  std::vector<WirePeer> closerPeers;
  std::vector<WirePeer> providerPeers;
};

Bytes encode(const Message& msg);
// Peers whose id does not decode are dropped, and so are addresses that do not decode, as
// other implementations do; an unknown message type is an error.
Result<Message> decode(BytesView bytes);

}  // namespace korvel::libp2p::kad
