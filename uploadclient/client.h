#pragma once
// The upload client: pushes one shard of an intent to the miner the chain assigned for it.
// It reads the intent's upload plan from the gateway, signs an Upload envelope per attempt
// (or carries the caller's), and sends the upload document and shard over the libp2p upload
// protocol from a host of its own with a fresh identity: the miner's public (or local)
// addresses first, then its relayed ones. Unless told not to, it then posts the shard to the
// gateway's "/upload". One client serves many concurrent uploads.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "crypto/eth_address.h"
#include "crypto/secp256k1.h"
#include "libp2p/host/host.h"
#include "libp2p/io/io_threads.h"
#include "uploadauth/envelope.h"
#include "uploadclient/gateway_http.h"
#include "uploadclient/plan.h"
#include "uploadclient/providers.h"
#include "util/bytes.h"
#include "util/context.h"
#include "util/error.h"

namespace korvel::uploadclient {

inline constexpr std::string_view kDefaultListenAddr = "/ip4/0.0.0.0/tcp/0";
inline constexpr std::chrono::seconds kDefaultWarmup{2};
inline constexpr std::chrono::seconds kLocalAttemptTimeout{2};
inline constexpr std::chrono::seconds kRemoteAttemptTimeout{90};
inline constexpr std::chrono::seconds kLocalProbeDownFor{300};
inline constexpr std::chrono::seconds kRelayConnectTimeout{20};
inline constexpr std::chrono::seconds kWarmupWait{3};
// Relays one warm-up connects to (one task and one dial each), whatever the plan lists: a
// choice of fast relays for the relayed route, without a thread per relay of a long list.
inline constexpr size_t kMaxWarmRelays = 4;
inline constexpr int64_t kEnvelopeLifetimeSeconds = 600;

struct Options {
  std::string Gateway;  // required
  uint64_t ChainID = 0;
  std::optional<Secp256k1PrivateKey> Key;
  std::string ListenAddr;  // TCP; blank = kDefaultListenAddr
  // Pause after a relay warm-up that connected; 0 = 2 s, negative = none.
  std::chrono::nanoseconds Warmup{0};
  // For the plan and the gateway upload; required (the program's client has a 90 s time-out).
  std::shared_ptr<const GatewayHttp> HTTPClient;
  bool DisableP2P = false;
  bool TransportOnly = false;
  bool NoGatewayFallback = false;
  // Time for one attempt at a local and at a direct or relay provider; 0 = the defaults
  // (kLocalAttemptTimeout, kRemoteAttemptTimeout). Tests shorten them.
  std::chrono::nanoseconds LocalAttemptTimeout{0};
  std::chrono::nanoseconds RemoteAttemptTimeout{0};
};

struct UploadResult {
  std::string Path;     // "p2p-direct", "p2p-relay" or "gateway"
  std::string Receipt;  // the accepting side's answer as received
};

class Client {
 public:
  static Result<std::unique_ptr<Client>> New(Options options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Closes the libp2p host when there is one and returns its error.
  Result<void> Close();

  Result<Plan> FetchPlan(const Context& ctx, std::string_view intentID) const;
  // Signs an envelope for the shard, then UploadShardWithEnvelope.
  Result<UploadResult> UploadShard(const Context& ctx, const Plan& plan, const PlanShard& shard,
                                   BytesView data);
  Result<UploadResult> UploadShardWithEnvelope(const Context& ctx, const Plan& plan,
                                               const PlanShard& shard, BytesView data,
                                               const uploadauth::Envelope& envelope);

  // The client's own libp2p host; null with DisableP2P or after Close.
  std::shared_ptr<libp2p::Host> host() const { return host_; }

 private:
  Client() = default;

  Result<uploadauth::Envelope> signEnvelope(std::string_view intentID, int64_t size,
                                            const PlanShard& shard);
  void ensureWarm(const Context& ctx, const std::vector<std::string>& relays);
  void recordRelayLatency(const std::string& relay, std::chrono::nanoseconds latency);
  RelayLatencies relayLatencies() const;
  void markLocalProbeDown(const std::string& peer);
  bool localProbeRecentlyFailed(const std::string& peer) const;
  Result<UploadResult> postToGateway(const Context& ctx, const std::string& body,
                                     const uploadauth::Envelope& envelope) const;

  std::string gateway_;
  uint64_t chainID_ = 0;
  std::optional<Secp256k1PrivateKey> key_;
  std::unique_ptr<libp2p::IoThreads> io_;
  std::shared_ptr<libp2p::Host> host_;
  std::shared_ptr<const GatewayHttp> http_;
  std::chrono::nanoseconds warmup_{0};
  std::chrono::nanoseconds localAttempt_{kLocalAttemptTimeout};
  std::chrono::nanoseconds remoteAttempt_{kRemoteAttemptTimeout};
  std::atomic<uint64_t> nonce_{0};

  std::mutex warmMu_;
  bool warm_ = false;                  // guarded by warmMu_
  std::vector<std::jthread> warmers_;  // guarded by warmMu_; joined by Close

  // Shared with warm-up tasks that outlive their caller's wait.
  struct RelayState {
    std::mutex relayMu;
    RelayLatencies relayLatency;  // guarded by relayMu
  };
  std::shared_ptr<RelayState> relays_ = std::make_shared<RelayState>();

  mutable std::mutex localMu_;
  std::map<std::string, std::chrono::steady_clock::time_point> localProbeDown_;  // by localMu_

  bool noGatewayFallback_ = false;
  std::once_flag closed_;
  Result<void> closeResult_;
};

// An error that counts as a time-out: it is or wraps the context deadline error, or its text
// in lower case holds "deadline", "timeout" or "timed out".
bool localProbeTimedOut(const Error& err);

// The usual Ethereum hex-to-address reading: optional "0x", hex digits read as bytes (an odd
// count gets a leading zero; reading stops at the first pair that is not hex), the last 20
// bytes kept, shorter values padded with zero bytes in front.
EthAddress hexToAddress(std::string_view text);

}  // namespace korvel::uploadclient
