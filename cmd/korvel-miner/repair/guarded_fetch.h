#pragma once
// Direct shard fetches from other miners' HTTP endpoints, through a client whose every
// connection passes the public-address guard (guarded_fetch_dial.h): redirects are followed
// only to addresses that pass it too, proxies are never used, bodies are capped.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "cmd/korvel-miner/core/context.h"
#include "cmd/korvel-miner/repair/guarded_fetch_dial.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/url_escape.h"

namespace korvel::miner {

class CurlHandlePool;

// A shard body may be at most 64 MiB.
inline constexpr size_t kMaxFetchedShard = 64u << 20;

struct GuardedSettings {
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  std::chrono::seconds keepAlive{30};
  size_t maxIdleConnections = 16;
  std::chrono::seconds idleTimeout{60};
  std::chrono::milliseconds tlsHandshakeTimeout{std::chrono::seconds(10)};
  std::chrono::milliseconds expectContinueTimeout{std::chrono::seconds(1)};
  std::chrono::milliseconds requestTimeout{std::chrono::seconds(60)};  // whole request
  int maxRedirects = 10;
};

struct GuardedResponse {
  long status = 0;
  std::string statusText;  // "404 Not Found"
  Bytes body;              // at most maxBody bytes of it
  bool truncated = false;  // the body went on past maxBody
};

// Safe for several workers at once; idle connections are shared.
class GuardedClient {
 public:
  // The system resolver and a dialer with the settings' time-outs.
  explicit GuardedClient(GuardedSettings settings = {});
  // Seams for tests; both must outlive the client.
  GuardedClient(const Resolver& resolver, const Dialer& dialer, GuardedSettings settings = {});
  ~GuardedClient();
  GuardedClient(const GuardedClient&) = delete;
  GuardedClient& operator=(const GuardedClient&) = delete;

  // One GET, following redirects. Transport failures read "GET %q: <what happened>".
  Result<GuardedResponse> get(const Context& ctx, const std::string& url, size_t maxBody) const;

 private:
  const Resolver& resolver_;
  std::unique_ptr<SystemDialer> ownDialer_;
  const Dialer& dialer_;
  GuardedSettings settings_;
  std::unique_ptr<CurlHandlePool> pool_;
};

// The process's shared client for direct shard fetches.
const GuardedClient& sharedGuardedClient();

// GET base/shards/<key>.bin[?intent=...] and check the bytes against the hash and the CID. The
// key is the hash lower-cased without "0x", else the CID's sha2-256 digest. A null client
// means sharedGuardedClient().
Result<Bytes> FetchShardHTTP(const Context& ctx, const GuardedClient* client, std::string_view base,
                             std::string_view hash, std::string_view cid, std::string_view intent);

}  // namespace korvel::miner
