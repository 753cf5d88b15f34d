#include "cmd/korvel-miner/repair/guarded_fetch_dial.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "util/os_error.h"

namespace korvel::miner {

namespace {

struct Range {
  IpBytes base;
  int bits;
};

Range cidr(std::string_view text) {
  const size_t slash = text.find('/');
  IpBytes base = parseIp(text.substr(0, slash));
  int bits = -1;
  if (slash != std::string_view::npos) {
    bits = 0;
    for (char c : text.substr(slash + 1)) {
      if (c < '0' || c > '9') {
        bits = -1;
        break;
      }
      bits = bits * 10 + (c - '0');
    }
  }
  if (base.empty() || bits < 0 || bits > static_cast<int>(base.size() * 8)) {
    // The table below is fixed; a bad entry is a programming fault found at the first use.
    std::fprintf(stderr, "p2pnet: bad blocked CIDR %.*s: invalid CIDR address\n",
                 static_cast<int>(text.size()), text.data());
    std::abort();
  }
  return {std::move(base), bits};
}

bool contains(const Range& r, BytesView ip) {
  if (ip.size() != r.base.size()) return false;
  int bits = r.bits;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip[i] & mask) != (r.base[i] & mask)) return false;
  }
  return true;
}

// The special-purpose ranges beyond loopback, private, link-local and multicast.
const std::vector<Range>& blockedTable() {
  static const std::vector<Range> table = [] {
    std::vector<Range> t;
    for (std::string_view c :
         {"0.0.0.0/8", "100.64.0.0/10", "169.254.0.0/16", "192.0.0.0/24", "192.0.2.0/24",
          "198.18.0.0/15", "198.51.100.0/24", "203.0.113.0/24", "240.0.0.0/4", "255.255.255.255/32",
          "fc00::/7", "fe80::/10", "::/128", "::1/128", "2001:db8::/32"}) {
      t.push_back(cidr(c));
    }
    return t;
  }();
  return table;
}

const std::vector<Range>& classTable() {
  static const std::vector<Range> table = [] {
    std::vector<Range> t;
    for (std::string_view c : {// loopback
                               "127.0.0.0/8", "::1/128",
                               // unspecified
                               "0.0.0.0/32", "::/128",
                               // private
                               "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "fc00::/7",
                               // link-local unicast
                               "169.254.0.0/16", "fe80::/10",
                               // multicast (link-local multicast included)
                               "224.0.0.0/4", "ff00::/8"}) {
      t.push_back(cidr(c));
    }
    return t;
  }();
  return table;
}

std::string lowerErrno(int err) { return errnoText(err); }

}  // namespace

IpBytes parseIp(std::string_view text) {
  const std::string s(text);
  if (s.find(':') == std::string::npos) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return {};
    const auto* p = reinterpret_cast<const uint8_t*>(&a);
    return IpBytes(p, p + 4);
  }
  in6_addr a{};
  if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return {};
  return IpBytes(a.s6_addr, a.s6_addr + 16);
}

std::string ipText(BytesView ip) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ip.size() == 4) {
    inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  } else if (ip.size() == 16) {
    inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  }
  return buf;
}

std::string joinHostPort(std::string_view host, uint16_t port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool AddressBlocked(BytesView ip) {
  if (ip.size() != 4 && ip.size() != 16) return true;
  if (ip.size() == 16 &&
      std::all_of(ip.begin(), ip.begin() + 10, [](uint8_t b) { return b == 0; }) &&
      ip[10] == 0xff && ip[11] == 0xff) {
    ip = ip.subspan(12);
  }
  for (const auto& r : classTable()) {
    if (contains(r, ip)) return true;
  }
  for (const auto& r : blockedTable()) {
    if (contains(r, ip)) return true;
  }
  return false;
}

namespace {

class GetAddrInfoResolver final : public Resolver {
 public:
  Result<std::vector<IpBytes>> lookup(const Context& ctx, const std::string& host) const override {
    if (auto e = ctx.err()) return fail(*e);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      if (rc == EAI_NONAME || rc == EAI_NODATA) return failf("lookup {}: no such host", host);
      if (rc == EAI_SYSTEM) return failf("lookup {}: {}", host, lowerErrno(errno));
      std::string what = gai_strerror(rc);
      if (!what.empty()) what[0] = static_cast<char>(std::tolower(what[0]));
      return failf("lookup {}: {}", host, what);
    }
    std::vector<IpBytes> out;
    for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
      IpBytes ip;
      if (a->ai_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        const auto* p = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
        ip.assign(p, p + 4);
      } else if (a->ai_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
        ip.assign(sin6->sin6_addr.s6_addr, sin6->sin6_addr.s6_addr + 16);
      } else {
        continue;
      }
      if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(std::move(ip));
    }
    ::freeaddrinfo(res);
    return out;
  }
};

}  // namespace

const Resolver& systemResolver() {
  static const GetAddrInfoResolver r;
  return r;
}

const Dialer& systemDialer() {
  static const SystemDialer d;
  return d;
}

Result<int> SystemDialer::connect(const Context& ctx, BytesView ip, uint16_t port) const {
  const std::string addr = joinHostPort(ipText(ip), port);
  auto failure = [&](std::string what) { return fail(fmt::format("dial tcp {}: {}", addr, what)); };
  if (auto e = ctx.err()) return failure(e->text());
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (ip.size() == 4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, ip.data(), 4);
    len = sizeof *sin;
  } else if (ip.size() == 16) {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, ip.data(), 16);
    len = sizeof *sin6;
  } else {
    return failure("invalid address");
  }
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failure(lowerErrno(errno));
  auto closeWith = [&](std::string what) {
    ::close(fd);
    return failure(std::move(what));
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) return closeWith(lowerErrno(errno));
    const auto deadline = std::chrono::steady_clock::now() + connectTimeout_;
    for (;;) {
      if (auto e = ctx.err()) return closeWith(e->text());
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) return closeWith("i/o timeout");
      // Short slices, so a cancelled context is seen promptly.
      const auto slice = std::min<std::chrono::milliseconds>(
          std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(100));
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, static_cast<int>(slice.count()));
      if (n < 0) {
        if (errno == EINTR) continue;
        return closeWith(lowerErrno(errno));
      }
      if (n == 0) continue;
      int soErr = 0;
      socklen_t soLen = sizeof soErr;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) != 0) soErr = errno;
      if (soErr != 0) return closeWith(lowerErrno(soErr));
      break;
    }
  }
  const int on = 1;
  const int idle = static_cast<int>(keepAlive_.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  return fd;
}

Result<std::vector<DialCandidate>> dialCandidates(const Context& ctx, const Resolver& resolver,
                                                  const std::string& host, uint16_t port) {
  if (IpBytes literal = parseIp(host); !literal.empty()) {
    if (AddressBlocked(literal)) {
      return failf("refusing to dial {}: not a public address", joinHostPort(host, port));
    }
    return std::vector<DialCandidate>{{std::move(literal), false, {}}};
  }
  auto ips = resolver.lookup(ctx, host);
  if (!ips) return fail(ips.error());
  if (ips->empty()) return failf("refusing to dial {}: it resolved to no address", host);
  std::vector<DialCandidate> out;
  for (auto& ip : *ips) {
    DialCandidate c;
    c.refused = AddressBlocked(ip);
    if (c.refused) {
      c.refusal = fmt::format("refusing to dial {}: {} is not a public address", host, ipText(ip));
    }
    c.ip = std::move(ip);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace korvel::miner
