/*
 * Runs ensureRegistered against a fake network and checks three things: the messages it broadcast,
 * the lines it logged and the error it returned. Each test first puts a record on the fake chain,
 * or scripts a gateway reply, and then makes the call. Amounts are built in whole KVL, with a
 * target of 1000 set by the fixture, so each expected top-up is 1000 less the recorded stake.
 */
#include "cmd/korvel-miner/registration.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "korvel/storage/v1/tx.pb.h"
#include "testing/fake_network/fake_network.h"
#include "testing/fake_network/step_clock.h"
#include "util/log.h"

namespace korvel::miner {
namespace registration_test {

namespace fs = std::filesystem;
using korvel::testing::Face;
using korvel::testing::FakeNetwork;
using korvel::testing::HttpAnswer;
using korvel::testing::StepClock;

constexpr char kKey[] = "4C0883A69102937D6231471B5DBB6204FE5129617082792AE468D01A3F362318";

// Scales by 10^18, so kvl(1) is a one followed by eighteen zeros in the smallest unit.
math::Int kvl(int64_t whole) { return math::Int(whole) * math::Int(10).pow(18); }

class RegistrationTest : public ::testing::Test {
 protected:
  // The order matters: the account can be funded only once the client exists, because the client
  // supplies the address, and the miner is then built over that same client. mkdtemp writes the
  // final name into its argument, hence the local array and not a literal.
  void SetUp() override {
    char tmpl[] = "/tmp/korvel-register-XXXXXX";
    dir_ = mkdtemp(tmpl);
    auto tx = TxClient::create(net_.gatewayUrl(), kKey, net_.chainId(), "wei", 2'000'000, clock_);
    ASSERT_TRUE(tx.has_value());
    std::shared_ptr<TxClient> shared(std::move(*tx));
    net_.addAccount(shared->address(), 3, 0, kvl(5000));
    auto m = Miner::create(net_.gatewayUrl(), shared, dir_);
    ASSERT_TRUE(m.has_value());
    miner_ = std::move(*m);
    miner_->setEndpoint("http://miner.example:9090");
    miner_->setCapacity(1'000'000'000'000);
    miner_->setStakeUnits(kvl(1000));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The record is filed under the miner's own address, so miner_ must exist before this is called.
  void chainHolds(const std::string& status, const math::Int& stake) {
    storage::v1::Miner rec;
    rec.set_miner_address(miner_->address());
    rec.set_status(status);
    rec.set_stake(stake.toString());
    net_.setMiner(rec);
  }
  // The registration messages the fake received, in order.
  std::vector<storage::v1::MsgRegisterMiner> sent() const {
    std::vector<storage::v1::MsgRegisterMiner> out;
    for (const auto& b : net_.broadcasts()) {
      for (const auto& any : b.body.messages()) {
        storage::v1::MsgRegisterMiner m;
        // Broadcasts can hold other message types, so the type URL is matched before the bytes are
        // parsed as a registration.
        if (any.type_url() == "/korvel.storage.v1.MsgRegisterMiner" &&
            m.ParseFromString(any.value())) {
          out.push_back(m);
        }
      }
    }
    return out;
  }

  FakeNetwork net_;
  StepClock clock_;
  std::string dir_;
  // Declared last and so destroyed first, before the network and clock its client was set up with.
  std::unique_ptr<Miner> miner_;
};

TEST_F(RegistrationTest, UnknownMinerRegistersWithTheFullTarget) {
  LogCapture logs;
  ASSERT_TRUE(ensureRegistered(Context(), *miner_).has_value());
  const auto msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].signer(), miner_->address());
  EXPECT_EQ(msgs[0].endpoint(), "http://miner.example:9090");
  EXPECT_EQ(msgs[0].capacity_bytes(), 1'000'000'000'000u);
  EXPECT_EQ(msgs[0].stake(), kvl(1000).toString());
  EXPECT_EQ(msgs[0].public_key(), miner_->pubKeyHex());
  // These three fields are left at their defaults by sendRegister.
  EXPECT_TRUE(msgs[0].signature().empty() && msgs[0].relayer().empty() && msgs[0].nonce() == 0);
  ASSERT_TRUE(net_.miner(miner_->address()).has_value());
  EXPECT_EQ(net_.miner(miner_->address())->status(), "active");
  const auto hash = net_.broadcasts().back().hash;
  EXPECT_TRUE(logs.contains("miner registered (tx " + hash + ")")) << hash;
}

TEST_F(RegistrationTest, ActiveAtTargetSendsAndLogsNothing) {
  chainHolds("active", kvl(1000));
  LogCapture logs;
  ASSERT_TRUE(ensureRegistered(Context(), *miner_).has_value());
  EXPECT_TRUE(net_.broadcasts().empty());
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(RegistrationTest, ActiveBelowTargetIsToppedUp) {
  chainHolds("active", kvl(400));
  LogCapture logs;
  ASSERT_TRUE(ensureRegistered(Context(), *miner_).has_value());
  const auto msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  // The message holds only the missing 600. The fake chain adds it to the recorded 400, which
  // gives the 1000 checked next.
  EXPECT_EQ(msgs[0].stake(), kvl(600).toString());
  EXPECT_EQ(net_.miner(miner_->address())->stake(), kvl(1000).toString());
  EXPECT_TRUE(logs.contains("miner_stake_topped_up (tx " + net_.broadcasts().back().hash +
                            "): added=600 KVL previous=400 KVL target=1,000 KVL status=active"));
}

TEST_F(RegistrationTest, ExitedMinerRegistersAnew) {
  // The stake is set above the target on purpose: a test of the amount alone would send nothing
  // here.
  chainHolds("exited", kvl(5000));
  ASSERT_TRUE(ensureRegistered(Context(), *miner_).has_value());
  const auto msgs = sent();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].stake(), kvl(1000).toString());
}

