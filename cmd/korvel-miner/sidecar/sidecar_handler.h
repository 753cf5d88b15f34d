#pragma once
// The sidecar's HTTP routes: "/health", and "POST /v1/upload", which checks the caller's
// token and envelope, checks the shard against the intent's upload plan (kept 30 s), pushes
// it to the assigned miner over libp2p and answers with the miner's receipt as it came.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "uploadauth/envelope.h"
#include "uploadclient/client.h"
#include "uploadclient/plan.h"
#include "util/burst_log.h"
#include "util/bytes.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace korvel::miner {

class ServiceRequest;
class ResponseWriter;

inline constexpr size_t kSidecarMaxBody = 96 * 1024 * 1024;
inline constexpr std::chrono::seconds kSidecarPlanTTL{30};
inline constexpr std::chrono::seconds kSidecarPlanPruneAge{60};
inline constexpr size_t kSidecarPlanCap = 64;
inline constexpr std::chrono::seconds kSidecarUploadTimeout{60};

// What requests may hold of the sidecar. The caller is a local application on loopback, so
// bodies come fast: a slow one only ties up a worker and memory.
struct SidecarLimits {
  // Each MiB of a body must come within this, and the whole body within bodyTimeout.
  std::chrono::nanoseconds bodyProgress = std::chrono::seconds(30);
  std::chrono::nanoseconds bodyTimeout = std::chrono::seconds(120);
  // Body bytes of the requests in flight (the declared length, or the 96 MiB limit when none
  // is declared). A body byte costs about two while its request is handled (the text, then the
  // decoded shard), so this keeps requests in flight near 400 MiB; two bodies of the largest
  // size fit at once.
  size_t bodyBudget = 2 * kSidecarMaxBody;
  // A request whose body does not fit waits this long for room, then is answered 503.
  std::chrono::nanoseconds budgetWait = std::chrono::seconds(10);
};
inline constexpr std::string_view kSidecarBusyText =
    "upload-sidecar is busy: too many uploads in flight; retry shortly";

// What the handler needs of the upload client.
class sidecarUploader {
 public:
  virtual ~sidecarUploader() = default;
  virtual Result<uploadclient::Plan> FetchPlan(const Context& ctx, std::string_view intentID) = 0;
  virtual Result<uploadclient::UploadResult> UploadShardWithEnvelope(
      const Context& ctx, const uploadclient::Plan& plan, const uploadclient::PlanShard& shard,
      BytesView data, const uploadauth::Envelope& envelope) = 0;
};

// The upload client as a sidecarUploader.
std::shared_ptr<sidecarUploader> clientUploader(std::shared_ptr<uploadclient::Client> client);

class sidecarHandler {
 public:
  sidecarHandler(std::shared_ptr<sidecarUploader> uploader, std::string token,
                 const Clock& clock = systemClock(), SidecarLimits limits = {});

  void ServeHTTP(ServiceRequest& req, ResponseWriter& w);
  // Whether the route may block (the server then runs it on a worker).
  static bool blocking(std::string_view method, std::string_view path);

  bool authorized(const ServiceRequest& req) const;
  Result<uploadclient::Plan> plan(const Context& ctx, const std::string& intentID);
  void upload(ServiceRequest& req, ResponseWriter& w);

  // Unix nanoseconds of the last upload request.
  int64_t lastActive() const { return lastActive_.load(); }
  size_t cachedPlans() const;
  // Body bytes the requests in flight hold of SidecarLimits::bodyBudget.
  size_t bodyBytesInFlight() const;
  const Clock& clock() const { return clock_; }

 private:
  struct sidecarPlan {
    uploadclient::Plan plan;
    std::chrono::system_clock::time_point at;
  };

  const std::string token_;
  const std::shared_ptr<sidecarUploader> uploader_;
  // Takes n of the body budget, waiting up to budgetWait for room; false when there was none.
  bool reserveBody(size_t n);
  void releaseBody(size_t n);
  Result<std::string> readBodyPaced(ServiceRequest& req);

  const Clock& clock_;
  const SidecarLimits limits_;
  mutable std::mutex bodyMu_;
  std::condition_variable bodyFreed_;
  size_t bodyBytes_ = 0;  // guarded by bodyMu_
  BurstLog busyLog_;
  mutable std::mutex mu_;
  std::map<std::string, sidecarPlan> plans_;  // guarded by mu_
  std::atomic<int64_t> lastActive_{0};
};

std::shared_ptr<sidecarHandler> newUploadSidecarHandler(std::shared_ptr<sidecarUploader> uploader,
                                                        std::string token,
                                                        const Clock& clock = systemClock(),
                                                        SidecarLimits limits = {});

// Content-Type JSON, the status, then json (one encoded value) and a newline.
void writeSidecarJSON(ResponseWriter& w, int status, std::string_view json);

}  // namespace korvel::miner
