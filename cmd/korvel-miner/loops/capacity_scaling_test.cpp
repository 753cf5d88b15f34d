/*
 * Checks the capacity formula on its own, then single steps and the loop against a fake network
 * and a fake clock. The fixture builds a real Miner on the fake gateway, with a 300 GB floor, no
 * ceiling or upper bound, and a record of 3 TB declared and 1 TB used. Tests change that record
 * through one helper, inject volume figures through a reader, and read the outcome from the
 * returned value, the broadcasts, the miner's capacity and the log. The loop test runs the loop on
 * a second thread and drives it by advancing the clock.
 */
#include "cmd/korvel-miner/loops/capacity_scaling.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <thread>

#include "cmd/korvel-miner/startup.h"
#include "korvel/storage/v1/tx.pb.h"
#include "testing/fake_network/fake_network.h"
#include "util/log.h"

namespace korvel::miner {
namespace capacity_scaling_test {

namespace fs = std::filesystem;
using korvel::testing::BroadcastScript;
using korvel::testing::Face;
using korvel::testing::FakeNetwork;
using korvel::testing::HttpAnswer;
using namespace std::chrono_literals;

constexpr char kKey[] = "4C0883A69102937D6231471B5DBB6204FE5129617082792AE468D01A3F362318";
constexpr uint64_t kTB = 1'000'000'000'000;
constexpr uint64_t kGB = 1'000'000'000;
constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Built on math::Int because the amounts leave the 64-bit range: kvl(1000) is 10^21.
math::Int kvl(int64_t whole) { return math::Int(whole) * math::Int(10).pow(18); }

TEST(CapacityScaleTargetTest, Formula) {
  // In the first row, 2500 GB free less 20 GiB (21,474,836,480 bytes) leaves 2,478,525,163,520 of
  // headroom, and 1 TB used brings the target to 3,478,525,163,520. In the committed row the
  // ceiling gives 200 GB, the floor raises that to 300 GB, and 250 GB used plus 100 GB reserved
  // raise it to 350 GB.
  const struct {
    const char* name;
    uint64_t total, free, reserve, ceiling, max, floor, used, reserved, want;
  } cases[] = {
      {"used plus headroom", 4 * kTB, 2500 * kGB, 20 * kGiB, 0, 0, 300 * kGB, kTB, 0,
       3'478'525'163'520},
      {"stake ceiling", 4 * kTB, 2500 * kGB, 20 * kGiB, 2 * kTB, 0, 300 * kGB, kTB, 0, 2 * kTB},
      {"operator max", 4 * kTB, 2500 * kGB, 20 * kGiB, 3 * kTB, 1500 * kGB, 300 * kGB, kTB, 0,
       1500 * kGB},
      {"volume cut", 2 * kTB, 1900 * kGB, 100 * kGB, 0, 0, 0, 500 * kGB, 0, 1900 * kGB},
      {"free below reserve, floor wins", 4 * kTB, 10 * kGB, 20 * kGiB, 0, 0, 300 * kGB, 100 * kGB,
       0, 300 * kGB},
      {"committed bytes above everything", 4 * kTB, 10 * kGB, 20 * kGiB, 200 * kGB, 0, 300 * kGB,
       250 * kGB, 100 * kGB, 350 * kGB},
      {"saturating sums", kMax, kMax, 0, 0, 0, 0, kMax - 1, 5, kMax},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capacityScaleTarget(c.total, c.free, c.reserve, c.ceiling, c.max, c.floor, c.used,
                                  c.reserved),
              c.want)
        << c.name;
  }
}

class CapacityScalingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the six X characters in place, so the template has to be a writable array;
    // dir_ takes a copy of the result.
    char tmpl[] = "/tmp/korvel-capacity-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto tx = TxClient::create(net_.gatewayUrl(), kKey, net_.chainId(), "wei", 2'000'000);
    ASSERT_TRUE(tx.has_value());
    std::shared_ptr<TxClient> shared(std::move(*tx));
    net_.addAccount(shared->address(), 3, 0, kvl(10));
    auto m = Miner::create(net_.gatewayUrl(), shared, dir_, clock_);
    ASSERT_TRUE(m.has_value());
    miner_ = std::move(*m);
    miner_->setCapacityBounds(300 * kGB, 0, 0);
    chainHolds("active", 3 * kTB, kTB, 0);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Puts the chain's record and the miner's own capacity in agreement, so a later difference
  // between them comes from the step under test. It needs miner_ to exist, as the record carries
  // its address.
  void chainHolds(const std::string& status, uint64_t capacity, uint64_t used, uint64_t reserved,
                  const math::Int& stake = kvl(1000)) {
    storage::v1::Miner rec;
    rec.set_miner_address(miner_->address());
    rec.set_status(status);
    rec.set_capacity_bytes(capacity);
    rec.set_used_bytes(used);
    rec.set_reserved_bytes(reserved);
    rec.set_stake(stake.toString());
    net_.setMiner(rec);
    miner_->setCapacity(capacity);
  }
  VolumeSizeReader volume(uint64_t total, uint64_t free) {
    return [total, free](const std::string& path) -> Result<VolumeSize> {
      EXPECT_FALSE(path.empty());
      return VolumeSize{total, free};
    };
  }
  // Collects the new capacities from the broadcasts so far, in their order and over the whole
  // test, so a test with several steps compares the size before and after. A step fills in only
  // the signer and the capacity, hence the checks that nonce, signature and relayer are unset.
  std::vector<uint64_t> adjustments() const {
    std::vector<uint64_t> out;
    for (const auto& b : net_.broadcasts()) {
      for (const auto& any : b.body.messages()) {
        storage::v1::MsgAdjustCapacity m;
        if (any.type_url() == "/korvel.storage.v1.MsgAdjustCapacity" &&
            m.ParseFromString(any.value())) {
          EXPECT_EQ(m.signer(), miner_->address());
          EXPECT_EQ(m.nonce(), 0u);
          EXPECT_TRUE(m.signature().empty());
          EXPECT_TRUE(m.relayer().empty());
          out.push_back(m.new_capacity_bytes());
        }
      }
    }
    return out;
  }

