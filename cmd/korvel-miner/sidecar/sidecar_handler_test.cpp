/*
 * Runs a sidecarHandler behind a real HttpServer on a loopback port and checks the answers a
 * client sees. The fixture gives the handler a scripted uploader and a fake clock, and start() can
 * rebuild handler and server with other limits. Whole requests go through post(), while RawClient
 * sends a head and holds the body back. Plan ages, envelope expiry and idle time move only with
 * clock_.advance(), but the body limits run in real time, so those tests use short limits and poll
 * with eventually().
 */
#include "cmd/korvel-miner/sidecar/sidecar_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/intake/http_server.h"
#include "cmd/korvel-miner/intake/upload_test_fixture.h"
#include "cmd/korvel-miner/sidecar/sidecar_test_support.h"
#include "cmd/korvel-miner/sidecar/upload_sidecar.h"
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
  // Records the id before looking it up, so failed fetches count too. The length of fetches is how
  // a test tells a cached plan from a fetched one, and the failure text reappears in the handler's
  // "upload plan: " answer.
  Result<Plan> FetchPlan(const Context&, std::string_view id) override {
    std::lock_guard lock(mu);
    fetches.emplace_back(id);
    if (auto it = plans.find(std::string(id)); it != plans.end()) return it->second;
    return fail("HTTP 404: no plan");
  }
  // The upload is recorded before the answer is chosen, so a failing upload still counts. The
  // bytes are copied because data is only a view. The answer runs with mu held, so a scripted
  // answer must not take mu itself, or it would deadlock.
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
  // Server threads reach the members below through the two calls above, which lock this. Tests
  // fill plans and answer directly between their requests.
  std::mutex mu;
  std::map<std::string, Plan> plans;
  std::vector<std::string> fetches;
  std::vector<Upload> uploads;
  std::function<Result<UploadResult>(const Plan&, const PlanShard&)> answer;
};

// A request written by hand on a socket of its own, for bodies that come slowly or not at all.
class RawClient {
 public:
  // The connect check is an EXPECT because gtest's ASSERT macros return from the function, which a
  // constructor does not allow.
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // Bounds a test whose server never answers.
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  // MSG_NOSIGNAL turns a write to a closed connection into a false result; without it SIGPIPE
  // would end the whole test program. The trickling test depends on this to notice the cut-off. A
  // partial send is false as well.
  bool send(std::string_view bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(bytes.size());
  }
  // What the server writes until it closes the connection; none when the 30 s bound ends it.
  std::optional<std::string> receiveAll() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // The receive time-out has to be told apart before the general n <= 0 test, or a connection
      // that is still open would look like one the server had closed. Other errors, such as a
      // reset, count as a close and keep what was read so far.
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int fd_ = -1;
};

