/*
 * Serves the sidecar's two routes: a health check, and an upload that takes one shard as JSON and
 * passes it on through the uploader. An upload is authorized, charged against a shared budget of
 * body bytes, read under deadlines, decoded, and matched against the intent's plan before it is
 * sent; its receipt is checked before the caller gets a 200. Requests share the plan cache under
 * mu_ and the byte budget under bodyMu_. Each refusal ends the request with a JSON error and a
 * code.
 */
#include "cmd/korvel-miner/sidecar/sidecar_handler.h"

#include <charconv>
#include <functional>

#include <fmt/format.h>

#include "cmd/korvel-miner/intake/http_service.h"
#include "cmd/korvel-miner/sidecar/sidecar_receipt.h"
#include "cmd/korvel-miner/sidecar/sidecar_request.h"
#include "uploadclient/errors.h"
#include "util/base64.h"
#include "util/json_writer.h"
#include "util/log.h"
#include "x/storage/types/limits.h"

namespace korvel::miner {

namespace {

// Runs fn when the scope ends, however it ends.
struct ScopeGuard {
  explicit ScopeGuard(std::function<void()> f) : fn(std::move(f)) {}
  ~ScopeGuard() { fn(); }
  std::function<void()> fn;
};

using storage::trimSpace;
using uploadclient::Plan;
using uploadclient::PlanShard;

class ClientUploader final : public sidecarUploader {
 public:
  explicit ClientUploader(std::shared_ptr<uploadclient::Client> c) : client_(std::move(c)) {}
  Result<Plan> FetchPlan(const Context& ctx, std::string_view intentID) override {
    return client_->FetchPlan(ctx, intentID);
  }
  Result<uploadclient::UploadResult> UploadShardWithEnvelope(
      const Context& ctx, const Plan& plan, const PlanShard& shard, BytesView data,
      const uploadauth::Envelope& envelope) override {
    return client_->UploadShardWithEnvelope(ctx, plan, shard, data, envelope);
  }

