/*
 * Fetches URLs while controlling which addresses are connected to, and checks downloaded shards
 * against their hash or CID. GuardedClient::get resolves the host anew for each hop, has the
 * candidates tested, and lets curl open new connections only to the address under trial, through
 * the dialer. Redirects are followed in its own loop, so a new host passes the same tests as the
 * first. The curl callbacks work on one Attempt per address, which carries the limits in and the
 * body, status line and dial error out. FetchShardHTTP builds the shard's URL on top of this and
 * hands out bytes only after the content check.
 */
#include "cmd/korvel-miner/repair/guarded_fetch.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "cmd/korvel-miner/chain_access/curl_support.h"
#include "cmd/korvel-miner/chain_access/http_client.h"
#include "crypto/sha256.h"
#include "libp2p/multiformats/cid.h"
#include "p2pnet/shard_cid.h"
#include "util/duration_text.h"
#include "util/os_error.h"
#include "util/quote.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::miner {

namespace {

using std::chrono::milliseconds;
using Steady = std::chrono::steady_clock;

// What one transfer to one tested address collects through the callbacks.
struct Attempt {
  // The pointers are borrowed: an Attempt lives on the stack of get for a single transfer, and
  // what they point to outlives it there.
  const Context* ctx = nullptr;
  const Dialer* dialer = nullptr;
  CURL* handle = nullptr;
  IpBytes ip;
  uint16_t port = 0;
  bool dialed = false;
  // Kept apart from curl's own result because curl only learns that it got no socket; get prefers
  // this text when it reports the failure.
  std::optional<Error> dialError;
  size_t maxBody = 0;
  Bytes body;
  bool truncated = false;
  bool stoppedEarly = false;  // a status other than 200: its body is not wanted
  std::string statusLine;
};

// Gives 4 or 16 bytes in network order and the port in host order. For other address families the
// result is empty and *port keeps its value.
IpBytes sockaddrIp(const sockaddr* sa, uint16_t* port) {
  if (sa->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    *port = ntohs(sin->sin_port);
    const auto* p = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
    return IpBytes(p, p + 4);
  }
  if (sa->sa_family == AF_INET6) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    *port = ntohs(sin6->sin6_port);
    return IpBytes(sin6->sin6_addr.s6_addr, sin6->sin6_addr.s6_addr + 16);
  }
  return {};
}

// Every new connection of a transfer comes here: only the tested address is dialled, by the
// dialer, and curl gets the connected socket.
curl_socket_t openSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* a = static_cast<Attempt*>(user);
  // One transfer gets one connection. A second request for a socket is refused, so curl cannot
  // move on to some other address by itself.
  if (purpose != CURLSOCKTYPE_IPCXN || a->dialed) return CURL_SOCKET_BAD;
  uint16_t port = 0;
  const IpBytes ip = sockaddrIp(&address->addr, &port);
  // Tests what curl is really about to dial, not what it was told to: the address and port must
  // equal the tested ones, and the block list is asked again.
  if (ip != a->ip || port != a->port || AddressBlocked(ip)) {
    a->dialError =
        errorf("refusing to dial {}: not the tested address", joinHostPort(ipText(ip), port));
    return CURL_SOCKET_BAD;
  }
  auto fd = a->dialer->connect(*a->ctx, ip, port);
  if (!fd) {
    a->dialError = fd.error();
    return CURL_SOCKET_BAD;
  }
  a->dialed = true;
  // From here on the descriptor belongs to curl, which closes it with the connection.
  return *fd;
}

// Tells curl that the socket is connected already; without this answer it would call connect on it
// a second time.
int socketOptions(void*, curl_socket_t, curlsocktype) { return CURL_SOCKOPT_ALREADY_CONNECTED; }

// Returning less than was offered makes curl end the transfer with CURLE_WRITE_ERROR. The two
// flags let get tell such a deliberate stop from a real failure.
size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Attempt*>(user);
  const size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(a->handle, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    a->stoppedEarly = true;
    return 0;
  }
  // The min keeps the unsigned subtraction from wrapping. With maxBody 10, 8 bytes held and 5
  // arriving, room is 2: two bytes are added and truncated is set. A piece that fills the room
  // exactly is taken whole and does not count as truncated.
  const size_t room = a->maxBody - std::min(a->maxBody, a->body.size());
  if (len > room) {
    a->body.insert(a->body.end(), data, data + room);
    a->truncated = true;
    return 0;
  }
  a->body.insert(a->body.end(), data, data + len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Attempt*>(user);
  std::string_view line(data, size * n);
  // An interim answer brings its own status line before the final one; each overwrites the last,
  // so the final answer's line remains.
  if (line.starts_with("HTTP/")) a->statusLine = std::string(line);
  return size * n;
}