// The declared length is independent of what the test then sends, so a body can be left short or
// left out. "Connection: close" matters to receiveAll(), which reads until the server closes.
std::string uploadHead(size_t length) {
  return fmt::format(
      "POST /v1/upload HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n"
      "Content-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      kToken, length);
}

class SidecarHandlerTest : public ::testing::Test {
 protected:
  // data_ has to be filled before plan() and request() are used, since both hash it. The default
  // answer builds its receipt from the plan and shard it is handed, so the receipt also fits a
  // shard the handler has completed.
  void SetUp() override {
    data_ = uploadtest::shardBytes(5000);
    start({});
    uploader_->plans[kIntentA] = plan(kIntentA);
    uploader_->answer = [](const Plan& p, const PlanShard& s) -> Result<UploadResult> {
      return UploadResult{"p2p-direct", sidecartest::receiptFor(p, s)};
    };
  }
  // Stopping here lets serve() return, so the join in the destructor of serving_ can finish.
  void TearDown() override { server_->stop(); }
  // A handler with these limits behind a fresh server.
  void start(SidecarLimits limits) {
    if (server_) {
      server_->stop();
      // Assigning an empty jthread joins the old one. This must come before server_ is replaced
      // below, because the thread's lambda reaches the server through this.
      serving_ = {};
    }
    // A new handler starts with an empty plan cache and no reserved body bytes, while uploader_
    // carries its plans and recorded uploads over from the previous one.
    handler_ = newUploadSidecarHandler(uploader_, kToken, clock_, limits);
    server_ = std::make_unique<HttpServer>(
        HttpRoutes{[this](ServiceRequest& r, ResponseWriter& w) { handler_->ServeHTTP(r, w); },
                   &sidecarHandler::blocking});
    // Port 0 lets the system choose a free port, which tests read back with port(). Listening
    // before the thread starts means the port is settled when start() returns.
    ASSERT_TRUE(server_->listen("127.0.0.1:0"));
    serving_ = std::jthread([this] { (void)server_->serve(); });
  }

  // A plan with one shard, 0/1, that agrees with request() for the same intent. The hash has no
  // "0x" here but has it in the request, so each accepted upload also shows that the prefix is
  // ignored in the comparison.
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
  // A request that is accepted as it stands; tests then spoil or drop single fields. The expiry is
  // 600 s ahead of the fake clock, so a request must be built after the clock is advanced if the
  // advance is long. The signature is only filler, 130 digits long.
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
  // Waits on the steady clock because the server's threads progress in real time, whatever clock_
  // says. The predicate is tested before the deadline, so it runs at least once.
  template <class Pred>
  static bool eventually(Pred p, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!p()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  uploadtest::Reply post(const std::string& body,
                         std::string auth = std::string("Bearer ") + kToken) {
    std::vector<std::pair<std::string, std::string>> h;
    // An empty auth leaves the header out altogether, which is what the "no token" case needs.
    if (!auth.empty()) h.emplace_back("Authorization", auth);
    return uploadtest::request(server_->port(), "POST", "/v1/upload", body, h);
  }
  size_t uploads() {
    std::lock_guard lock(uploader_->mu);
    return uploader_->uploads.size();
  }

  // Members are destroyed in reverse order, and that order matters: serving_ joins before server_
  // goes, and handler_ goes before the clock it holds by reference.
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
  // The nonce is a string in request(); a JSON number has to be accepted too.
  req["auth"]["nonce"] = 12;
  const auto r = post(req.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.at("Content-Type"), "application/json");
  const std::string receipt = sidecartest::receiptFor(plan(kIntentA), plan(kIntentA).Shards[0]);
  // Compared as text, not as parsed JSON: parsing the receipt and writing it again could change
  // key order or spacing, and this would catch it.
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
  // Each case makes one change to a valid request or its token. The two size cases differ in where
  // the 4999 stands: in the request it contradicts the 5000 bytes sent and gives 400 invalid_data;
  // in the plan the request is consistent in itself, so the later comparison gives 409
  // shard_mismatch. A blank hash counts as a missing one.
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
  // Three plans with one flaw each. An owner of only a space counts as missing, and a shard with
  // AuthReady false is refused even though its hash equals the request's.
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
    // The "not JSON" case replaces the request with a JSON string holding "{". Its content is sent
    // raw, since dump() would add quotes and make it valid JSON.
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
  // Every refusal in the table comes before the uploader is asked to send anything.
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
         // Wraps the known error under a longer text. The 503 and its own code must survive the
         // wrapping, while the plain failure in the next case gets 502.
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
         // The receipt is built for the right plan and shard but with another key, so the field
         // comparisons pass and only the signer check can refuse it.
         return UploadResult{"p2p-relay", sidecartest::receiptFor(p, s, sidecartest::kOtherKey)};
       },
       502, "receipt is not signed by the assigned miner", "receipt_mismatch"},
  };
  for (const auto& c : cases) {
    uploader_->answer = c.answer;
    const auto r = post(request().dump());
    EXPECT_EQ(r.status, c.status) << c.name;
    // Comparing the whole object also rules out extra fields beside error and code.
    EXPECT_EQ(json::parse(r.body), json({{"error", c.error}, {"code", c.code}})) << c.name;
  }
}

TEST_F(SidecarHandlerTest, HealthAndUnknownRoutesAndActivity) {
  const int64_t start = handler_->lastActive();
  // Moves time on so that a wrongly recorded activity would show as a changed lastActive().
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
  // The sum holds because a new handler counts as active from its construction, and the clock has
  // moved just 5 s since then.
  EXPECT_EQ(handler_->lastActive(), start + std::chrono::nanoseconds(5s).count());
}

