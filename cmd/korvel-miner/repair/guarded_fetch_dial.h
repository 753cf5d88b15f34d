#pragma once
// The public-address guard for fetches from endpoints that other parties wrote on chain: such
// an address must not make the daemon connect to its own machine, its local network or any
// other special-purpose destination. Every address is tested, literal or resolved, and the
// connection goes to the very address that was tested, never to the name again.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvel-miner/core/context.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::miner {

// An IP address: 4 bytes (IPv4) or 16 (IPv6).
using IpBytes = Bytes;

// True when the address must not be dialled: absent or of another length; loopback,
// unspecified, private, link-local, multicast; any special-purpose range of the fixed table.
// An IPv4-mapped IPv6 address is judged as its IPv4 address.
bool AddressBlocked(BytesView ip);

// Literal text to bytes (IPv4 dotted quad or IPv6 without brackets); empty when it is not one.
IpBytes parseIp(std::string_view text);
// The canonical text of 4 or 16 bytes ("10.0.0.1", "::ffff:10.0.0.1", "fe80::1").
std::string ipText(BytesView ip);

// Name resolution, replaceable in tests.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every address of host, in the resolver's order. Error texts say what happened
  // ("lookup %s: no such host").
  virtual Result<std::vector<IpBytes>> lookup(const Context& ctx,
                                              const std::string& host) const = 0;
};

// TCP connection set-up to one tested address, replaceable in tests.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // A connected socket, or the error ("dial tcp 1.2.3.4:80: connection refused").
  virtual Result<int> connect(const Context& ctx, BytesView ip, uint16_t port) const = 0;
};

// getaddrinfo.
const Resolver& systemResolver();

// Non-blocking connect within the time-out (cut short when ctx ends), then TCP keep-alive.
class SystemDialer final : public Dialer {
 public:
  explicit SystemDialer(std::chrono::milliseconds connectTimeout = std::chrono::seconds(10),
                        std::chrono::seconds keepAlive = std::chrono::seconds(30))
      : connectTimeout_(connectTimeout), keepAlive_(keepAlive) {}
  Result<int> connect(const Context& ctx, BytesView ip, uint16_t port) const override;

 private:
  std::chrono::milliseconds connectTimeout_;
  std::chrono::seconds keepAlive_;
};
const Dialer& systemDialer();

// The addresses the guarded dial of host may try, in order, each with the error to report
// when it is refused. An IP literal that is blocked gives "refusing to dial %s: not a public
// address" (host:port); a resolved address that is blocked is listed as refused with
// "refusing to dial %s: %s is not a public address" (host, address). A name that resolves to
// nothing gives "refusing to dial %s: it resolved to no address".
struct DialCandidate {
  IpBytes ip;
  bool refused = false;
  std::string refusal;
};
Result<std::vector<DialCandidate>> dialCandidates(const Context& ctx, const Resolver& resolver,
                                                  const std::string& host, uint16_t port);

// "host:port", with brackets around an IPv6 host.
std::string joinHostPort(std::string_view host, uint16_t port);

}  // namespace korvel::miner
