/*
 * Converts multiaddrs between text, binary and a list of components. One table gives each protocol
 * its code, name and kind of value, and the kind decides how a value is parsed, measured, checked
 * and printed. Both parse and fromBytes check every value before they make a component, so the
 * printing code relies on well-formed values. The constructor then encodes the list once into
 * bytes_. The operations that join or cut addresses work on whole components and build a new
 * Multiaddr, which keeps list and bytes in step.
 */
#include "libp2p/multiformats/multiaddr.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>

#include <fmt/format.h>

#include "libp2p/multiformats/peer_id_text.h"
#include "libp2p/multiformats/varint.h"
#include "util/quote.h"

namespace korvel::libp2p {

namespace {

using namespace protocol;

// Components keep pointers into this table, which is why it has static storage. A new entry needs
// only a line here, unless its value is of a new kind.
constexpr Protocol kProtocols[] = {
    {kIp4, "ip4", ValueKind::kIp4},
    {kTcp, "tcp", ValueKind::kPort},
    {kDccp, "dccp", ValueKind::kPort},
    {kIp6, "ip6", ValueKind::kIp6},
    {kIp6Zone, "ip6zone", ValueKind::kText},
    {kIpCidr, "ipcidr", ValueKind::kCidrMask},
    {kDns, "dns", ValueKind::kText},
    {kDns4, "dns4", ValueKind::kText},
    {kDns6, "dns6", ValueKind::kText},
    {kDnsAddr, "dnsaddr", ValueKind::kText},
    {kSctp, "sctp", ValueKind::kPort},
    {kUdp, "udp", ValueKind::kPort},
    {kP2pWebrtcDirect, "p2p-webrtc-direct", ValueKind::kNone},
    {kWebrtcDirect, "webrtc-direct", ValueKind::kNone},
    {kWebrtc, "webrtc", ValueKind::kNone},
    {kP2pCircuit, "p2p-circuit", ValueKind::kNone},
    {kUdt, "udt", ValueKind::kNone},
    {kUtp, "utp", ValueKind::kNone},
    {kP2p, "p2p", ValueKind::kPeerId},
    {kHttps, "https", ValueKind::kNone},
    {kTls, "tls", ValueKind::kNone},
    {kSni, "sni", ValueKind::kText},
    {kNoise, "noise", ValueKind::kNone},
    {kQuic, "quic", ValueKind::kNone},
    {kQuicV1, "quic-v1", ValueKind::kNone},
    {kWebTransport, "webtransport", ValueKind::kNone},
    {kWs, "ws", ValueKind::kNone},
    {kWss, "wss", ValueKind::kNone},
    {kHttp, "http", ValueKind::kNone},
};

// Values whose binary form carries a length prefix.
bool lengthPrefixed(ValueKind kind) {
  return kind == ValueKind::kText || kind == ValueKind::kPeerId;
}

// For kNone, 0 is the real size; for length-prefixed kinds it is a placeholder that fromBytes
// replaces with the length it reads.
size_t fixedSize(ValueKind kind) {
  switch (kind) {
    case ValueKind::kIp4:
      return 4;
    case ValueKind::kIp6:
      return 16;
    case ValueKind::kPort:
      return 2;
    case ValueKind::kCidrMask:
      return 1;
    default:
      return 0;
  }
}

Result<uint64_t> parseDecimal(std::string_view text, uint64_t max) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character that is no digit, so the end check is what refuses
  // "80x". Leading zeros pass: "0080" is 80 and prints as "80".
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || v > max) {
    return failf("not a number from 0 to {}", max);
  }
  return v;
}

std::string ip4Text(BytesView b) { return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]); }

// RFC 5952: lower-case hex, the first longest run of two or more zero groups as "::", and
// IPv4-mapped addresses as ::ffff:a.b.c.d.
std::string ip6Text(BytesView b) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(b.begin(), b.begin() + 12, kMapped)) return "::ffff:" + ip4Text(b.subspan(12));
  std::array<uint16_t, 8> g{};
  for (size_t i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
  int bestStart = -1;
  int bestLen = 0;
  // Finds the longest run of zero groups. The strict > keeps the first of equal runs:
  // 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    if (j - i > bestLen) {
      bestStart = i;
      bestLen = j - i;
    }
    i = j;
  }
  // A single zero group is written as 0, not shortened.
  if (bestLen < 2) bestStart = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestStart) {
      out += "::";
      // Stops on the last group of the run, as the loop's own ++i moves past it.
      i += bestLen - 1;
      continue;
    }
    // "::" already separates. For ::1 the run covers groups 0 to 6, and group 7 adds just "1".
    if (!out.empty() && out.back() != ':') out += ':';
    out += fmt::format("{:x}", g[i]);
  }
  return out;
}