  FakeNetwork net_;
  FakeClock clock_;
  std::string dir_;
  std::unique_ptr<Miner> miner_;
};

TEST_F(CapacityScalingTest, GrowsWithFreeSpace) {
  LogCapture logs;
  auto r = scaleCapacityOnce(Context(), *miner_, 20 * kGiB, volume(4 * kTB, 2500 * kGB));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, 3'478'525'163'520u);
  EXPECT_EQ(adjustments(), std::vector<uint64_t>{3'478'525'163'520});
  EXPECT_EQ(miner_->capacity(), 3'478'525'163'520u);
  EXPECT_EQ(net_.miner(miner_->address())->capacity_bytes(), 3'478'525'163'520u);
  EXPECT_EQ(logs.messages(),
            std::vector<std::string>{
                "capacity scaling: growing the declaration 3000.0 GB -> 3478.5 GB (volume 4000.0 "
                "GB, free 2500.0 GB, used 1000.0 GB, reserved 0.0 GB)"});
}

TEST_F(CapacityScalingTest, ShrinksToTheStakeCeiling) {
  // 2,000 KVL at the chain's 1 GB per KVL backs 2 TB.
  const auto bounds = capacityBounds(300 * kGB, 1'000'000'000, kvl(2000), -1, 0);
  EXPECT_EQ(bounds.ceiling, 2 * kTB);
  miner_->setCapacityBounds(bounds.floor, bounds.ceiling, bounds.max);
  LogCapture logs;
  // Without the ceiling the target would be 3,478,525,163,520, a growth. Cut to 2 TB it is a
  // shrink of 1 TB, past both the 10 GB step and 5 % of 3 TB (150 GB).
  auto r = scaleCapacityOnce(Context(), *miner_, 20 * kGiB, volume(4 * kTB, 2500 * kGB));
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(*r, 2 * kTB);
  EXPECT_EQ(net_.miner(miner_->address())->capacity_bytes(), 2 * kTB);
  ASSERT_EQ(logs.messages().size(), 1u);
  EXPECT_TRUE(logs.messages()[0].starts_with(
      "capacity scaling: shrinking the declaration 3000.0 GB -> 2000.0 GB"));
}

TEST_F(CapacityScalingTest, ChangesOnlyPastTheThresholds) {
  // With no free space and no used bytes the target is the floor, which the cases set.
  const struct {
    const char* name;
    uint64_t current, target;
    bool change;
  } cases[] = {
      {"grow by 9,999,999,999", 400 * kGB, 400 * kGB + 9'999'999'999, false},
      {"grow by 10 GB", 400 * kGB, 410 * kGB, true},
      {"shrink under 5 %", 1000 * kTB, 990 * kTB, false},
      {"shrink 10 GB but under 5 %", 400 * kGB, 390 * kGB, false},
      {"shrink 5 % and 10 GB", 400 * kGB, 380 * kGB, true},
      {"equal", 400 * kGB, 400 * kGB, false},
  };
  for (const auto& c : cases) {
    chainHolds("active", c.current, 0, 0);
    miner_->setCapacityBounds(c.target, 0, 0);
    const size_t before = adjustments().size();
    // A total of 0 does not exceed the reserve of 1, so the volume cut is skipped; headroom and
    // used bytes are 0, and the floor alone decides the target.
    auto r = scaleCapacityOnce(Context(), *miner_, 1, volume(0, 0));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    EXPECT_EQ(*r, c.change ? c.target : c.current) << c.name;
    EXPECT_EQ(adjustments().size(), before + (c.change ? 1 : 0)) << c.name;
  }
}

TEST_F(CapacityScalingTest, InactiveMinerIsLeftAlone) {
  // The last entry shows that the comparison is case-sensitive. The volume figures used here would
  // make an active miner grow.
  for (const char* status : {"exiting", "degraded", "Active"}) {
    chainHolds(status, 3 * kTB, kTB, 0);
    LogCapture logs;
    auto r = scaleCapacityOnce(Context(), *miner_, 20 * kGiB, volume(4 * kTB, 2500 * kGB));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 3 * kTB);
    EXPECT_TRUE(logs.messages().empty());
  }
  EXPECT_TRUE(net_.broadcasts().empty());
}

TEST_F(CapacityScalingTest, Failures) {
  const std::string path = "/miners/" + miner_->addressHex();
  {
    net_.failRoute(Face::Gateway, "GET", path, HttpAnswer::json(404, "{}"), 1);
    auto r = scaleCapacityOnce(Context(), *miner_, 20 * kGiB, volume(4 * kTB, 2500 * kGB));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "miner record: HTTP 404");
  }
  {
    net_.failRoute(Face::Gateway, "GET", path, HttpAnswer::json(200, R"({"used_bytes":-1})"), 1);
    auto r = scaleCapacityOnce(Context(), *miner_, 20 * kGiB, volume(4 * kTB, 2500 * kGB));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text().starts_with("decode miner record: ")) << r.error().text();
  }
  {
    auto r = scaleCapacityOnce(Context(), *miner_, 20 * kGiB, [](const std::string&) {
      return Result<VolumeSize>(fail("statfs: no such file or directory"));
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "statfs: no such file or directory");
  }
  {
    net_.scriptBroadcast(BroadcastScript::reject(1101, "new capacity below used: invalid request"));
    // The target is again 3,478,525,163,520, so the step does reach the submit; its refusal
    // returns before the miner's capacity is set.
    auto r = scaleCapacityOnce(Context(), *miner_, 20 * kGiB, volume(4 * kTB, 2500 * kGB));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(miner_->capacity(), 3 * kTB) << "the declaration stays";
  }
}

