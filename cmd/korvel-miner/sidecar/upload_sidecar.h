#pragma once
// The "upload-sidecar" run mode: a small HTTP service on a loopback address through which a
// local application that signs its own envelopes hands over one shard at a time, to be pushed
// to the assigned miner over libp2p. It never signs and never sends a shard to the gateway.

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/korvel-miner/chain_access/http_client.h"
#include "uploadclient/gateway_http.h"
#include "util/error.h"

namespace korvel::miner {

inline constexpr std::string_view kSidecarTokenEnv = "KORVEL_UPLOAD_SIDECAR_TOKEN";
inline constexpr std::chrono::seconds kSidecarClientTimeout{90};
inline constexpr std::chrono::seconds kSidecarIdleTick{30};
inline constexpr std::chrono::seconds kSidecarShutdownGrace{5};

// The whole run mode, from the arguments after "upload-sidecar" to the end of serving.
Result<void> runUploadSidecar(const std::vector<std::string>& args);

// "-http-listen %q: %w" when it does not split, "-http-listen %q is not loopback" unless the
// host is a loopback IP literal (127.0.0.0/8 or ::1).
Result<void> checkSidecarListen(std::string_view listen);

class sidecarHandler;
class HttpServer;

// Ends serving (a graceful shutdown) at the first tick at which no upload request came for
// idle, by the handler's clock; returns then or when stop is requested.
void watchSidecarIdle(std::stop_token stop, const sidecarHandler& handler,
                      std::chrono::nanoseconds idle, HttpServer& server,
                      std::chrono::nanoseconds tick = kSidecarIdleTick);

// The daemon's HTTP client as the upload client's gateway client.
std::shared_ptr<const uploadclient::GatewayHttp> gatewayHttpOf(std::shared_ptr<HttpClient> client);

}  // namespace korvel::miner