Result<Bytes> valueFromText(const Protocol& p, std::string_view text) {
  switch (p.kind) {
    case ValueKind::kNone:
      return Bytes();
    case ValueKind::kIp4: {
      Bytes out(4);
      // inet_pton needs a terminated string, which a view into the middle of an address is not.
      if (inet_pton(AF_INET, std::string(text).c_str(), out.data()) != 1) {
        return fail("not an IPv4 address");
      }
      return out;
    }
    case ValueKind::kIp6: {
      Bytes out(16);
      if (inet_pton(AF_INET6, std::string(text).c_str(), out.data()) != 1) {
        return fail("not an IPv6 address");
      }
      return out;
    }
    case ValueKind::kPort: {
      auto v = parseDecimal(text, 65535);
      if (!v) return fail(v.error());
      // Network byte order: 4001 = 0x0fa1 is stored as 0f a1.
      return Bytes{static_cast<uint8_t>(*v >> 8), static_cast<uint8_t>(*v)};
    }
    case ValueKind::kCidrMask: {
      auto v = parseDecimal(text, 255);
      if (!v) return fail(v.error());
      return Bytes{static_cast<uint8_t>(*v)};
    }
    case ValueKind::kText:
      if (text.empty()) return fail("empty value");
      // No test for '/' is needed here, since parse splits at each one.
      return toBytes(text);
    case ValueKind::kPeerId: {
      auto hash = parsePeerIdText(text);
      if (!hash) return fail(hash.error());
      // The binary multihash is kept rather than the text, so valueText prints one form whatever
      // was parsed.
      return hash->bytes();
    }
  }
  return fail("unknown value kind");
}

// Checks a binary value as the text parser would have checked it.
Result<void> checkBinaryValue(const Protocol& p, BytesView value) {
  switch (p.kind) {
    case ValueKind::kText:
      if (value.empty()) return fail("empty value");
      // Such a value would print as further components: a dns value "a/tcp/1" would read back as
      // /dns/a/tcp/1.
      if (asChars(value).find('/') != std::string_view::npos) return fail("value contains '/'");
      return {};
    case ValueKind::kPeerId: {
      auto hash = peerIdMultihashFromBytes(value);
      if (!hash) return fail(hash.error());
      return {};
    }
    // The other kinds have a fixed size, which fromBytes has already cut exactly, and every bit
    // pattern of that size is a value.
    default:
      return {};
  }
}

}  // namespace

