#include "cmd/korvel-miner/sidecar/sidecar_handler.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/intake/http_server.h"
#include "cmd/korvel-miner/intake/upload_test_fixture.h"
#include "cmd/korvel-miner/sidecar/sidecar_test_support.h"
#include "uploadclient/errors.h"
#include "util/base64.h"
#include "util/log.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::miner {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using uploadclient::Plan;
using uploadclient::PlanShard;
using uploadclient::UploadResult;

constexpr char kToken[] = "s3cret-token";
const std::string kIntentA = "intent_" + std::string(64, 'a');

// The upload client as the handler meets it: plans by intent id, and one answer for uploads.
class FakeUploader final : public sidecarUploader {
 public:
  Result<Plan> FetchPlan(const Context&, std::string_view id) override {
    std::lock_guard lock(mu);
    fetches.emplace_back(id);
    if (auto it = plans.find(std::string(id)); it != plans.end()) return it->second;
    return fail("HTTP 404: no plan");
  }
  Result<UploadResult> UploadShardWithEnvelope(const Context&, const Plan& plan,
                                               const PlanShard& shard, BytesView data,
                                               const uploadauth::Envelope& env) override {
    std::lock_guard lock(mu);
    uploads.push_back({shard, Bytes(data.begin(), data.end()), env});
    if (answer) return answer(plan, shard);
    return fail("no answer scripted");
  }

  struct Upload {
    PlanShard shard;
    Bytes data;
    uploadauth::Envelope env;
  };
  std::mutex mu;
  std::map<std::string, Plan> plans;
  std::vector<std::string> fetches;
  std::vector<Upload> uploads;
  std::function<Result<UploadResult>(const Plan&, const PlanShard&)> answer;
};

class SidecarHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handler_ = newUploadSidecarHandler(uploader_, kToken, clock_);
    server_ = std::make_unique<HttpServer>(
        HttpRoutes{[this](ServiceRequest& r, ResponseWriter& w) { handler_->ServeHTTP(r, w); },
                   &sidecarHandler::blocking});
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    serving_ = std::jthread([this] { (void)server_->serve(); });
    data_ = uploadtest::shardBytes(5000);
    uploader_->plans[kIntentA] = plan(kIntentA);
    uploader_->answer = [](const Plan& p, const PlanShard& s) -> Result<UploadResult> {
      return UploadResult{"p2p-direct", sidecartest::receiptFor(p, s)};
    };
  }
  void TearDown() override { server_->stop(); }

  Plan plan(const std::string& intent) const {
    Plan p;
    p.IntentID = intent;
    p.User = sidecartest::evmOf(uploadtest::kOwnerKey);
    p.FileRoot = std::string(64, '1');
    PlanShard s;
    s.SegmentID = 0;
    s.ShardIndex = 1;
    s.SegmentRoot = std::string(64, '2');
    s.ShardHash = storage::ShardHash(data_);
    s.ShardSize = static_cast<int64_t>(data_.size());
    s.MinerEVM = sidecartest::evmOf(sidecartest::kMinerKey);
    s.AuthReady = true;
    p.Shards = {s};
    return p;
  }
  int64_t fakeNow() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch())
        .count();
  }
  json request(const std::string& intent = kIntentA) const {
    return {{"intent_id", intent},
            {"segment_id", 0},
            {"shard_index", 1},
            {"shard_hash", "0x" + storage::ShardHash(data_)},
            {"shard_size", data_.size()},
            {"data_base64", base64Encode(data_)},
            {"auth",
             {{"signature", "0x" + std::string(130, '1')},
              {"nonce", "12"},
              {"expiry", fakeNow() + 600}}}};
  }
  uploadtest::Reply post(const std::string& body,
                         std::string auth = std::string("Bearer ") + kToken) {
    std::vector<std::pair<std::string, std::string>> h;
    if (!auth.empty()) h.emplace_back("Authorization", auth);
    return uploadtest::request(server_->port(), "POST", "/v1/upload", body, h);
  }
  size_t uploads() {
    std::lock_guard lock(uploader_->mu);
    return uploader_->uploads.size();
  }

  FakeClock clock_;
  std::shared_ptr<FakeUploader> uploader_ = std::make_shared<FakeUploader>();
  std::shared_ptr<sidecarHandler> handler_;
  std::unique_ptr<HttpServer> server_;
  std::jthread serving_;
  Bytes data_;
};