// A non-zero return aborts the transfer, so a cancelled context ends it even while no data
// arrives.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Attempt*>(user)->ctx->done() ? 1 : 0;
}

// Time-outs and cancellations name the context that ended the transfer; every other failure
// reads as the daemon's other HTTP clients name it.
std::string failureText(CURLcode code, long osErrno, std::string_view detail, const Context& ctx,
                        const Context& outer, milliseconds timeout) {
  if (code == CURLE_OPERATION_TIMEDOUT || code == CURLE_ABORTED_BY_CALLBACK) {
    // The caller's context is asked first, so its own cancellation or deadline is reported in its
    // own words; only then is the time limit of this request named.
    if (auto e = outer.err()) return e->text();
    if (ctx.expired() || code == CURLE_OPERATION_TIMEDOUT) {
      return fmt::format("timeout: no complete answer within {}", durationText(timeout));
    }
    return std::string(kContextCanceled);
  }
  return curlFailureText(code, osErrno, detail, ctx, false, timeout);
}

struct UrlParts {
  std::string host;  // without brackets
  uint16_t port = 0;
};

// The URL is taken apart by curl's own parser, so the host that gets tested is the one curl will
// read from the same text.
Result<UrlParts> splitUrl(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return fail("invalid URL");
  // Releases the handle on every return path below.
  struct Free {
    CURLU* u;
    ~Free() { curl_url_cleanup(u); }
  } free{u};
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return fail("invalid URL");
  char* scheme = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return fail("invalid URL");
  std::string s = scheme;
  curl_free(scheme);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (s != "http" && s != "https") return failf("unsupported protocol scheme {}", quote(s));
  char* host = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &host, 0) != CURLUE_OK) return fail("no Host in request URL");
  UrlParts out;
  out.host = host;
  curl_free(host);
  // Turns "[::1]" into "::1", the plain form that address parsing and resolving work with.
  if (out.host.size() >= 2 && out.host.front() == '[' && out.host.back() == ']') {
    out.host = out.host.substr(1, out.host.size() - 2);
  }
  char* port = nullptr;
  // With this flag curl fills in the scheme's port, 80 or 443, when the URL names none.
  if (curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) != CURLUE_OK) {
    return fail("invalid URL");
  }
  out.port = static_cast<uint16_t>(std::strtoul(port, nullptr, 10));
  curl_free(port);
  if (out.host.empty()) return fail("no Host in request URL");
  return out;
}

bool isRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The content checks of a fetched shard: the Merkle root over 4096-byte leaves against the
// hash, the sha2-256 of the whole against the CID; either may be absent.
Result<void> verifyShardContent(std::string_view hash, std::string_view cid, BytesView data) {
  // An absent hash or CID is skipped, so with both empty any content would pass; FetchShardHTTP
  // rules that out before it fetches.
  if (!hash.empty()) {
    std::string want(hash.starts_with("0x") ? hash.substr(2) : hash);
    for (char& c : want) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string got = storage::ShardHash(data);
    if (got != want) return failf("shard hash mismatch: got {} want {}", got, want);
  }
  if (!cid.empty()) {
    auto parsed = libp2p::Cid::parse(cid);
    if (!parsed) return fail(wrap(parsed.error(), "invalid shard cid"));
    const BytesView digest = parsed->hash().digest();
    const Hash256 sum = sha256(data);
    // The sizes are compared first because std::equal runs over the length of the digest and would
    // read past sum if the digest were longer.
    if (digest.size() != sum.size() || !std::equal(digest.begin(), digest.end(), sum.begin())) {
      return fail("shard cid does not match content");
    }
  }
  return {};
}

}  // namespace

// Members are initialised in the order of their declaration, so ownDialer_ has to stand before
// dialer_, and settings_ before pool_, which read them here.
GuardedClient::GuardedClient(GuardedSettings settings)
    : resolver_(systemResolver()),
      ownDialer_(std::make_unique<SystemDialer>(settings.connectTimeout, settings.keepAlive)),
      dialer_(*ownDialer_),
      settings_(settings),
      pool_(std::make_unique<CurlHandlePool>(settings_.maxIdleConnections)) {
  curlGlobalInit();
}