const Protocol* protocolByName(std::string_view name) {
  // An alias on input only; the component prints as /p2p.
  if (name == "ipfs") name = "p2p";
  for (const auto& p : kProtocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

const Protocol* protocolByCode(uint64_t code) {
  for (const auto& p : kProtocols) {
    if (p.code == code) return &p;
  }
  return nullptr;
}

std::string MultiaddrComponent::valueText() const {
  switch (protocol_->kind) {
    case ValueKind::kNone:
      return "";
    case ValueKind::kIp4:
      return ip4Text(value_);
    case ValueKind::kIp6:
      return ip6Text(value_);
    case ValueKind::kPort:
      return std::to_string(value_[0] << 8 | value_[1]);
    case ValueKind::kCidrMask:
      return std::to_string(value_[0]);
    case ValueKind::kText:
      return korvel::toString(value_);
    case ValueKind::kPeerId:
      // Checked when the component was made.
      return peerIdText(Multihash::decode(value_).value());
  }
  return "";
}

std::string MultiaddrComponent::toString() const {
  std::string out = "/";
  out += protocol_->name;
  if (protocol_->kind != ValueKind::kNone) {
    out += '/';
    out += valueText();
  }
  return out;
}

// Reads components_, not the parameter, which has been moved from by the time the body runs.
Multiaddr::Multiaddr(std::vector<MultiaddrComponent> components)
    : components_(std::move(components)) {
  for (const auto& c : components_) {
    appendUvarint(bytes_, c.code());
    if (lengthPrefixed(c.protocol_->kind)) appendUvarint(bytes_, c.value_.size());
    append(bytes_, c.value_);
  }
}

Result<Multiaddr> Multiaddr::parse(std::string_view text) {
  std::string_view rest = text;
  while (rest.size() > 1 && rest.back() == '/') rest.remove_suffix(1);
  if (rest.empty()) return fail("empty multiaddr");
  if (rest[0] != '/') return failf("multiaddr {} must begin with /", quote(text));
  // The loop above strips trailing slashes but leaves a lone one, so "/" and "///" both end here,
  // while "/tcp/80/" is read as "/tcp/80".
  if (rest == "/") return fail("empty multiaddr");
  rest.remove_prefix(1);

  // Splits off the next '/'-separated part; `more` turns false after the last one.
  bool more = true;
  // With no slash left, find gives npos and substr takes all that remains.
  auto next = [&rest, &more]() {
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    more = slash != std::string_view::npos;
    rest = more ? rest.substr(slash + 1) : std::string_view();
    return part;
  };

  std::vector<MultiaddrComponent> components;
  while (more) {
    std::string_view name = next();
    const Protocol* p = protocolByName(name);
    if (p == nullptr) return failf("unknown multiaddr protocol {}", quote(name));
    Bytes value;
    if (p->kind != ValueKind::kNone) {
      // Tells a missing value ("/tcp") from an empty one ("/tcp//ws"), which valueFromText has to
      // judge.
      if (!more) return failf("multiaddr protocol {} needs a value", p->name);
      std::string_view valueText = next();
      auto v = valueFromText(*p, valueText);
      if (!v) return fail(wrapf(v.error(), "invalid {} value {}", p->name, quote(valueText)));
      value = std::move(*v);
    }
    components.push_back(MultiaddrComponent(p, std::move(value)));
  }
  return Multiaddr(std::move(components));
}

Result<Multiaddr> Multiaddr::fromBytes(BytesView bytes) {
  if (bytes.empty()) return fail("empty multiaddr");
  std::vector<MultiaddrComponent> components;
  BytesView rest = bytes;
  while (!rest.empty()) {
    auto code = takeUvarint(rest);
    if (!code) return fail(wrap(code.error(), "multiaddr protocol code"));
    const Protocol* p = protocolByCode(*code);
    if (p == nullptr) return failf("unknown multiaddr protocol code {}", *code);
    size_t size = fixedSize(p->kind);
    if (lengthPrefixed(p->kind)) {
      auto length = takeUvarint(rest);
      if (!length) return fail(wrapf(length.error(), "multiaddr {} value length", p->name));
      // Compared as 64 bits before the cast, so a huge length can't be narrowed into one that
      // fits.
      if (*length > rest.size()) return failf("multiaddr {} value truncated", p->name);
      size = static_cast<size_t>(*length);
    }
    // Guards the fixed-size kinds, as the prefixed length was checked above; first(size) must not
    // reach past the input.
    if (size > rest.size()) return failf("multiaddr {} value truncated", p->name);
    BytesView value = rest.first(size);
    if (auto ok = checkBinaryValue(*p, value); !ok) {
      return fail(wrapf(ok.error(), "invalid {} value", p->name));
    }
    components.push_back(MultiaddrComponent(p, Bytes(value.begin(), value.end())));
    rest = rest.subspan(size);
  }
  return Multiaddr(std::move(components));
}

std::string Multiaddr::toString() const {
  std::string out;
  for (const auto& c : components_) out += c.toString();
  return out;
}

bool Multiaddr::hasProtocol(uint64_t code) const {
  for (const auto& c : components_) {
    if (c.code() == code) return true;
  }
  return false;
}

// The first match wins, so on a relayed address kP2p gives the relay's id. An empty string means
// the protocol is there but carries no value; nullopt means it is absent.
std::optional<std::string> Multiaddr::valueForProtocol(uint64_t code) const {
  for (const auto& c : components_) {
    if (c.code() == code) return c.valueText();
  }
  return std::nullopt;
}

// Joins without checking that the order makes sense. The constructor encodes the joined list anew.
Multiaddr Multiaddr::encapsulate(const Multiaddr& inner) const {
  std::vector<MultiaddrComponent> all = components_;
  all.insert(all.end(), inner.components_.begin(), inner.components_.end());
  return Multiaddr(std::move(all));
}

Multiaddr Multiaddr::decapsulate(const Multiaddr& outer) const {
  // Also keeps the unsigned subtraction below from wrapping when outer is the longer one.
  if (outer.empty() || outer.size() > size()) return *this;
  // Searches from the back, so the last occurrence is cut, with everything after it. With 4
  // components and an outer of 2, start takes 2, 1 and 0.
  for (size_t start = size() - outer.size() + 1; start-- > 0;) {
    if (std::equal(outer.components_.begin(), outer.components_.end(),
                   components_.begin() + static_cast<std::ptrdiff_t>(start))) {
      return slice(0, start);
    }
  }
  return *this;
}

Multiaddr Multiaddr::decapsulateCode(uint64_t code) const {
  // Backwards as well: for kP2p, /p2p/A/p2p-circuit/p2p/B loses only /p2p/B.
  for (size_t i = size(); i-- > 0;) {
    if (components_[i].code() == code) return slice(0, i);
  }
  return *this;
}

Multiaddr Multiaddr::slice(size_t from, size_t count) const {
  if (from >= size()) return Multiaddr();
  // Compares count with what is left instead of adding first, so a very large count means "to the
  // end" and can't overflow. With size 5, from 2 and count 2, end is 4.
  size_t end = count >= size() - from ? size() : from + count;
  return Multiaddr(
      std::vector<MultiaddrComponent>(components_.begin() + static_cast<std::ptrdiff_t>(from),
                                      components_.begin() + static_cast<std::ptrdiff_t>(end)));
}

}  // namespace korvel::libp2p

size_t std::hash<korvel::libp2p::Multiaddr>::operator()(
    const korvel::libp2p::Multiaddr& m) const noexcept {
  // Hashes the binary form, which the components determine fully, so addresses with equal
  // components get equal hashes.
  return std::hash<std::string_view>()(korvel::asChars(m.bytes()));
}