TEST_F(SidecarHandlerTest, UploadPassesTheReceiptOnAsTheMinerWroteIt) {
  LogCapture logs;
  json req = request();
  req.erase("segment_root");
  req.erase("shard_size");
  req["auth"]["nonce"] = 12;
  const auto r = post(req.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.at("Content-Type"), "application/json");
  const std::string receipt = sidecartest::receiptFor(plan(kIntentA), plan(kIntentA).Shards[0]);
  EXPECT_EQ(r.body, R"({"path":"p2p-direct","receipt":)" + receipt + "}\n");
  ASSERT_EQ(uploads(), 1u);
  // The plan's root and size stand in for the request's missing ones; the envelope is the
  // caller's, with the nonce read from a number.
  EXPECT_EQ(uploader_->uploads[0].shard.SegmentRoot, std::string(64, '2'));
  EXPECT_EQ(uploader_->uploads[0].shard.ShardSize, 5000);
  EXPECT_EQ(uploader_->uploads[0].env.Nonce, 12u);
  EXPECT_EQ(uploader_->uploads[0].data, data_);
  EXPECT_EQ(logs.messages(), std::vector<std::string>{"upload-sidecar: shard 0/1 intent=" +
                                                      kIntentA + " path=p2p-direct"});
}

TEST_F(SidecarHandlerTest, RefusalsCarryTheirStatusAndCode) {
  const std::string hash = storage::ShardHash(data_);
  const struct {
    const char* name;
    std::function<void(json&, std::string&)> change;  // the request and the Authorization
    int status;
    std::string error;  // a prefix when it ends with ": "
    std::string code;
  } cases[] = {
      {"no token", [](json&, std::string& a) { a.clear(); }, 401, "unauthorized", "unauthorized"},
      {"lower-case scheme", [](json&, std::string& a) { a = std::string("bearer ") + kToken; }, 401,
       "unauthorized", "unauthorized"},
      {"other length", [](json&, std::string& a) { a += "x"; }, 401, "unauthorized",
       "unauthorized"},
      {"same length, other token", [](json&, std::string& a) { a.back() = 'X'; }, 401,
       "unauthorized", "unauthorized"},
      {"not JSON", [](json& j, std::string&) { j = "{"; }, 400,
       "invalid request: ", "invalid_request"},
      {"nonce with letters", [](json& j, std::string&) { j["auth"]["nonce"] = "12a"; }, 400,
       "invalid request: nonce is not a uint64: ", "invalid_request"},
      {"no hash", [](json& j, std::string&) { j["shard_hash"] = " "; }, 400,
       "intent_id and shard_hash are required", "invalid_request"},
      {"expired envelope", [this](json& j, std::string&) { j["auth"]["expiry"] = fakeNow() - 1; },
       401, "upload auth: upload authorization has expired", "upload_auth"},
      {"bad base64", [](json& j, std::string&) { j["data_base64"] = "!!"; }, 400,
       "invalid data_base64", "invalid_data"},
      {"empty shard", [](json& j, std::string&) { j["data_base64"] = ""; }, 400, "empty shard",
       "invalid_data"},
      {"size against the bytes", [](json& j, std::string&) { j["shard_size"] = 4999; }, 400,
       "shard_size does not match the bytes", "invalid_data"},
      {"no plan", [](json& j, std::string&) { j["intent_id"] = "intent_none"; }, 502,
       "upload plan: HTTP 404: no plan", "plan_unavailable"},
      {"plan without owner", [](json& j, std::string&) { j["intent_id"] = "intent_noowner"; }, 502,
       "upload plan is missing the intent owner", "plan_unavailable"},
      {"shard not assigned", [](json& j, std::string&) { j["shard_index"] = 5; }, 404,
       "shard is not in the intent assignment", "shard_not_found"},
      {"other hash", [](json& j, std::string&) { j["shard_hash"] = std::string(64, 'f'); }, 409,
       "plan shard hash does not match the request", "shard_mismatch"},
      {"hash not pinned", [](json& j, std::string&) { j["intent_id"] = "intent_unpinned"; }, 409,
       "plan shard hash does not match the request", "shard_mismatch"},
      {"other segment root", [](json& j, std::string&) { j["segment_root"] = "r"; }, 409,
       "plan segment root does not match the request", "shard_mismatch"},
      {"other planned size", [](json& j, std::string&) { j["intent_id"] = "intent_size"; }, 409,
       "plan shard size does not match the request", "shard_mismatch"},
  };
  Plan noOwner = plan("intent_noowner");
  noOwner.User = " ";
  uploader_->plans["intent_noowner"] = noOwner;
  Plan unpinned = plan("intent_unpinned");
  unpinned.Shards[0].AuthReady = false;
  uploader_->plans["intent_unpinned"] = unpinned;
  Plan sized = plan("intent_size");
  sized.Shards[0].ShardSize = 4999;
  uploader_->plans["intent_size"] = sized;
  for (const auto& c : cases) {
    json req = request();
    std::string auth = std::string("Bearer ") + kToken;
    c.change(req, auth);
    const std::string body = req.is_string() ? req.get<std::string>() : req.dump();
    const auto r = post(body, auth);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    const json got = json::parse(r.body, nullptr, false);
    EXPECT_EQ(got.value("code", ""), c.code) << c.name;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(got.value("error", "").starts_with(c.error)) << c.name << ": " << r.body;
    } else {
      EXPECT_EQ(got.value("error", ""), c.error) << c.name;
    }
  }
  EXPECT_EQ(uploads(), 0u);
}

