/*
 * Runs the upload sidecar from its command line to the end of serving. The flags, the token and
 * the listen address are checked first, so a bad setting is refused before a signal handler,
 * client or socket exists. Then the upload client feeds the handler and the HTTP server serves it
 * on the calling thread. Serving ends through server.shutdown, called either by the idle watcher
 * thread or by a stop callback on the signal watcher's stop source.
 */
#include "cmd/korvel-miner/sidecar/upload_sidecar.h"

#include <unistd.h>

#include <arpa/inet.h>

#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <thread>

#include "cmd/korvel-miner/flags.h"
#include "cmd/korvel-miner/intake/http_server.h"
#include "cmd/korvel-miner/sidecar/curl_gateway_http.h"
#include "cmd/korvel-miner/sidecar/sidecar_handler.h"
#include "cmd/korvel-miner/signals.h"
#include "uploadclient/client.h"
#include "util/log.h"
#include "util/quote.h"
#include "x/storage/types/limits.h"

namespace korvel::miner {

namespace {

using storage::trimSpace;

struct SidecarFlags {
  std::string gateway;
  std::string httpListen;
  std::string token;
  std::chrono::nanoseconds idleTimeout{0};
};

// The host and port of "host:port" / "[v6]:port", as a strict splitter reads them.
Result<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  // The last colon separates the port, so "[::1]:8080" gives "::1" and "8080", while "::1:8080"
  // leaves a host with colons and is refused for lacking brackets. The port text is returned
  // unchecked.
  const size_t colon = s.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = s.substr(0, colon);
  const std::string_view port = s.substr(colon + 1);
  if (host.starts_with('[')) {
    if (!host.ends_with(']')) return fail("missing ']' in address");
    // The host both starts with '[' and ends with ']', so it has at least two characters and the
    // length cannot wrap.
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  } else if (host.find_first_of("[]") != std::string_view::npos) {
    return fail("unexpected '[' or ']' in address");
  }
  return std::pair{std::string(host), std::string(port)};
}

// inet_pton takes address literals only, so a name such as localhost is refused here without being
// resolved.
bool loopbackLiteral(const std::string& host) {
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    static const in6_addr loop = IN6ADDR_LOOPBACK_INIT;
    if (std::memcmp(&v6, &loop, sizeof v6) == 0) return true;
    // ::ffff:127.x.y.z is the IPv4 loopback written as IPv6.
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(v6.s6_addr, mapped, 12) == 0 && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

std::shared_ptr<const uploadclient::GatewayHttp> gatewayHttpOf(std::shared_ptr<HttpClient> client) {
  return std::make_shared<CurlGatewayHttp>(std::move(client));
}

void watchSidecarIdle(std::stop_token stop, const sidecarHandler& handler,
                      std::chrono::nanoseconds idle, HttpServer& server,
                      std::chrono::nanoseconds tick) {
  // The handler's own clock is used because lastActive is compared with it as nanoseconds since
  // that clock's epoch; another clock would make the difference meaningless.
  const Clock& clock = handler.clock();
  // sleepFor ends the loop when stop is requested. Activity is looked at once per tick, so with an
  // idle time of 30 minutes and a 30 second tick the shutdown comes up to about 30 seconds late.
  while (clock.sleepFor(tick, stop)) {
    const int64_t now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(clock.now().time_since_epoch())
            .count();
    const int64_t since = now - handler.lastActive();
    if (std::chrono::nanoseconds(since) >= idle) {
      server.shutdown(kSidecarShutdownGrace);
      return;
    }
  }
}

Result<void> checkSidecarListen(std::string_view listen) {
  auto parts = splitHostPort(listen);
  if (!parts) return fail(wrapf(parts.error(), "-http-listen {}", quote(listen)));
  if (!loopbackLiteral(parts->first)) {
    return failf("-http-listen {} is not loopback", quote(listen));
  }
  return {};
}

Result<void> runUploadSidecar(const std::vector<std::string>& args) {
  FlagSet set;
  SidecarFlags f;
  set.stringVar(&f.gateway, "gateway", "", "gateway base URL used to fetch the upload plan");
  set.stringVar(&f.httpListen, "http-listen", "127.0.0.1:0", "loopback HTTP listen address");
  set.stringVar(&f.token, "token", "",
                "bearer token required on /v1/upload; KORVEL_UPLOAD_SIDECAR_TOKEN is preferred");
  set.durationVar(&f.idleTimeout, "idle-timeout", std::chrono::minutes(30),
                  "exit after this long without an upload (0 disables)");
  const FlagSet::Outcome parsed = set.parse(args);
  if (parsed.kind == FlagSet::Outcome::Kind::Help) {
    std::cerr << "Usage of upload-sidecar:\n" << set.defaults() << std::flush;
    return fail("flag: help requested");
  }
  if (parsed.kind == FlagSet::Outcome::Kind::Error) {
    std::cerr << parsed.error << "\nUsage of upload-sidecar:\n" << set.defaults() << std::flush;
    return fail(parsed.error);
  }
  // The gateway is tested trimmed but passed on as given.
  if (trimSpace(f.gateway).empty()) return fail("-gateway is required");
  std::string token(trimSpace(f.token));
  if (token.empty()) {
    // The variable is consulted only when the flag is blank, and an unset one counts as blank. The
    // temporary string supplies the terminating zero that a string_view does not promise.
    const char* env = std::getenv(std::string(kSidecarTokenEnv).c_str());
    token = std::string(trimSpace(env == nullptr ? "" : env));
  }
  if (token.empty()) return fail("-token or KORVEL_UPLOAD_SIDECAR_TOKEN is required");
  if (auto ok = checkSidecarListen(f.httpListen); !ok) return ok;

  std::stop_source root;
  SignalWatcher signals;
  if (auto ok = signals.start(root); !ok) return ok;

  uploadclient::Options o;
  o.Gateway = f.gateway;
  o.TransportOnly = true;
  o.NoGatewayFallback = true;
  o.HTTPClient = gatewayHttpOf(std::make_shared<HttpClient>(
      std::chrono::duration_cast<std::chrono::milliseconds>(kSidecarClientTimeout)));
  auto client = uploadclient::Client::New(std::move(o));
  if (!client) return fail(client.error());
  // Shared because the uploader is built from it and this function still closes it after serving.
  std::shared_ptr<uploadclient::Client> shared = *std::move(client);

  auto handler = newUploadSidecarHandler(clientUploader(shared), token);
  HttpServer server(
      HttpRoutes{[handler](ServiceRequest& req, ResponseWriter& w) { handler->ServeHTTP(req, w); },
                 &sidecarHandler::blocking});
  if (auto ok = server.listen(f.httpListen); !ok) return ok;
  const auto colon = f.httpListen.rfind(':');
  // The default asks for port 0, for which the system picks a port, so the line prints the
  // server's port after the host part of the flag.
  logf("upload-sidecar listening on {}:{}", f.httpListen.substr(0, colon), server.port());

  // Declared after server and handler, which the thread uses by reference, so on an early return
  // it is stopped and joined before they go away.
  std::jthread idle;
  if (f.idleTimeout > std::chrono::nanoseconds::zero()) {
    idle = std::jthread([&, timeout = f.idleTimeout](std::stop_token stop) {
      watchSidecarIdle(stop, *handler, timeout, server);
    });
  }
  // Runs on the thread that requests the stop, here the signal watcher's, or at once if the stop
  // was already requested.
  std::stop_callback onSignal(root.get_token(),
                              [&server] { server.shutdown(kSidecarShutdownGrace); });
  auto served = server.serve();
  // When a signal ended serving, the watcher may still be asleep between ticks. It has to be
  // stopped and joined before the client is closed and the server is destroyed.
  idle.request_stop();
  if (idle.joinable()) idle.join();
  (void)shared->Close();
  if (!served) return served;
  std::fflush(stdout);
  ::fsync(STDOUT_FILENO);
  return {};
}

}  // namespace korvel::miner