// ownDialer_ stays empty in this form; all connections go through the dialer passed in.
GuardedClient::GuardedClient(const Resolver& resolver, const Dialer& dialer,
                             GuardedSettings settings)
    : resolver_(resolver),
      dialer_(dialer),
      settings_(settings),
      pool_(std::make_unique<CurlHandlePool>(settings_.maxIdleConnections)) {
  curlGlobalInit();
}

GuardedClient::~GuardedClient() = default;

Result<GuardedResponse> GuardedClient::get(const Context& outer, const std::string& firstUrl,
                                           size_t maxBody) const {
  // Derived once, outside the loop, so one time limit covers all redirects and all addresses
  // together, not each of them.
  const Context ctx = outer.withTimeout(settings_.requestTimeout);
  std::string url = firstUrl;
  // Captures url by reference, so the message names the hop that failed and not the first URL.
  auto failure = [&](std::string what) {
    return fail(fmt::format("GET {}: {}", quote(url), what));
  };

  for (int redirects = 0;; ++redirects) {
    if (auto e = outer.err()) return failure(e->text());
    if (ctx.expired()) {
      return failure(fmt::format("timeout: no complete answer within {}",
                                 durationText(settings_.requestTimeout)));
    }
    auto parts = splitUrl(url);
    if (!parts) return failure(parts.error().text());
    auto candidates = dialCandidates(ctx, resolver_, parts->host, parts->port);
    if (!candidates) return failure(candidates.error().text());

    std::optional<Error> lastError;
    std::optional<GuardedResponse> response;
    std::string redirectTo;
    for (const auto& candidate : *candidates) {
      if (candidate.refused) {
        // Remembered for the message in case no other address works out; a later failure replaces
        // it.
        lastError = Error(candidate.refusal);
        continue;
      }
      const auto lease = pool_->take();
      if (!lease) return failure("cannot create an HTTP handle");
      CURL* h = lease.get();

      Attempt a;
      a.ctx = &ctx;
      a.dialer = &dialer_;
      a.handle = h;
      a.ip = candidate.ip;
      a.port = parts->port;
      a.maxBody = maxBody;
      char errbuf[CURL_ERROR_SIZE] = {0};

      // Pin the name to the tested address so curl never resolves it on its own.
      curl_slist* pin = nullptr;
      // A host written as an address needs no name lookup and so no pin.
      const bool literal = !parseIp(parts->host).empty();
      if (!literal) {
        const std::string ipt =
            candidate.ip.size() == 16 ? "[" + ipText(candidate.ip) + "]" : ipText(candidate.ip);
        // The entry with the leading "-" removes what a pooled handle may still have cached for
        // this name, so the entry added after it is the one that counts.
        pin = curl_slist_append(pin, fmt::format("-{}:{}", parts->host, parts->port).c_str());
        pin =
            curl_slist_append(pin, fmt::format("{}:{}:{}", parts->host, parts->port, ipt).c_str());
      }
      struct FreePin {
        curl_slist* l;
        ~FreePin() { curl_slist_free_all(l); }
      } freePin{pin};

      milliseconds left = settings_.requestTimeout;
      if (auto d = ctx.deadline()) {
        // At least 1 ms, because curl takes a time-out of 0 as no limit: a deadline that passed 5
        // ms ago gives 1 and not -5.
        left =
            std::max(milliseconds(1), std::chrono::duration_cast<milliseconds>(*d - Steady::now()));
      }
      curl_easy_setopt(h, CURLOPT_URL, url.c_str());
      curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
      // If curl followed redirects itself, the next host would be reached without passing
      // dialCandidates.
      curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
      // An empty string also switches off proxies set in the environment; through a proxy, the
      // address dialled would be the proxy's.
      curl_easy_setopt(h, CURLOPT_PROXY, "");
      // Keeps curl from using signals for its time-outs, which does not go with several threads.
      curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      if (pin != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, pin);
      curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, openSocket);
      curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &a);
      curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, socketOptions);
      // The dialer makes the TCP connection; curl's connect phase is then the TLS handshake.
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                       static_cast<long>(settings_.tlsHandshakeTimeout.count()));
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
      curl_easy_setopt(h, CURLOPT_EXPECT_100_TIMEOUT_MS,
                       static_cast<long>(settings_.expectContinueTimeout.count()));
      curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
      curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.idleTimeout.count()));
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &a);
      curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
      curl_easy_setopt(h, CURLOPT_HEADERDATA, &a);
      curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
      curl_easy_setopt(h, CURLOPT_XFERINFODATA, &a);
      // Progress calls are off by default, and without them onProgress would never see a
      // cancellation.
      curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

      const CURLcode rc = curl_easy_perform(h);
      long status = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      long osErrno = 0;
      curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
      char* location = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
      // The string belongs to the handle, which goes back to the pool after this attempt, so it is
      // copied. Curl has already resolved a relative Location against the current URL.
      if (location != nullptr && isRedirect(status)) redirectTo = location;
      // Later requests pin the name afresh; the handle must not keep this pin.
      if (pin != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, nullptr);
      // errbuf ends with this attempt, whereas the handle lives on in the pool.
      curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

      const bool ours = rc == CURLE_WRITE_ERROR && (a.truncated || a.stoppedEarly);
      if (rc != CURLE_OK && !ours) {
        // The next address is tried only if no connection came about. Once connected, a failed
        // handshake or a broken transfer ends the whole call.
        if (status == 0 && (a.dialError || (rc == CURLE_COULDNT_CONNECT && !a.dialed))) {
          // This address could not be reached: the next one may be.
          lastError =
              a.dialError
                  ? *a.dialError
                  : Error(failureText(rc, osErrno, errbuf, ctx, outer, settings_.requestTimeout));
          continue;
        }
        std::string what = failureText(rc, osErrno, errbuf, ctx, outer, settings_.requestTimeout);
        if (status != 0) what = "read body: " + what;
        return failure(std::move(what));
      }
      GuardedResponse r;
      r.status = status;
      r.statusText = statusTextOf(a.statusLine, status);
      r.body = std::move(a.body);
      r.truncated = a.truncated;
      response = std::move(r);
      // Any answer settles the hop, whatever its status; the remaining addresses are not asked.
      break;
    }
    if (!response) {
      if (lastError) return failure(lastError->text());
      return failure(fmt::format("refusing to dial {}: it resolved to no address", parts->host));
    }
    // A redirect status without a usable Location ends here as well and is returned as an ordinary
    // answer.
    if (redirectTo.empty()) return *response;
    // With a limit of 3, the first two redirects are followed and the third gives the error, so at
    // most three requests are made. The URL is moved on first so that the message names the target
    // that was not fetched.
    if (redirects + 1 >= settings_.maxRedirects) {
      url = redirectTo;
      return failure(fmt::format("stopped after {} redirects", settings_.maxRedirects));
    }
    url = redirectTo;
  }
}

