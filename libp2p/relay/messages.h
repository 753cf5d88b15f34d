#pragma once
// Circuit relay v2 messages (hop and stop protocols) as plain values, and their codec. Every
// message is uvarint-length-prefixed on its stream.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "libp2p/crypto/peer_id.h"
#include "libp2p/io/byte_stream.h"
#include "libp2p/multiformats/multiaddr.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::libp2p::relay {

inline constexpr std::string_view kHopProtocolId = "/libp2p/circuit/relay/0.2.0/hop";
inline constexpr std::string_view kStopProtocolId = "/libp2p/circuit/relay/0.2.0/stop";
// Largest hop or stop message read; relays keep theirs well under it.
inline constexpr size_t kMaxMessage = 4096;

enum class Status : uint32_t {
  kUnused = 0,
  kOk = 100,
  kReservationRefused = 200,
  kResourceLimitExceeded = 201,
  kPermissionDenied = 202,
  kConnectionFailed = 203,
  kNoReservation = 204,
  kMalformedMessage = 400,
  kUnexpectedMessage = 401,
};
// "OK", "NO_RESERVATION", …; the number for a code this side does not know.
std::string statusName(Status s);

struct Peer {
  PeerId id;
  std::vector<Multiaddr> addrs;
};

struct Limit {
  uint32_t duration = 0;  // seconds, 0 for none
  uint64_t data = 0;      // bytes each way, 0 for none
  // A limit that limits anything: a relayed connection under it is a limited one.
  bool limits() const { return duration != 0 || data != 0; }
};

struct Reservation {
  uint64_t expire = 0;  // unix seconds
  std::vector<Multiaddr> addrs;
  Bytes voucher;  // a signed envelope, empty when the relay sent none
};

struct HopMessage {
  enum class Type { kReserve = 0, kConnect = 1, kStatus = 2 };
  Type type = Type::kStatus;
  std::optional<Peer> peer;
  std::optional<Reservation> reservation;
  std::optional<Limit> limit;
  std::optional<Status> status;
};

struct StopMessage {
  enum class Type { kConnect = 0, kStatus = 1 };
  Type type = Type::kStatus;
  std::optional<Peer> peer;
  std::optional<Limit> limit;
  std::optional<Status> status;
};

Bytes encode(const HopMessage& m);
Bytes encode(const StopMessage& m);
// A message without a type, or with a peer id that does not decode, is malformed; addresses
// that do not decode are dropped.
Result<HopMessage> decodeHop(BytesView bytes);
Result<StopMessage> decodeStop(BytesView bytes);

// One framed message each way on a stream.
Task<Result<>> writeHop(ByteStream& s, const HopMessage& m);
Task<Result<HopMessage>> readHop(ByteStream& s);
Task<Result<>> writeStop(ByteStream& s, const StopMessage& m);
Task<Result<StopMessage>> readStop(ByteStream& s);

}  // namespace korvel::libp2p::relay