TEST_F(SidecarHandlerTest, PlansAreKeptThirtySecondsAndTheCacheStaysSmall) {
  ASSERT_EQ(post(request().dump()).status, 200);
  // The fetch happens at 0 s. At 20 s the plan is still used; at 40 s it is past its 30 s and
  // fetched again. Had the use at 20 s renewed it, the plan would be only 20 s old at 40 s and the
  // count would stay at 1.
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

TEST_F(SidecarHandlerTest, APlanShardWithoutRootOrSizeIsCompletedFromTheRequest) {
  // A planned size of 0 or -1 means the plan does not know it. The request's size may then be
  // missing as well, and the length of the decoded data, 5000, is used. A root that neither side
  // knows stays empty and does not stop the upload.
  const struct {
    const char* name;
    std::string planRoot;
    int64_t planSize;
    std::optional<std::string> requestRoot;
    bool requestSize;
    std::string wantRoot;
  } cases[] = {
      {"plan has neither", "", 0, std::string(64, '3'), true, std::string(64, '3')},
      {"request has no size", "", -1, std::string(64, '3'), false, std::string(64, '3')},
      {"neither has a root", "", 0, std::nullopt, false, ""},
      {"plan has both", std::string(64, '2'), 5000, std::nullopt, false, std::string(64, '2')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Plan p = plan(kIntentA);
    p.Shards[0].SegmentRoot = c.planRoot;
    p.Shards[0].ShardSize = c.planSize;
    uploader_->plans[kIntentA] = p;
    // All cases share one intent id, so without this step the second case would still get the
    // first one's plan from the cache.
    clock_.advance(31s);  // past the cached plan
    json req = request();
    if (c.requestRoot) req["segment_root"] = *c.requestRoot;
    if (!c.requestSize) req.erase("shard_size");
    // The uploader keeps the uploads of all cases, so each case checks for one more and looks at
    // the last.
    const size_t before = uploads();
    const auto r = post(req.dump());
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(uploads(), before + 1);
    // The receipt is checked against the completed shard too, so it carries the size.
    EXPECT_EQ(uploader_->uploads.back().shard.SegmentRoot, c.wantRoot);
    EXPECT_EQ(uploader_->uploads.back().shard.ShardSize, 5000);
  }
}

TEST_F(SidecarHandlerTest, BodiesThatStallOrTrickleAreCutOff) {
  // Each case sets the other limit to an hour, so only the one under test can end the request.
  const struct {
    const char* name;
    std::chrono::nanoseconds progress, whole;
    bool trickle;
  } cases[] = {
      {"stalls after a few bytes", 300ms, 1h, false},
      {"trickles a byte at a time", 1h, 1s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SidecarLimits limits;
    limits.bodyProgress = c.progress;
    limits.bodyTimeout = c.whole;
    start(limits);
    RawClient client(server_->port());
    // Declares 4096 bytes and sends 12 of them, so the handler is left waiting for the rest.
    ASSERT_TRUE(client.send(uploadHead(4096) + "{\"intent_id\""));
    std::jthread trickler;
    if (c.trickle) {
      // The loop adds at most 2000 bytes to the 12 already sent, well short of 4096, so the body
      // can't complete by trickling. Its sleeps add up to at least 10 s, well past the 1 s limit.
      trickler = std::jthread([&client](std::stop_token stop) {
        // Bounded; a send fails once the 1 s whole-body deadline closed the connection.
        for (int i = 0; i < 2000 && !stop.stop_requested(); ++i) {
          if (!client.send(" ")) return;
          std::this_thread::sleep_for(5ms);
        }
      });
    }
    // The read deadline ends the request: the connection is closed, with no answer or with the
    // time-out as the answer, whichever of the read and the deadline comes first.
    const auto answer = client.receiveAll();
    // Stops and joins the thread before the checks below, which may leave the function, so it no
    // longer uses client.
    trickler = {};
    ASSERT_TRUE(answer.has_value()) << "still open";
    if (!answer->empty()) {
      EXPECT_THAT(*answer, ::testing::StartsWith("HTTP/1.1 400 "));
      EXPECT_THAT(*answer, ::testing::HasSubstr("\"error\":\"invalid request: i/o timeout\""));
    }
    // Polled because the client may see the connection close before the handler has given its
    // reservation back. The upload after it shows that the server still works.
    EXPECT_TRUE(eventually([&] { return handler_->bodyBytesInFlight() == 0; }));
    EXPECT_EQ(post(request().dump()).status, 200);
  }
}

TEST_F(SidecarHandlerTest, BodiesInFlightStayWithinTheBudget) {
  // The default 30 s for body progress stays in force, so the silent holder keeps its share while
  // the refusals below, each waiting about 200 ms, take place.
  SidecarLimits limits;
  limits.bodyBudget = 10'000;
  limits.budgetWait = 200ms;
  start(limits);
  // One request holds 8,000 bytes of the budget while its body has not come.
  RawClient holder(server_->port());
  ASSERT_TRUE(holder.send(uploadHead(8000)));
  // The declared length is reserved before any body byte arrives. Waiting for it here makes sure
  // the later posts find the budget taken.
  ASSERT_TRUE(eventually([&] { return handler_->bodyBytesInFlight() == 8000; }));

  LogCapture logs;
  json req = request();
  const std::string body = req.dump();
  // Guards the arithmetic: 8,000 held plus more than 2,000 exceeds 10,000. The body must also stay
  // within 10,000 by itself, because the last post of the test expects it to fit.
  ASSERT_GT(body.size(), 2000u);
  const auto busy = post(body);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(json::parse(busy.body), json({{"error", kSidecarBusyText}, {"code", "busy"}}));
  EXPECT_EQ(post(body).status, 503);
  EXPECT_EQ(logs.messages().size(), 1u);  // once per burst
  // Too large for the sidecar at all: refused before anything is read or reserved.
  RawClient huge(server_->port());
  // This length exceeds the 10,000 budget too, so a 400 in place of the busy 503 shows that the
  // size limit is tested first.
  ASSERT_TRUE(huge.send(uploadHead(kSidecarMaxBody + 1)));
  const std::string tooLarge = huge.receiveAll().value_or("");
  EXPECT_TRUE(tooLarge.starts_with("HTTP/1.1 400")) << tooLarge;
  EXPECT_NE(tooLarge.find("invalid request: http: request body too large"), std::string::npos);

  ASSERT_TRUE(holder.send(std::string(8000, ' ')));  // not JSON: refused, and the bytes freed
  EXPECT_TRUE(holder.receiveAll().value_or("").starts_with("HTTP/1.1 400"));
  ASSERT_TRUE(eventually([&] { return handler_->bodyBytesInFlight() == 0; }));
  EXPECT_EQ(post(body).status, 200);
}

TEST_F(SidecarHandlerTest, IdleWatcherEndsServingOnlyAfterTheIdleTimeWithoutUploads) {
  std::atomic<bool> served{false};
  // A server of its own, so that the watcher's shutdown is seen to end serve().
  HttpServer server(
      HttpRoutes{[this](ServiceRequest& r, ResponseWriter& w) { handler_->ServeHTTP(r, w); },
                 &sidecarHandler::blocking});
  ASSERT_TRUE(server.listen("127.0.0.1:0"));
  std::jthread serving([&] {
    (void)server.serve();
    served = true;
  });
  const auto start = clock_.now();
  // The handler is shared with the fixture's server, but this upload arrives through the local
  // one; lastActive() belongs to the handler and doesn't depend on the server.
  clock_.advance(50s);
  // A refused upload is activity too: the idle time counts from here.
  ASSERT_EQ(uploadtest::request(server.port(), "POST", "/v1/upload", "{}").status, 401);
  // Declared after the server and its thread, so it is stopped and joined before either is
  // destroyed.
  std::jthread watcher(
      [&](std::stop_token stop) { watchSidecarIdle(stop, *handler_, 60s, server, 30s); });
  // Ticks at +80 s (30 s after the upload) and +110 s (60 s after): the second ends serving.
  const auto bound = std::chrono::steady_clock::now() + 30s;
  while (!served && std::chrono::steady_clock::now() < bound) {
    // Time moves only while the watcher sleeps on the clock; otherwise a step could pass before it
    // began waiting and the ticks would shift. The 200 s cap keeps the clock from running on if
    // serving doesn't end.
    if (clock_.sleepers() > 0 && clock_.now() - start < 200s) clock_.advance(30s);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(served);
  // A range, because the clock may take another step between the watcher's decision at +110 s and
  // served being seen. Ending at +80 s would mean that the upload at +50 s was not counted.
  EXPECT_GE(clock_.now() - start, 110s);
  EXPECT_LT(clock_.now() - start, 200s);
}

}  // namespace
}  // namespace korvel::miner