// Built on first use, which the language makes safe across threads; callers without a client of
// their own share its pool of handles.
const GuardedClient& sharedGuardedClient() {
  static const GuardedClient client;
  return client;
}

Result<Bytes> FetchShardHTTP(const Context& ctx, const GuardedClient* client, std::string_view base,
                             std::string_view hash, std::string_view cid, std::string_view intent) {
  auto lookup = p2pnet::shardLookupKey(hash, cid);
  if (!lookup) return fail(lookup.error());
  const std::string key = *std::move(lookup);
  // Without a hash or CID there would be nothing to check the bytes against.
  if (key.empty()) return fail("p2pnet: hash or sha2-256 cid is required for the HTTP fallback");
  const GuardedClient& c = client != nullptr ? *client : sharedGuardedClient();

  std::string_view trimmed = base;
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  std::string url = fmt::format("{}/shards/{}.bin", trimmed, pathEscape(key));
  if (!intent.empty()) url += "?intent=" + queryEscape(intent);

  // Asks for one byte more than allowed: a shard of exactly kMaxFetchedShard bytes passes, while a
  // larger one is cut off one byte over and caught by the size test below.
  auto resp = c.get(ctx, url, kMaxFetchedShard + 1);
  if (!resp) return fail(resp.error());
  if (resp->status != 200) return failf("http miner {}: {}", base, resp->statusText);
  if (resp->body.size() > kMaxFetchedShard) {
    return failf("shard from {} exceeds {} bytes", base, kMaxFetchedShard);
  }
  // The raw hash and cid are checked here, not the key derived from them, so when both are given
  // the content has to match both.
  if (auto v = verifyShardContent(hash, cid, resp->body); !v) {
    return fail(wrapf(v.error(), "http miner {}", base));
  }
  return std::move(resp->body);
}

}  // namespace korvel::miner
