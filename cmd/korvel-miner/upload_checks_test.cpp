/*
 * Checks which uploads authorizeUpload lets through, covering the signed authorization with its
 * agent keys and nonces, and the assignment of the shard to this miner. The fixture tests first
 * set what the chain or the gateway will answer, then build a request with doc and compare the
 * error text. Tests that need an auth mode other than enforce set it themselves. Spent nonces
 * persist between calls on one miner, so the order of calls and the choice of nonce matter. The
 * last two tests cover address comparison and plan parsing without the fixture.
 */
#include "cmd/korvel-miner/upload_checks.h"

#include <gtest/gtest.h>

#include "cmd/korvel-miner/upload_test_fixture.h"
#include "util/log.h"

namespace korvel::miner {
namespace {

using testing::Face;
using testing::HttpAnswer;
using uploadtest::Fixture;
using uploadtest::kIntent;
using uploadtest::kOwnerKey;
using uploadtest::shardBytes;

// Serves both to make the envelope and, through bech, to register the agent, so the two refer to
// the same key.
constexpr char kAgentKey[] = "5555555555555555555555555555555555555555555555555555555555555555";

class UploadChecksTest : public Fixture {
 protected:
  // Goes through JSON text and decodeUploadRequest instead of filling the struct, so these tests
  // use requests as the decoder delivers them.
  UploadRequest doc(const Bytes& data, std::optional<uploadauth::Envelope> env) {
    auto d = decodeUploadRequest(document(data, std::move(env)).dump());
    EXPECT_TRUE(d.has_value());
    return *d;
  }
  UploadChecks& checks() { return server->core().checks; }
  // The master is always the owner's address, so the cases differ only in status, expiry and
  // permissions.
  void agent(const std::string& status, int64_t expires, std::vector<std::string> perms) {
    ::korvel::agentkey::v1::AgentKey k;
    k.set_master(bech(kOwnerKey));
    k.set_status(status);
    k.set_expires_at_unix(expires);
    for (auto& p : perms) k.add_permissions(p);
    net.setAgentKey(bech(kAgentKey), k);
  }
  // Reads the miner's own clock, so that expiry times set here are on the same time scale as the
  // miner's.
  int64_t nowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(miner->clock().now().time_since_epoch())
        .count();
  }
  // Its 4096 bytes match the length that the tests pass to authorizeUpload.
  Bytes data_ = shardBytes(4096);
};

TEST_F(UploadChecksTest, AgentKeyRules) {
  net.setIntent(chainIntent(data_));
  struct Case {
    std::string status;
    int64_t expires;
    std::vector<std::string> perms;
    std::string want;  // empty: passes
  };
  // An expiry of 0 means that the key does not expire. A bare write_data covers any intent, a
  // suffix limits it to the one named, and manage_data does not include it.
  const std::vector<Case> cases = {
      {"active", 0, {"write_data"}, ""},
      {"active", 0, {"write_data:" + kIntent}, ""},
      {"revoked", 0, {"write_data"}, "upload auth: agent key status is \"revoked\""},
      {"active", -1, {"write_data"}, "upload auth: agent key has expired"},
      {"active",
       0,
       {"write_data:intent_other"},
       "upload auth: agent key lacks write_data for intent " + kIntent},
      {"active",
       0,
       {"manage_data"},
       "upload auth: agent key lacks write_data for intent " + kIntent},
  };
  uint64_t nonce = 100;
  for (const auto& c : cases) {
    // The -1 in the table is only a marker, replaced by the current second. The key is thus tested
    // at the edge: it counts as expired as soon as the clock reaches its expiry.
    agent(c.status, c.expires < 0 ? nowUnix() : c.expires, c.perms);
    // Each case takes a fresh nonce, from 101 on, so that a case that passes cannot make a later
    // one fail as a reuse.
    auto r =
        checks().authorizeUpload(Context(), 4096, doc(data_, envelope(data_, ++nonce, kAgentKey)));
    if (c.want.empty()) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // result that holds a value.
      EXPECT_TRUE(r.has_value()) << c.status << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r.has_value()) << c.status;
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
}

TEST_F(UploadChecksTest, ShadowAndOffModes) {
  net.setIntent(chainIntent(data_));
  miner->setUploadAuthMode("shadow");
  LogCapture log;
  // Shadow mode lets a request without authorization pass. The same request is sent twice to show
  // that the warning is logged once and not per upload.
  EXPECT_TRUE(checks().authorizeUpload(Context(), 4096, doc(data_, std::nullopt)));
  EXPECT_TRUE(checks().authorizeUpload(Context(), 4096, doc(data_, std::nullopt)));
  size_t warnings = 0;
  for (const auto& m : log.messages())
    warnings += m.starts_with("upload auth (shadow): upload authorization is missing");
  EXPECT_EQ(warnings, 1u);
  // A signature that cannot be verified is also let through in shadow mode, but logged with its
  // intent and shard.
  auto bad = doc(data_, envelope(data_, 1));
  bad.auth->Signature = "0x00";
  EXPECT_TRUE(checks().authorizeUpload(Context(), 4096, bad));
  EXPECT_TRUE(log.contains("upload auth (shadow) intent=" + kIntent + " shard=0: "));

  miner->setUploadAuthMode("off");
  const auto env = envelope(data_, 2);
  EXPECT_TRUE(checks().authorizeUpload(Context(), 4096, doc(data_, env)));
  // No nonce was spent: the same envelope passes under enforce.
  miner->setUploadAuthMode("enforce");
  EXPECT_TRUE(checks().authorizeUpload(Context(), 4096, doc(data_, env)));
  // The call before this one spent nonce 2, so the identical envelope is now refused. Nonces are
  // tracked per signer, which is why the message names the owner.
  auto again = checks().authorizeUpload(Context(), 4096, doc(data_, env));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "upload auth: upload authorization nonce 2 was already used by " + hexAddr(kOwnerKey));
}

