#pragma once
// Multiaddrs: text "(/name[/value])+" and binary "(uvarint code ‖ value)+", with the
// protocol table the network needs.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/bytes.h"
#include "util/error.h"

namespace korvel::libp2p {

namespace protocol {
inline constexpr uint64_t kIp4 = 4;
inline constexpr uint64_t kTcp = 6;
inline constexpr uint64_t kDccp = 33;
inline constexpr uint64_t kIp6 = 41;
inline constexpr uint64_t kIp6Zone = 42;
inline constexpr uint64_t kIpCidr = 43;
inline constexpr uint64_t kDns = 53;
inline constexpr uint64_t kDns4 = 54;
inline constexpr uint64_t kDns6 = 55;
inline constexpr uint64_t kDnsAddr = 56;
inline constexpr uint64_t kSctp = 132;
inline constexpr uint64_t kUdp = 273;
inline constexpr uint64_t kP2pWebrtcDirect = 276;
inline constexpr uint64_t kWebrtcDirect = 280;
inline constexpr uint64_t kWebrtc = 281;
inline constexpr uint64_t kP2pCircuit = 290;
inline constexpr uint64_t kUdt = 301;
inline constexpr uint64_t kUtp = 302;
inline constexpr uint64_t kP2p = 421;
inline constexpr uint64_t kHttps = 443;
inline constexpr uint64_t kTls = 448;
inline constexpr uint64_t kSni = 449;
inline constexpr uint64_t kNoise = 454;
inline constexpr uint64_t kQuic = 460;
inline constexpr uint64_t kQuicV1 = 461;
inline constexpr uint64_t kWebTransport = 465;
inline constexpr uint64_t kWs = 477;
inline constexpr uint64_t kWss = 478;
inline constexpr uint64_t kHttp = 480;
}  // namespace protocol

enum class ValueKind {
  kNone,      // no value
  kIp4,       // 4 bytes, dotted quad
  kIp6,       // 16 bytes, RFC 5952 text
  kPort,      // 2 bytes big-endian, decimal
  kCidrMask,  // 1 byte, decimal
  kText,      // length-prefixed UTF-8 without '/'
  kPeerId,    // length-prefixed peer-id multihash, base58btc text
};

struct Protocol {
  uint64_t code;
  std::string_view name;
  ValueKind kind;
};

// "ipfs" is read as p2p. nullptr when unknown.
const Protocol* protocolByName(std::string_view name);
const Protocol* protocolByCode(uint64_t code);

class MultiaddrComponent {
 public:
  const Protocol& protocol() const { return *protocol_; }
  uint64_t code() const { return protocol_->code; }
  std::string_view name() const { return protocol_->name; }
  // The binary value without its length prefix; empty for protocols without one.
  BytesView value() const { return value_; }
  // The value as text ("192.0.2.42", "443", the base58 peer id); empty without a value.
  std::string valueText() const;
  // "/name/value" or "/name".
  std::string toString() const;

  bool operator==(const MultiaddrComponent& o) const {
    return protocol_->code == o.protocol_->code && value_ == o.value_;
  }

 private:
  friend class Multiaddr;
  MultiaddrComponent(const Protocol* protocol, Bytes value)
      : protocol_(protocol), value_(std::move(value)) {}
  const Protocol* protocol_;
  Bytes value_;
};

class Multiaddr {
 public:
  // The empty multiaddr (no components).
  Multiaddr() = default;

  // Refuses an empty text, a text not starting with '/', unknown protocols, missing or bad
  // values. Trailing '/' are ignored.
  static Result<Multiaddr> parse(std::string_view text);
  // The whole of bytes must be components; values are checked as parse checks them.
  static Result<Multiaddr> fromBytes(BytesView bytes);

  bool empty() const { return components_.empty(); }
  size_t size() const { return components_.size(); }
  const std::vector<MultiaddrComponent>& components() const { return components_; }
  const Bytes& bytes() const { return bytes_; }
  std::string toString() const;

  bool hasProtocol(uint64_t code) const;
  // Text value of the first component with this code; nullopt when there is none (a
  // component without a value gives "").
  std::optional<std::string> valueForProtocol(uint64_t code) const;

  // This address followed by inner.
  Multiaddr encapsulate(const Multiaddr& inner) const;
  // The components before the last place where outer's components occur in a row; the
  // address unchanged when they do not occur.
  Multiaddr decapsulate(const Multiaddr& outer) const;
  // The components before the last component with this code; unchanged when there is none.
  Multiaddr decapsulateCode(uint64_t code) const;
  // Components [from, from + count).
  Multiaddr slice(size_t from, size_t count = SIZE_MAX) const;

  bool operator==(const Multiaddr& o) const { return bytes_ == o.bytes_; }
  std::strong_ordering operator<=>(const Multiaddr& o) const { return bytes_ <=> o.bytes_; }

 private:
  explicit Multiaddr(std::vector<MultiaddrComponent> components);
  std::vector<MultiaddrComponent> components_;
  Bytes bytes_;
};

}  // namespace korvel::libp2p

template <>
struct std::hash<korvel::libp2p::Multiaddr> {
  size_t operator()(const korvel::libp2p::Multiaddr& m) const noexcept;
};