TEST_F(CapacityScalingTest, LoopIsOffWithoutIntervalOrReserve) {
  // These calls run on the test's own thread and nothing advances the fake clock, so the test
  // would hang if one of them entered the loop.
  capacityScaleLoop(Context(), *miner_, 0s, 20 * kGiB, volume(4 * kTB, 2500 * kGB));
  capacityScaleLoop(Context(), *miner_, -1s, 20 * kGiB, volume(4 * kTB, 2500 * kGB));
  capacityScaleLoop(Context(), *miner_, 1h, 0, volume(4 * kTB, 2500 * kGB));
  EXPECT_TRUE(net_.requests(Face::Gateway).empty());
}

TEST_F(CapacityScalingTest, LoopStepsAfterEachIntervalAndFollowsTheVolume) {
  std::atomic<uint64_t> free{2500 * kGB};
  VolumeSizeReader reader = [&](const std::string&) -> Result<VolumeSize> {
    return VolumeSize{4 * kTB, free.load()};
  };
  const std::string path = "/miners/" + miner_->addressHex();
  LogCapture logs;
  std::stop_source stop;
  std::jthread loop(
      [&] { capacityScaleLoop(Context(stop.get_token()), *miner_, 1h, 20 * kGiB, reader); });
  // Waits until the loop sleeps on the fake clock before advancing it; with an earlier advance the
  // loop could start its hour only afterwards and sleep on.
  ASSERT_TRUE(clock_.waitForSleepers(1));
  EXPECT_EQ(net_.countRequests(Face::Gateway, "GET", path), 0u) << "nothing at start";
  clock_.advance(1h);
  // The step runs in real time on the other thread, so its result is polled for, up to about 10
  // seconds.
  for (int i = 0; i < 1000 && adjustments().size() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(adjustments(), std::vector<uint64_t>{3'478'525'163'520});
  ASSERT_TRUE(clock_.waitForSleepers(1));

  // The volume filled up: 500 GB free, target = 1 TB + 500 GB - 20 GiB.
  free = 500 * kGB;
  clock_.advance(1h);
  for (int i = 0; i < 1000 && adjustments().size() < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(adjustments().size(), 2u);
  // This is 1,478,525,163,520, a drop of 2 TB from the first step's value and well over 5 % of it
  // (about 174 GB).
  EXPECT_EQ(adjustments()[1], kTB + 500 * kGB - 20 * kGiB);
  ASSERT_TRUE(clock_.waitForSleepers(1));

  // A failing step keeps the declaration and logs why.
  net_.failRoute(Face::Gateway, "GET", path, HttpAnswer::json(503, "{}"), 1);
  clock_.advance(1h);
  for (int i = 0; i < 1000 && !logs.contains("keeping"); ++i) std::this_thread::sleep_for(10ms);
  // The loop watches this source's token and not the jthread's own, so the stop has to be
  // requested here before the join.
  stop.request_stop();
  loop.join();
  EXPECT_TRUE(
      logs.contains("capacity scaling: miner record: HTTP 503 (keeping the on-chain declaration)"));
  EXPECT_EQ(miner_->capacity(), kTB + 500 * kGB - 20 * kGiB);
}

}  // namespace
}  // namespace korvel::miner