 private:
  std::shared_ptr<uploadclient::Client> client_;
};

void refuse(ResponseWriter& w, int status, std::string_view text, std::string_view code) {
  JsonWriter j;
  j.beginObject().key("error").string(text).key("code").string(code).endObject();
  writeSidecarJSON(w, status, j.take());
}

// Ignores letter case and a leading "0x" on either side, so "0xAB" equals "ab". Only a lowercase
// "0x" is stripped.
bool sameHash(std::string_view a, std::string_view b) {
  if (a.starts_with("0x")) a.remove_prefix(2);
  if (b.starts_with("0x")) b.remove_prefix(2);
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

int64_t unixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

std::shared_ptr<sidecarUploader> clientUploader(std::shared_ptr<uploadclient::Client> client) {
  return std::make_shared<ClientUploader>(std::move(client));
}

void writeSidecarJSON(ResponseWriter& w, int status, std::string_view json) {
  // Headers go first, then the status, then the body, since headers can no longer be changed once
  // the response is under way.
  w.setHeader("Content-Type", "application/json");
  w.writeHeader(status);
  std::string line(json);
  line.push_back('\n');
  (void)w.write(line);
}

sidecarHandler::sidecarHandler(std::shared_ptr<sidecarUploader> uploader, std::string token,
                               const Clock& clock, SidecarLimits limits)
    : token_(std::move(token)), uploader_(std::move(uploader)), clock_(clock), limits_(limits) {
  lastActive_.store(unixNanos(clock_.now()));
}

std::shared_ptr<sidecarHandler> newUploadSidecarHandler(std::shared_ptr<sidecarUploader> uploader,
                                                        std::string token, const Clock& clock,
                                                        SidecarLimits limits) {
  return std::make_shared<sidecarHandler>(std::move(uploader), std::move(token), clock, limits);
}

// Waits up to budgetWait for n bytes of the budget. With a budget of 100 and 60 in flight, 40 fits
// at once and 50 waits. Each true must be paired with one releaseBody of the same n; after false
// nothing is owed.
bool sidecarHandler::reserveBody(size_t n) {
  std::unique_lock lock(bodyMu_);
  const auto fits = [&] { return bodyBytes_ + n <= limits_.bodyBudget; };
  // One body larger than the whole budget still runs, alone.
  const auto room = [&] { return fits() || bodyBytes_ == 0; };
  if (!bodyFreed_.wait_for(lock, limits_.budgetWait, room)) return false;
  bodyBytes_ += n;
  return true;
}

void sidecarHandler::releaseBody(size_t n) {
  {
    std::lock_guard lock(bodyMu_);
    bodyBytes_ -= n;
  }
  // Wakes all waiters because they want different amounts: a single one woken might not fit while
  // another would.
  bodyFreed_.notify_all();
}

size_t sidecarHandler::bodyBytesInFlight() const {
  std::lock_guard lock(bodyMu_);
  return bodyBytes_;
}

// The body a MiB at a time, each under the progress deadline and all under the whole one.
Result<std::string> sidecarHandler::readBodyPaced(ServiceRequest& req) {
  constexpr size_t kChunk = 1 << 20;
  const auto whole =
      std::chrono::steady_clock::now() +
      std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits_.bodyTimeout);
  std::string body;
  for (;;) {
    // The extra byte tells a full body from one that is too large. With exactly kSidecarMaxBody
    // bytes read, one more is asked for: getting none ends the body, getting it refuses the
    // request. The size check below keeps this subtraction from going under zero.
    const size_t want = std::min(kChunk, kSidecarMaxBody + 1 - body.size());
    // Renewed for each chunk, so a steady sender may take longer than bodyProgress in total, but
    // the deadline never moves past the whole body's.
    req.setReadDeadline(std::min(
        whole,
        std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits_.bodyProgress)));
    auto chunk = req.readBody(want);
    if (!chunk) return fail(chunk.error());
    body += *chunk;
    if (body.size() > kSidecarMaxBody) return fail("http: request body too large");
    // A chunk shorter than asked for is taken as the end of the body.
    if (chunk->size() < want || chunk->empty()) return body;
  }
}

// Names the same method and path that ServeHTTP sends to upload(); change the two together.
bool sidecarHandler::blocking(std::string_view method, std::string_view path) {
  return method == "POST" && path == "/v1/upload";
}

void sidecarHandler::ServeHTTP(ServiceRequest& req, ResponseWriter& w) {
  if (req.method() == "GET" && req.path() == "/health") {
    writeSidecarJSON(w, 200, R"({"ok":true})");
    return;
  }
  if (req.method() == "POST" && req.path() == "/v1/upload") {
    upload(req, w);
    return;
  }
  writeError(w, 404, "404 page not found");
}

bool sidecarHandler::authorized(const ServiceRequest& req) const {
  const auto header = uploadauth::headerValue(req.headers(), "Authorization");
  if (!header) return false;
  std::string_view value = trimSpace(*header);
  if (!value.starts_with("Bearer ")) return false;
  const std::string_view presented = trimSpace(value.substr(7));
  // An empty configured token authorizes nobody, rather than matching an empty one presented.
  if (token_.empty() || presented.size() != token_.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < token_.size(); ++i) {
    // Collects the differences over the full length instead of stopping at the first, so the time
    // taken does not show how many leading bytes matched.
    diff |= static_cast<unsigned char>(presented[i] ^ token_[i]);
  }
  return diff == 0;
}

size_t sidecarHandler::cachedPlans() const {
  std::lock_guard lock(mu_);
  return plans_.size();
}

// Answers from the cache while an entry is younger than kSidecarPlanTTL. The lock is not held
// during the fetch, so a slow one does not hold up other intents; two requests for the same intent
// may both fetch, and the later result replaces the earlier. Failures are not cached.
Result<Plan> sidecarHandler::plan(const Context& ctx, const std::string& intentID) {
  {
    std::lock_guard lock(mu_);
    if (auto it = plans_.find(intentID);
        it != plans_.end() && clock_.now() - it->second.at < kSidecarPlanTTL) {
      return it->second.plan;
    }
  }
  auto fetched = uploader_->FetchPlan(ctx, intentID);
  if (!fetched) return fail(fetched.error());
  std::lock_guard lock(mu_);
  const auto now = clock_.now();
  if (plans_.size() >= kSidecarPlanCap) {
    // Old entries go first. If that frees no room, the entry at the front of the map goes,
    // whatever its age, which keeps the cache within kSidecarPlanCap.
    std::erase_if(plans_, [&](const auto& e) { return now - e.second.at > kSidecarPlanPruneAge; });
    if (plans_.size() >= kSidecarPlanCap) plans_.erase(plans_.begin());
  }
  plans_.insert_or_assign(intentID, sidecarPlan{*fetched, now});
  return fetched;
}

void sidecarHandler::upload(ServiceRequest& req, ResponseWriter& w) {
  lastActive_.store(unixNanos(clock_.now()));
  if (!authorized(req)) return refuse(w, 401, "unauthorized", "unauthorized");

  // The body's share of the budget: its declared length, else the most it may be.
  size_t charge = kSidecarMaxBody;
  // With a Transfer-Encoding the declared length is ignored, and a length that does not parse is
  // too; both are charged the maximum.
  const bool chunked = uploadauth::headerValue(req.headers(), "Transfer-Encoding").has_value();
  if (auto length = uploadauth::headerValue(req.headers(), "Content-Length"); length && !chunked) {
    size_t n = 0;
    const auto text = trimSpace(*length);
    if (std::from_chars(text.data(), text.data() + text.size(), n).ec == std::errc{}) {
      if (n > kSidecarMaxBody) {
        return refuse(w, 400, "invalid request: http: request body too large", "invalid_request");
      }
      charge = n;
    }
  }
  if (!reserveBody(charge)) {
    busyLog_.note(fmt::format("upload-sidecar: {} body bytes of uploads in flight; answering 503",
                              limits_.bodyBudget));
    return refuse(w, 503, std::string(kSidecarBusyText), "busy");
  }
  // Set up right after the reservation so that every return below gives the bytes back. The charge
  // is held until the upload has ended, as the decoded shard stays in memory that long.
  ScopeGuard releaseCharge([&] { releaseBody(charge); });

  auto body = readBodyPaced(req);
  Result<sidecarUploadRequest> in =
      body ? decodeSidecarUploadRequest(*body) : std::unexpected(body.error());
  if (body) std::string().swap(*body);  // the decoded request holds what is needed now
  if (!in) {
    return refuse(w, 400, "invalid request: " + in.error().text(), "invalid_request");
  }
  if (trimSpace(in->IntentID).empty() || trimSpace(in->ShardHash).empty()) {
    return refuse(w, 400, "intent_id and shard_hash are required", "invalid_request");
  }
  const uploadauth::Envelope envelope{in->Auth.Signature, in->Auth.Nonce, in->Auth.Expiry};
  // Checked before the shard is decoded and the plan fetched, so an expired or malformed envelope
  // costs neither.
  if (auto ok = envelope.Validate(clock_.now()); !ok) {
    return refuse(w, 401, "upload auth: " + ok.error().text(), "upload_auth");
  }
  auto data = base64Decode(in->DataBase64);
  // Swapping with an empty string gives the memory back at once; clear() could keep the capacity,
  // and the encoded text would sit beside the decoded bytes during the upload.
  std::string().swap(in->DataBase64);
  if (!data) return refuse(w, 400, "invalid data_base64", "invalid_data");
  if (data->empty()) return refuse(w, 400, "empty shard", "invalid_data");
  const auto size = static_cast<int64_t>(data->size());
  // A shard_size below 1 counts as not given and is not compared.
  if (in->ShardSize >= 1 && in->ShardSize != size) {
    return refuse(w, 400, "shard_size does not match the bytes", "invalid_data");
  }

  // One time limit covers both the plan fetch and the upload, so a slow fetch leaves less time for
  // sending.
  const Context ctx = req.context().withTimeout(kSidecarUploadTimeout);
  auto p = plan(ctx, in->IntentID);
  if (!p) return refuse(w, 502, "upload plan: " + p.error().text(), "plan_unavailable");
  if (trimSpace(p->IntentID).empty() || trimSpace(p->User).empty()) {
    return refuse(w, 502, "upload plan is missing the intent owner", "plan_unavailable");
  }
  const PlanShard* found = nullptr;
  for (const auto& s : p->Shards) {
    if (s.SegmentID == in->SegmentID && s.ShardIndex == in->ShardIndex) {
      found = &s;
      break;
    }
  }
  if (found == nullptr) {
    return refuse(w, 404, "shard is not in the intent assignment", "shard_not_found");
  }
  // A copy, because missing fields are filled in below while the plan itself is passed on
  // unchanged.
  PlanShard shard = *found;
  if (!shard.AuthReady || !sameHash(shard.ShardHash, in->ShardHash)) {
    return refuse(w, 409, "plan shard hash does not match the request", "shard_mismatch");
  }
  // The plan's segment root wins, and a different one in the request is a conflict. The request's
  // root is used only where the plan has none.
  if (!shard.SegmentRoot.empty()) {
    if (!in->SegmentRoot.empty() && in->SegmentRoot != shard.SegmentRoot) {
      return refuse(w, 409, "plan segment root does not match the request", "shard_mismatch");
    }
  } else {
    shard.SegmentRoot = in->SegmentRoot;
  }
  // A plan without a size takes that of the decoded bytes: plan 0 and 5 bytes give 5. A plan size
  // of 7 with a request that says 5 is answered 409.
  if (shard.ShardSize < 1) {
    shard.ShardSize = size;
  } else if (in->ShardSize > 0 && in->ShardSize != shard.ShardSize) {
    return refuse(w, 409, "plan shard size does not match the request", "shard_mismatch");
  }

  auto result = uploader_->UploadShardWithEnvelope(ctx, *p, shard, *data, envelope);
  if (!result) {
    // Having no peer-to-peer route gets its own status and code, so the caller can tell it from an
    // upload that was tried and failed.
    if (uploadclient::isNoP2PRoute(result.error())) {
      return refuse(w, 503, result.error().text(), "no_p2p_route");
    }
    return refuse(w, 502, result.error().text(), "upload_failed");
  }
  // Compared with the filled-in shard, not the plan's entry, so the root and size settled above
  // are the ones it is given.
  if (auto ok = validateSidecarReceipt(result->Receipt, *p, shard); !ok) {
    return refuse(w, 502, ok.error().text(), "receipt_mismatch");
  }
  logf("upload-sidecar: shard {}/{} intent={} path={}", in->SegmentID, in->ShardIndex, in->IntentID,
       result->Path);
  // The receipt is written raw because it is already JSON; as a string it would reach the caller
  // quoted.
  JsonWriter answer;
  answer.beginObject()
      .key("path")
      .string(result->Path)
      .key("receipt")
      .raw(result->Receipt)
      .endObject();
  writeSidecarJSON(w, 200, answer.take());
}

}  // namespace korvel::miner