TEST_F(SidecarHandlerTest, UploadFailuresAndBadReceiptsAreTold) {
  const struct {
    const char* name;
    std::function<Result<UploadResult>(const Plan&, const PlanShard&)> answer;
    int status;
    std::string error;
    std::string code;
  } cases[] = {
      {"no route",
       [](const Plan&, const PlanShard&) -> Result<UploadResult> {
         const Error e = uploadclient::ErrNoP2PRoute();
         return fail(wrapWith(e, e.text() + " (shard 0/1)"));
       },
       503, "no p2p route to the assigned miner (shard 0/1)", "no_p2p_route"},
      {"miner refused",
       [](const Plan&, const PlanShard&) -> Result<UploadResult> {
         return fail("miner rejected upload: disk full");
       },
       502, "miner rejected upload: disk full", "upload_failed"},
      {"receipt of another miner",
       [](const Plan& p, const PlanShard& s) -> Result<UploadResult> {
         return UploadResult{"p2p-relay", sidecartest::receiptFor(p, s, sidecartest::kOtherKey)};
       },
       502, "receipt is not signed by the assigned miner", "receipt_mismatch"},
  };
  for (const auto& c : cases) {
    uploader_->answer = c.answer;
    const auto r = post(request().dump());
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(json::parse(r.body), json({{"error", c.error}, {"code", c.code}})) << c.name;
  }
}

TEST_F(SidecarHandlerTest, HealthAndUnknownRoutesAndActivity) {
  const int64_t start = handler_->lastActive();
  clock_.advance(5s);
  const auto health = uploadtest::request(server_->port(), "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"ok\":true}\n");
  EXPECT_EQ(handler_->lastActive(), start);  // health is no activity
  const auto missing = uploadtest::request(server_->port(), "GET", "/v1/upload");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  // A refused upload is still activity.
  EXPECT_EQ(post(request().dump(), "Bearer nope").status, 401);
  EXPECT_EQ(handler_->lastActive(), start + std::chrono::nanoseconds(5s).count());
}

TEST_F(SidecarHandlerTest, PlansAreKeptThirtySecondsAndTheCacheStaysSmall) {
  ASSERT_EQ(post(request().dump()).status, 200);
  clock_.advance(20s);
  ASSERT_EQ(post(request().dump()).status, 200);
  EXPECT_EQ(uploader_->fetches.size(), 1u);
  clock_.advance(20s);
  ASSERT_EQ(post(request().dump()).status, 200);
  EXPECT_EQ(uploader_->fetches.size(), 2u);

  // 64 young plans: one more evicts exactly one of them.
  for (int i = 0; i < 63; ++i) {
    const std::string id = "intent_" + std::to_string(i);
    uploader_->plans[id] = plan(id);
    ASSERT_TRUE(handler_->plan(Context(), id));
  }
  EXPECT_EQ(handler_->cachedPlans(), 64u);
  uploader_->plans["intent_new"] = plan("intent_new");
  ASSERT_TRUE(handler_->plan(Context(), "intent_new"));
  EXPECT_EQ(handler_->cachedPlans(), 64u);
  // Once they are older than 60 s, all of them go.
  clock_.advance(61s);
  uploader_->plans["intent_newer"] = plan("intent_newer");
  ASSERT_TRUE(handler_->plan(Context(), "intent_newer"));
  EXPECT_EQ(handler_->cachedPlans(), 1u);
  // A failed fetch stores nothing.
  EXPECT_FALSE(handler_->plan(Context(), "intent_missing"));
  EXPECT_EQ(handler_->cachedPlans(), 1u);
}

}  // namespace
}  // namespace korvel::miner
