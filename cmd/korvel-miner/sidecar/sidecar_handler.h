#pragma once
// The sidecar's HTTP routes: "/health", and "POST /v1/upload", which checks the caller's
// token and envelope, checks the shard against the intent's upload plan (kept 30 s), pushes
// it to the assigned miner over libp2p and answers with the miner's receipt as it came.

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "uploadauth/envelope.h"
#include "uploadclient/client.h"
#include "uploadclient/plan.h"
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
                 const Clock& clock = systemClock());

  void ServeHTTP(ServiceRequest& req, ResponseWriter& w);
  // Whether the route may block (the server then runs it on a worker).
  static bool blocking(std::string_view method, std::string_view path);

  bool authorized(const ServiceRequest& req) const;
  Result<uploadclient::Plan> plan(const Context& ctx, const std::string& intentID);
  void upload(ServiceRequest& req, ResponseWriter& w);

  // Unix nanoseconds of the last upload request.
  int64_t lastActive() const { return lastActive_.load(); }
  size_t cachedPlans() const;

 private:
  struct sidecarPlan {
    uploadclient::Plan plan;
    std::chrono::system_clock::time_point at;
  };

  const std::string token_;
  const std::shared_ptr<sidecarUploader> uploader_;
  const Clock& clock_;
  mutable std::mutex mu_;
  std::map<std::string, sidecarPlan> plans_;  // guarded by mu_
  std::atomic<int64_t> lastActive_{0};
};

std::shared_ptr<sidecarHandler> newUploadSidecarHandler(std::shared_ptr<sidecarUploader> uploader,
                                                        std::string token,
                                                        const Clock& clock = systemClock());

// Content-Type JSON, the status, then json (one encoded value) and a newline.
void writeSidecarJSON(ResponseWriter& w, int status, std::string_view json);

}  // namespace korvel::miner
