/*
 * Runs the announce task against a fake network and a fake clock, and judges it by the
 * transactions the network received and the lines the miner logged. The fixture builds one active
 * miner; a test gives it an endpoint or a relay address, then calls a single step, the whole loop
 * or the reconnect hook. The loop test runs the loop on a second thread, so it waits for that
 * thread to sleep before it moves the clock. Serving and expiry times follow clock_, not the wall
 * clock.
 */
#include "cmd/korvel-miner/loops/announce.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <fmt/ranges.h>

#include "korvel/storage/v1/tx.pb.h"
#include "testing/fake_network/fake_network.h"
#include "util/log.h"

namespace korvel::miner {
namespace {

namespace fs = std::filesystem;
using korvel::testing::BroadcastScript;
using korvel::testing::Face;
using korvel::testing::FakeNetwork;
using korvel::testing::HttpAnswer;
using namespace std::chrono_literals;

constexpr char kKey[] = "4C0883A69102937D6231471B5DBB6204FE5129617082792AE468D01A3F362318";
constexpr char kPausing[] =
    "miner is not serving (no public endpoint, relay reservation stale); pausing announcements "
    "and new assignments";
constexpr char kResuming[] = "miner is serving again; resuming announcements";

int64_t unixOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

class AnnounceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X's, so the template must be a writable array.
    char tmpl[] = "/tmp/korvel-announce-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto tx = TxClient::create(net_.gatewayUrl(), kKey, net_.chainId(), "wei", 2'000'000);
    ASSERT_TRUE(tx.has_value());
    std::shared_ptr<TxClient> shared(std::move(*tx));
    // 10^21 wei is far more than the announcements here cost in fees; the failure test scripts its
    // rejection instead of draining the account.
    net_.addAccount(shared->address(), 3, 0, math::Int(1) * math::Int(10).pow(21));
    auto m = Miner::create(net_.gatewayUrl(), shared, dir_, clock_);
    ASSERT_TRUE(m.has_value());
    miner_ = std::move(*m);
    miner_->setCapacity(3'000'000'000'000);
    storage::v1::Miner rec;
    rec.set_miner_address(miner_->address());
    rec.set_status("active");
    rec.set_stake("1000000000000000000000");
    net_.setMiner(rec);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Keeps only announcements the chain accepted: a broadcast with a non-zero code is passed over.
  // The type URL is tested before parsing because the protobuf bytes of another message can parse
  // without an error.
  std::vector<storage::v1::MsgAnnounceProvider> sent() const {
    std::vector<storage::v1::MsgAnnounceProvider> out;
    for (const auto& b : net_.broadcasts()) {
      if (b.code != 0) continue;
      for (const auto& any : b.body.messages()) {
        storage::v1::MsgAnnounceProvider m;
        if (any.type_url() == "/korvel.storage.v1.MsgAnnounceProvider" &&
            m.ParseFromString(any.value())) {
          out.push_back(m);
        }
      }
    }
    return out;
  }
  // Polls for up to 1000 × 10 ms, about 10 s of real time, because the loop announces from its own
  // thread. True means at least n, so an exact count needs a check of its own.
  bool waitForAnnouncements(size_t n) const {
    for (int i = 0; i < 1000; ++i) {
      if (sent().size() >= n) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The network and the clock are declared before miner_, so they outlive it: members are
  // destroyed in reverse order.
  FakeNetwork net_;
  FakeClock clock_;
  std::string dir_;
  std::unique_ptr<Miner> miner_;
};

TEST_F(AnnounceTest, ServingFollowsEndpointAndRelayFreshness) {
  const auto t0 = clock_.now();
  const struct {
    const char* endpoint;
    bool relayed;
    std::chrono::seconds age;
    bool want;
  } cases[] = {
      {"http://localhost:9090", false, 0s, false},
      {"http://127.0.0.1:9090", false, 0s, false},
      {"http://miner.example.com:9090", false, 0s, true},
      {"http://203.0.113.9:9090", false, 0s, true},
      {"http://10.0.0.5:9090", true, 179s, true},
      {"http://10.0.0.5:9090", true, 180s, true},
      {"http://10.0.0.5:9090", true, 181s, false},
  };
  // A new miner per case keeps a relay address set in one from carrying over into the next.
  for (const auto& c : cases) {
    auto m = Miner::create(net_.gatewayUrl(), miner_->txClient(), dir_, clock_);
    ASSERT_TRUE(m.has_value());
    (*m)->setEndpoint(c.endpoint);
    if (c.relayed) (*m)->setPeerInfo("12D3KooW", {"/ip4/1.2.3.4/tcp/1/p2p/R/p2p-circuit/p2p/X"});
    EXPECT_EQ(serving(**m, t0 + c.age), c.want) << c.endpoint << " " << c.age.count();
  }
}

// The task starts with "not serving" as its last state, so a miner that was never reachable shows
// no change and even the pause line stays out of the log.
TEST_F(AnnounceTest, LocalEndpointNeverAnnouncesAndLogsNoChange) {
  miner_->setEndpoint("http://localhost:9090");
  LogCapture logs;
  AnnounceTask task;
  task.step(Context(), *miner_, "announce endpoint on startup");
  task.step(Context(), *miner_, "refresh provider record");
  EXPECT_TRUE(net_.broadcasts().empty());
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(AnnounceTest, PublicEndpointAnnouncesAtStartAndEveryFiveMinutes) {
  miner_->setEndpoint("http://miner.example.com:9090");
  miner_->setPeerInfo("12D3KooWpeer", {"/ip4/203.0.113.9/tcp/4001", "/dns4/m.example/tcp/4001"});
  LogCapture logs;
  std::stop_source stop;
  const auto start = clock_.now();
  std::jthread loop([&] { announceLoop(Context(stop.get_token()), *miner_); });
  ASSERT_TRUE(waitForAnnouncements(1));
  // The loop must be asleep before the clock moves; an advance made earlier would not count
  // towards a wait that starts after it.
  ASSERT_TRUE(clock_.waitForSleepers(1));
  clock_.advance(300s);
  ASSERT_TRUE(waitForAnnouncements(2));
  // The network can record the second broadcast before the loop has logged it. Once the loop
  // sleeps again that step is over, so the log counts below are complete.
  ASSERT_TRUE(clock_.waitForSleepers(1));
  stop.request_stop();
  loop.join();

  const auto msgs = sent();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].signer(), miner_->address());
  EXPECT_EQ(msgs[0].endpoint(), "http://miner.example.com:9090");
  EXPECT_EQ(msgs[0].capacity_bytes(), 3'000'000'000'000u);
  EXPECT_EQ(msgs[0].stored_bytes(), 0u);
  EXPECT_EQ(msgs[0].shard_count(), 0u);
  EXPECT_EQ(msgs[0].peer_id(), "12D3KooWpeer");
  ASSERT_EQ(msgs[0].peer_addrs_size(), 2);
  EXPECT_EQ(msgs[0].peer_addrs(1), "/dns4/m.example/tcp/4001");
  EXPECT_EQ(msgs[0].expires_at_unix(), unixOf(start) + 21'600);
  // Each expiry counts from its own sending time: start + 21600 s, then start + 300 + 21600 =
  // start + 21900 s.
  EXPECT_EQ(msgs[1].expires_at_unix(), unixOf(start) + 300 + 21'600);
  EXPECT_EQ(net_.broadcasts()[0].authInfo.fee().gas_limit(), 400'000u);
  EXPECT_FALSE(net_.broadcasts()[0].authInfo.fee().amount().empty()) << "paid";

  const auto lines = logs.messages();
  // Two steps but one change of state: false to true in the first, true to true in the second.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kResuming)), 1);
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with(
                                "announced endpoint http://miner.example.com:9090 "
                                "(tx ");
                          }),
            2);
  // The fake chain holds what was announced.
  const auto rec = net_.miner(miner_->address());
  ASSERT_TRUE(rec.has_value());
  EXPECT_EQ(rec->peer_id(), "12D3KooWpeer");
  EXPECT_EQ(rec->endpoint(), "http://miner.example.com:9090");
}

TEST_F(AnnounceTest, StaleRelayPausesAnnouncements) {
  miner_->setEndpoint("http://10.0.0.5:9090");
  miner_->setPeerInfo("12D3KooWpeer", {"/ip4/1.2.3.4/tcp/1/p2p/R/p2p-circuit/p2p/X"});
  LogCapture logs;
  AnnounceTask task;
  clock_.advance(179s);
  task.step(Context(), *miner_, "announce endpoint on startup");
  EXPECT_EQ(sent().size(), 1u);
  // 179 + 2 = 181 s since the relay address was set, one past the limit. The first step below logs
  // the pause and the second finds the state unchanged.
  clock_.advance(2s);
  task.step(Context(), *miner_, "refresh provider record");
  task.step(Context(), *miner_, "refresh provider record");
  EXPECT_EQ(sent().size(), 1u);
  const auto lines = logs.messages();
  EXPECT_EQ(lines.front(), kResuming);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(kPausing)), 1);
  EXPECT_EQ(lines.back(), kPausing);
}