TEST_F(UploadChecksTest, BusyLookupSlotsRefuseAfterASecond) {
  net.setIntent(chainIntent(data_));
  // Takes every lookup slot, so the check cannot get one and has to give up with an error that
  // asks for a retry.
  for (size_t i = 0; i < Miner::kAuthLookupSlots; ++i) miner->authLookups().acquire();
  auto r = checks().authorizeUpload(Context(), 4096, doc(data_, envelope(data_, 5)));
  // Given back before the assertions, because a failing ASSERT would leave the test with the slots
  // still taken.
  for (size_t i = 0; i < Miner::kAuthLookupSlots; ++i) miner->authLookups().release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "upload auth: upload auth lookup is busy; retry shortly");
}

TEST_F(UploadChecksTest, ChainReadFailureRefusesAndNamesChainRpc) {
  // With auth off, a refusal can only come from the assignment check. No intent is set in this
  // test, so the chain read has nothing to find.
  miner->setUploadAuthMode("off");
  auto r = checks().authorizeUpload(Context(), 4096, doc(data_, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("verify upload assignment on chain: "));
  EXPECT_TRUE(
      r.error().text().ends_with("(refusing the upload: -chain-rpc is configured, so the gateway "
                                 "is not trusted for assignments)"))
      << r.error().text();
  // No request for the intent reached the gateway, so a failed chain read does not fall back to
  // it.
  EXPECT_EQ(net.countRequests(Face::Gateway, "GET", "/intents/"), 0u);
}

TEST_F(UploadChecksTest, GatewayRecordDecidesWithoutAChain) {
  startMiner("off", false);
  const std::string hash = storage::ShardHash(data_);
  // The shard hash is listed under segments in either form. Leaving out the assignments therefore
  // shows that a listed shard is not enough; it must be assigned to this miner.
  auto plan = [&](bool withAssignment, std::string minerAddr) {
    nlohmann::json j = {{"intent_id", kIntent},
                        {"segments", {{{"segment_id", 0}, {"shard_hashes", {hash}}}}}};
    if (withAssignment) {
      j["assignments"] = {{{"miner_address", minerAddr},
                           {"segment_id", 0},
                           {"shard_index", 0},
                           {"shard_hash", hash},
                           {"shard_size", 4096}}};
    }
    return j.dump();
  };
  struct Case {
    std::string body;
    int status;
    std::string want;
  };
  std::string upper = miner->addressHex();
  // Starts at 2 to keep the "0x" prefix as it is; only the digits change case, and the address
  // must still match.
  for (size_t i = 2; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  // The fourth case pairs a valid plan with status 503, so the status has to be judged before the
  // body. In the last case the empty text does not mean a pass; the loop handles that body
  // separately.
  const std::vector<Case> cases = {
      {plan(true, upper), 200, ""},
      {plan(false, ""), 200, "upload shard is not assigned to this storage node"},
      {plan(true, "0x" + std::string(40, '1')), 200,
       "upload shard is not assigned to this storage node"},
      {plan(true, upper), 503, "verify upload assignment: HTTP 503"},
      {"not json", 200, ""},
  };
  for (const auto& c : cases) {
    // Removes the answer of the previous case before the next one is installed.
    net.clearRouteFaults();
    net.failRoute(Face::Gateway, "GET", "/intents/", HttpAnswer::json(c.status, c.body));
    auto r = checks().authorizeUpload(Context(), 4096, doc(data_, std::nullopt));
    if (c.body == "not json") {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text().starts_with("parse intent plan: "));
    } else if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
    }
  }
  // A declared size below the chunk.
  auto small = doc(data_, std::nullopt);
  small.shardSize = 100;
  // Calls the assignment check directly with a chunk of 200 bytes against a declared size of 100.
  auto r = checks().authorizeAssignment(Context(), 200, std::nullopt, small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "upload chunk is larger than the declared shard size");
}

TEST(SameMinerAddress, Forms) {
  const std::string hex = "0x" + std::string(40, 'a');
  const std::string bech = *config::LegacyAddressToBech32(hex);
  // Either form of the address matches, with spaces around it ignored; the next check does the
  // same for hex digits in upper case.
  EXPECT_TRUE(sameMinerAddress("  " + bech + " ", bech, hex));
  EXPECT_TRUE(sameMinerAddress("0x" + std::string(40, 'A'), bech, hex));
  // An empty address matches no miner, so a plan without one cannot count as an assignment.
  EXPECT_FALSE(sameMinerAddress("", bech, hex));
  EXPECT_FALSE(sameMinerAddress("0x" + std::string(40, 'b'), bech, hex));
}

TEST(ParseIntentPlan, NumbersThatDoNotFitAreRefusedNotCut) {
  const auto plan = [](std::string_view segmentId) {
    return parseIntentPlan(R"({"intent_id":"i","assignments":[{"segment_id":)" +
                           std::string(segmentId) + R"(,"shard_index":0}]})");
  };
  // This is 2^32, which a 32-bit field would cut to 0.
  auto ok = plan("4294967296");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->assignments.at(0).segmentId, 4294967296);
  // A fraction, a number above the int64 maximum, and a number written as a string.
  for (const char* bad : {"1.5", "18446744073709551615", "\"0\""}) {
    EXPECT_FALSE(plan(bad)) << bad;
  }
  EXPECT_EQ(plan("1.5").error().text(), "cannot read 1.5 into segment_id of type int64");
}

}  // namespace
}  // namespace korvel::miner