TEST_F(RegistrationTest, OtherStatusAtTargetOnlyLogs) {
  // A stake above the target with a status other than active takes the branch that logs, unlike
  // the silent return for an active miner.
  chainHolds("degraded", kvl(1200));
  LogCapture logs;
  ASSERT_TRUE(ensureRegistered(Context(), *miner_).has_value());
  EXPECT_TRUE(net_.broadcasts().empty());
  EXPECT_EQ(logs.messages(), (std::vector<std::string>{
                                 "miner record status=degraded stake=1,200 KVL is at/above target "
                                 "1,000 KVL; no stake top-up needed"}));
}

TEST_F(RegistrationTest, RecordForms) {
  const std::string path = "/miners/" + miner_->addressHex();
  {
    // The older member when stake_wei is blank: two thousand wei, far below the target.
    net_.failRoute(Face::Gateway, "GET", path,
                   HttpAnswer::json(200, R"({"status":"degraded","stake_wei":" ","stake":"2000"})"),
                   1);
    // The chain holds the same 2000 wei as the scripted reply, so the top-up meets a matching
    // record when it arrives.
    chainHolds("degraded", math::Int(2000));
    ASSERT_TRUE(ensureRegistered(Context(), *miner_).has_value());
    const auto msgs = sent();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].stake(), (kvl(1000) - math::Int(2000)).toString());
  }
  {
    net_.failRoute(Face::Gateway, "GET", path,
                   HttpAnswer::json(200, R"({"status":"active","stake_wei":"12.5"})"), 1);
    LogCapture logs;
    ASSERT_TRUE(ensureRegistered(Context(), *miner_).has_value());
    EXPECT_EQ(logs.messages(),
              (std::vector<std::string>{"WARNING: miner record stake \"12.5\" is not a decimal wei "
                                        "string; skipping stake top-up but continuing to prove"}));
  }
  // The body is valid JSON, so the failure comes from the status code alone, before any decoding.
  net_.failRoute(Face::Gateway, "GET", path, HttpAnswer::json(500, "{}"), 1);
  auto r = ensureRegistered(Context(), *miner_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "read miner record: HTTP 500");

  // A number where a string is wanted fails in decodeRecord, and the caller puts its own prefix
  // before that text.
  net_.failRoute(Face::Gateway, "GET", path, HttpAnswer::json(200, R"({"status":5})"), 1);
  auto bad = ensureRegistered(Context(), *miner_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("decode miner record: ")) << bad.error().text();
  // Still the one message from the first block: neither the unreadable stake nor the two failed
  // reads sent another.
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(RegistrationTest, ChainRefusalComesBackUnchanged) {
  // With 10 on record the code tries a top-up of 990 and the fake chain turns it down. The
  // rejection must still be found by type in the returned error.
  chainHolds("exiting", kvl(10));
  auto r = ensureRegistered(Context(), *miner_);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().find<BroadcastRejection>(), nullptr);
  EXPECT_NE(r.error().text().find("miner is redeeming its stake until unix"), std::string::npos)
      << r.error().text();
}

TEST(StakeTopUpDeltaTest, OnlyPositiveDifferences) {
  EXPECT_EQ(stakeTopUpDelta(kvl(1000), kvl(400)), kvl(600));
  EXPECT_EQ(stakeTopUpDelta(kvl(1000), kvl(1000)), math::Int(0));
  // A stake above the target gives zero and not minus 1000, so a surplus never becomes an amount
  // to send.
  EXPECT_EQ(stakeTopUpDelta(kvl(1000), kvl(2000)), math::Int(0));
}

}  // namespace
}  // namespace korvel::miner