TEST_F(AnnounceTest, FailedAnnouncementIsLoggedWithTheReason) {
  miner_->setEndpoint("http://miner.example.com:9090");
  net_.scriptBroadcast(BroadcastScript::reject(5, "insufficient funds"));
  LogCapture logs;
  AnnounceTask task;
  task.step(Context(), *miner_, "announce endpoint on startup");
  EXPECT_TRUE(sent().empty());
  bool found = false;
  for (const auto& l : logs.messages()) {
    found = found || (l.starts_with("announce endpoint on startup: ") &&
                      l.find("insufficient funds") != std::string::npos);
  }
  EXPECT_TRUE(found);
}

TEST_F(AnnounceTest, ReconnectAnnouncesWhenServingAndReportsStatus) {
  // The record as the gateway writes it, with numbers.
  const std::string path = "/miners/" + miner_->addressHex();
  // The miner path is itself a prefix of the rewards path, so each route gets its own answer.
  net_.failRoute(Face::Gateway, "GET", path + "/rewards",
                 HttpAnswer::json(200, R"({"claimable_wei":"0"})"));
  net_.failRoute(Face::Gateway, "GET", path,
                 HttpAnswer::json(200, R"({"status":"active","stake_wei":")" +
                                           std::string("1000000000000000000000") +
                                           R"(","consecutive_failures":0,"eligible":true})"));
  for (const bool public_ : {true, false}) {
    miner_->setEndpoint(public_ ? "http://miner.example.com:9090" : "http://localhost:1");
    const size_t before = sent().size();
    // One capture per pass, so the status line of the first pass cannot satisfy the check in the
    // second.
    LogCapture logs;
    announceAfterReconnect(Context(), *miner_);
    EXPECT_EQ(sent().size(), before + (public_ ? 1 : 0));
    EXPECT_TRUE(logs.contains("mining status: status=active"))
        << public_ << ": " << fmt::format("{}", fmt::join(logs.messages(), "|"));
  }
}

}  // namespace
}  // namespace korvel::miner
