/*
 * Drives the upload checks against a fake network that holds chain intents and agent keys and
 * gives canned gateway answers. The table tests start from an intent or record that passes, change
 * one thing per case and compare the exact refusal text, so rewording a message in the checks
 * means changing it here too. Request counts on the chain and gateway faces show which source was
 * consulted. Envelopes within a test carry different nonces, because a spent one is refused; one
 * test reuses a nonce to show just that.
 */
#include "cmd/korvel-miner/intake/upload_checks.h"

#include <gtest/gtest.h>

#include <functional>

#include "cmd/korvel-miner/intake/upload_test_fixture.h"
#include "util/log.h"

namespace korvel::miner {
namespace {

using testing::Face;
using testing::HttpAnswer;
using uploadtest::Fixture;
using uploadtest::kIntent;
using uploadtest::kOwnerKey;
using uploadtest::shardBytes;

// A second signing key beside the owner's. Its address plays the agent in one test and another
// miner or another user in others.
constexpr char kAgentKey[] = "5555555555555555555555555555555555555555555555555555555555555555";

// Hex digits in upper case, a leading "0x" kept.
std::string upperDigits(std::string s) {
  for (size_t i = s.starts_with("0x") ? 2 : 0; i < s.size(); ++i) {
    // The inner cast matters: toupper is undefined for a negative char.
    s[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[i])));
  }
  return s;
}

class UploadChecksTest : public Fixture {
 protected:
  // Goes through the JSON document and decodeUploadRequest, so the checks get a request as
  // decoding produces it rather than one filled in by hand.
  UploadRequest doc(const Bytes& data, std::optional<uploadauth::Envelope> env) {
    auto d = decodeUploadRequest(document(data, std::move(env)).dump());
    EXPECT_TRUE(d.has_value());
    return *d;
  }
  UploadChecks& checks() { return server->core().checks; }
  // Registers the agent's address with the intent's owner as its master, which leaves status,
  // expiry and permissions as the things a case can get wrong.
  void agent(const std::string& status, int64_t expires, std::vector<std::string> perms) {
    ::korvel::agentkey::v1::AgentKey k;
    k.set_master(bech(kOwnerKey));
    k.set_status(status);
    k.set_expires_at_unix(expires);
    for (auto& p : perms) k.add_permissions(p);
    net.setAgentKey(bech(kAgentKey), k);
  }
  // Read from the miner's clock, the one the expiry check uses, so both sides of that comparison
  // share a time source.
  int64_t nowUnix() const {
    return std::chrono::duration_cast<std::chrono::seconds>(miner->clock().now().time_since_epoch())
        .count();
  }
  // 4096 bytes, matching the size the tests pass to the checks.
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
  // Two grants pass, plain write_data and write_data scoped to this intent. A scope naming another
  // intent fails, and manage_data does not imply write_data.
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
  // Raised before each use, so the cases sign with 101, 102 and so on. An accepted case spends its
  // nonce, and a shared one would make the next case fail for the wrong reason.
  uint64_t nonce = 100;
  for (const auto& c : cases) {
    // A negative expiry in the table marks "expires now" and is filled in when the case runs. A
    // key is refused from its expiry second on, so the present second is already enough.
    agent(c.status, c.expires < 0 ? nowUnix() : c.expires, c.perms);
    auto r =
        checks().authorizeUpload(Context(), 4096, doc(data_, envelope(data_, ++nonce, kAgentKey)));
    if (c.want.empty()) {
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
  EXPECT_TRUE(checks().authorizeUpload(Context(), 4096, doc(data_, std::nullopt)));
  EXPECT_TRUE(checks().authorizeUpload(Context(), 4096, doc(data_, std::nullopt)));
  // Two uploads without an envelope both pass, but the miner's flag lets only the first one log.
  size_t warnings = 0;
  for (const auto& m : log.messages())
    warnings += m.starts_with("upload auth (shadow): upload authorization is missing");
  EXPECT_EQ(warnings, 1u);
  auto bad = doc(data_, envelope(data_, 1));
  // Spoiled after decoding, so the request itself stays well formed. Shadow mode logs the failed
  // verification and the upload is then judged on its assignment alone.
  bad.auth->Signature = "0x00";
  EXPECT_TRUE(checks().authorizeUpload(Context(), 4096, bad));
  EXPECT_TRUE(log.contains("upload auth (shadow) intent=" + kIntent + " shard=0: "));

  miner->setUploadAuthMode("off");
  const auto env = envelope(data_, 2);
  EXPECT_TRUE(checks().authorizeUpload(Context(), 4096, doc(data_, env)));
  // No nonce was spent: the same envelope passes under enforce.
  miner->setUploadAuthMode("enforce");
  EXPECT_TRUE(checks().authorizeUpload(Context(), 4096, doc(data_, env)));
  // The accepted upload just before spent nonce 2, so the identical envelope now fails.
  auto again = checks().authorizeUpload(Context(), 4096, doc(data_, env));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(),
            "upload auth: upload authorization nonce 2 was already used by " + hexAddr(kOwnerKey));
}

TEST_F(UploadChecksTest, BusyLookupSlotsRefuseAfterASecond) {
  net.setIntent(chainIntent(data_));
  // Takes every slot, so the lookup inside the check can only time out. That wait is on the real
  // steady clock, so this test truly lasts about a second.
  for (size_t i = 0; i < Miner::kAuthLookupSlots; ++i) miner->authLookups().acquire();
  auto r = checks().authorizeUpload(Context(), 4096, doc(data_, envelope(data_, 5)));
  // Given back before the assertions, because ASSERT_FALSE leaves the test at once when it fails
  // and would skip the release.
  for (size_t i = 0; i < Miner::kAuthLookupSlots; ++i) miner->authLookups().release();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "upload auth: upload auth lookup is busy; retry shortly");
}

// The envelope is checked before anything is read from the chain: an upload without a good
// envelope for a slot of another miner gets the authorization refusal, not the assignment's.
TEST_F(UploadChecksTest, EnvelopeRefusalsComeBeforeAnyChainRead) {
  // The slot belongs to another miner on purpose: were the assignment checked first, every case
  // below would report that instead of its envelope error.
  net.setIntent(chainIntent(data_, bech(kAgentKey)));
  auto malformed = envelope(data_, 3);
  // Wrong in form, so it is refused before a signer is known and before the callback that reads
  // the chain can run.
  malformed.Signature = "0x00";
  struct Case {
    std::optional<uploadauth::Envelope> env;
    std::string want;
  };
  // Lifetimes far from the 900 s bound, so a slow run cannot move a case across it.
  const std::vector<Case> cases = {
      {std::nullopt, "upload auth: upload authorization is missing"},
      {envelope(data_, 1, kOwnerKey, 0), "upload auth: upload authorization has expired"},
      {envelope(data_, 2, kOwnerKey, 3600),
       "upload auth: upload authorization expires too far in the future"},
      {malformed, "upload auth: upload authorization header is malformed"},
  };
  for (const auto& c : cases) {
    auto r = checks().authorizeUpload(Context(), 4096, doc(data_, c.env));
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
  // Checked after all four refusals together: not one of them reached the chain node or the
  // gateway.
  EXPECT_TRUE(net.requests(Face::ChainNode).empty());
  EXPECT_EQ(net.countRequests(Face::Gateway, "GET", "/intents/"), 0u);

  // A good envelope goes on to the chain, whose assignment then refuses.
  auto r = checks().authorizeUpload(Context(), 4096, doc(data_, envelope(data_, 4)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "chain assignment for segment 0 shard 0 belongs to " +
                                  bech(kAgentKey) + ", not this miner");
  // The counterpart of the empty check above: it shows that the chain face does record reads, so
  // its silence there meant something.
  EXPECT_FALSE(net.requests(Face::ChainNode).empty());
}

// Every refusal of the chain's intent, and the two answers that leave the decision to the
// gateway. The fake gateway holds no record here, so its 404 shows that it was asked.
TEST_F(UploadChecksTest, ChainIntentDecidesOrLeavesItToTheGateway) {
  const std::string other = bech(kAgentKey);
  const std::string asked = "verify upload assignment: HTTP 404";
  // The miner's address is compared without regard to case, so this form must be accepted as its
  // own.
  const std::string upperHex = upperDigits(miner->addressHex());
  struct Case {
    std::string name;
    std::function<void(ChainIntent&, UploadRequest&)> change;
    std::string want;  // empty: accepted
  };
  const auto slot = [](ChainIntent& in) { return in.mutable_assignments(0); };
  // An empty want is acceptance and the asked text means that the gateway was consulted; every
  // other text is a refusal by the chain's intent alone.
  const std::vector<Case> cases = {
      {"assigned here", [](ChainIntent&, UploadRequest&) {}, ""},
      {"miner in upper-case 0x form",
       [&](ChainIntent& in, UploadRequest&) { slot(in)->set_miner_address(upperHex); }, ""},
      {"hash in upper case",
       [&](ChainIntent& in, UploadRequest&) {
         slot(in)->set_shard_hash(upperDigits(slot(in)->shard_hash()));
       },
       ""},
      {"no size on chain", [&](ChainIntent& in, UploadRequest&) { slot(in)->set_shard_size(0); },
       ""},
      {"empty intent id", [](ChainIntent& in, UploadRequest&) { in.set_intent_id(""); },
       "verify upload assignment on chain: intent " + kIntent + " not found"},
      {"other intent id", [](ChainIntent& in, UploadRequest&) { in.set_intent_id("intent_b"); },
       "verify upload assignment on chain: intent id mismatch (intent_b != " + kIntent + ")"},
      {"other user", [&](ChainIntent& in, UploadRequest&) { in.set_user(other); },
       "upload user does not match chain intent"},
      {"other file root",
       [](ChainIntent& in, UploadRequest& d) {
         // Both sides are set, since an empty file root on either side skips the comparison.
         in.set_file_root("root-a");
         d.fileRoot = "root-b";
       },
       "upload file root does not match chain intent"},
      {"slot of another miner",
       [&](ChainIntent& in, UploadRequest& d) {
         // Moves the slot to segment 1, shard 2 on both sides, so the lookup still matches and the
         // message shows that the two numbers are not swapped.
         slot(in)->set_miner_address(other);
         slot(in)->set_segment_index(1);
         slot(in)->set_shard_index(2);
         d.segmentId = 1;
         d.shardIndex = 2;
       },
       "chain assignment for segment 1 shard 2 belongs to " + other + ", not this miner"},
      {"other shard hash",
       [&](ChainIntent& in, UploadRequest&) { slot(in)->set_shard_hash(std::string(64, 'c')); },
       "upload shard hash does not match the chain assignment for segment 0 shard 0"},
      {"other shard size", [&](ChainIntent& in, UploadRequest&) { slot(in)->set_shard_size(100); },
       "upload shard size does not match the chain assignment for segment 0 shard 0"},
      {"no slot for this shard",
       [](ChainIntent&, UploadRequest& d) {
         // Only the request moves. The intent still has an assignment, so the answer is a refusal
         // and not a question to the gateway.
         d.segmentId = 2;
         d.shardIndex = 3;
       },
       "chain has no assignment for segment 2 shard 3 of intent " + kIntent},
      {"no assignments", [](ChainIntent& in, UploadRequest&) { in.clear_assignments(); }, asked},
      {"slot without a hash",
       [&](ChainIntent& in, UploadRequest&) { slot(in)->clear_shard_hash(); }, asked},
  };
  for (const auto& c : cases) {
    // Fresh copies for each case, so one change cannot leak into the next.
    ChainIntent in = chainIntent(data_);
    UploadRequest d = doc(data_, std::nullopt);
    c.change(in, d);
    // Requests add up over the loop, so each case is judged by the difference: one read when the
    // chain left the matter open, none otherwise.
    const size_t gatewayReads = net.countRequests(Face::Gateway, "GET", "/intents/");
    // The intent is handed in directly, as the envelope stage would do, so no envelope, nonce or
    // chain read is involved.
    auto r = checks().authorizeAssignment(Context(), 4096, in, d);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
    EXPECT_EQ(net.countRequests(Face::Gateway, "GET", "/intents/") - gatewayReads,
              c.want == asked ? 1u : 0u)
        << c.name;
  }
}

TEST_F(UploadChecksTest, ChainReadFailureRefusesAndNamesChainRpc) {
  // With auth off the envelope stage returns without an intent, so the chain read that fails is
  // the one made for the assignment. No intent was set on the network for it to find.
  miner->setUploadAuthMode("off");
  auto r = checks().authorizeUpload(Context(), 4096, doc(data_, std::nullopt));
  ASSERT_FALSE(r);
  // Only the two ends are compared, as the middle is the text of the failed chain read.
  EXPECT_TRUE(r.error().text().starts_with("verify upload assignment on chain: "));
  EXPECT_TRUE(
      r.error().text().ends_with("(refusing the upload: -chain-rpc is configured, so the gateway "
                                 "is not trusted for assignments)"))
      << r.error().text();
  // The failure must not fall back on the gateway's record.
  EXPECT_EQ(net.countRequests(Face::Gateway, "GET", "/intents/"), 0u);
}

// Every refusal of the gateway's intent record, which decides when no chain endpoint is set.
TEST_F(UploadChecksTest, GatewayRecordDecidesWithoutAChain) {
  // Auth has to be off here: verifying an envelope needs a chain client, and this miner has none.
  startMiner("off", false);
  const std::string hash = storage::ShardHash(data_);
  // The base record spells the miner's address in upper case, so each accepted case also shows
  // that the comparison ignores case.
  const std::string upper = upperDigits(miner->addressHex());
  using Json = nlohmann::json;
  // (segment 0, shard 0) with this shard's hash, assigned to this miner.
  const Json record = {
      {"intent_id", kIntent},
      {"user", bech(kOwnerKey)},
      {"file_root", "root-a"},
      {"segments", {{{"segment_id", 0}, {"segment_root", "seg-a"}, {"shard_hashes", {hash}}}}},
      {"assignments",
       {{{"miner_address", upper},
         {"segment_id", 0},
         {"shard_index", 0},
         {"shard_hash", hash},
         {"shard_size", 4096}}}}};
  struct Case {
    std::string name;
    std::function<void(Json&, UploadRequest&)> change;
    std::string want;  // empty: accepted
  };
  const auto none = [](Json&, UploadRequest&) {};
  const std::string upperHash = upperDigits(hash);
  // Cases change either the record or the request. The checks run in a fixed order, so a case that
  // aims at a later one must still satisfy those before it.
  const std::vector<Case> cases = {
      {"assigned here", none, ""},
      {"hashes in upper case",
       [&](Json& j, UploadRequest&) {
         // The hash stands in two places, and each is compared with the request's on its own.
         j["segments"][0]["shard_hashes"][0] = upperHash;
         j["assignments"][0]["shard_hash"] = upperHash;
       },
       ""},
      {"assigned, no segments", [](Json& j, UploadRequest&) { j.erase("segments"); }, ""},
      {"assigned, segment without hashes",
       [](Json& j, UploadRequest&) { j["segments"][0]["shard_hashes"] = Json::array(); }, ""},
      {"no assignments", [](Json& j, UploadRequest&) { j.erase("assignments"); },
       "upload shard is not assigned to this storage node"},
      {"assigned elsewhere",
       [](Json& j, UploadRequest&) {
         // The slot, hash and size still match; only the address differs, so the search runs off
         // the end of the list.
         j["assignments"][0]["miner_address"] = "0x" + std::string(40, '1');
       },
       "upload shard is not assigned to this storage node"},
      {"no intent id", [](Json&, UploadRequest& d) { d.intentId.clear(); },
       "intent id is required"},
      {"other intent id", [](Json& j, UploadRequest&) { j["intent_id"] = "intent_b"; },
       "upload intent id mismatch"},
      {"other user", [&](Json& j, UploadRequest&) { j["user"] = bech(kAgentKey); },
       "upload user does not match intent"},
      {"other file root", [](Json&, UploadRequest& d) { d.fileRoot = "root-b"; },
       "upload file root does not match intent"},
      {"negative shard index", [](Json&, UploadRequest& d) { d.shardIndex = -1; },
       "invalid upload shard index"},
      {"other segment root", [](Json&, UploadRequest& d) { d.segmentRoot = "seg-b"; },
       "upload segment root does not match intent"},
      {"segment not listed",
       [](Json& j, UploadRequest&) {
         // The assignments go as well, because an upload assigned to this miner is accepted even
         // when its segment is not listed.
         j.erase("assignments");
         j["segments"][0]["segment_id"] = 5;
       },
       "upload segment is not in intent plan"},
      {"shard index past the list",
       [](Json& j, UploadRequest& d) {
         // Without this the assignment search would refuse index 1 first. The list holds one hash,
         // so index 1 is the first one past its end.
         j.erase("assignments");
         d.shardIndex = 1;
       },
       "upload shard index is not in intent plan"},
      {"listed hash differs",
       [](Json& j, UploadRequest&) { j["segments"][0]["shard_hashes"][0] = std::string(64, 'c'); },
       "upload shard hash does not match intent plan"},
      {"assignment hash differs",
       [](Json& j, UploadRequest&) { j["assignments"][0]["shard_hash"] = std::string(64, 'c'); },
       "upload shard hash does not match assignment"},
      {"assignment size differs",
       [](Json& j, UploadRequest&) { j["assignments"][0]["shard_size"] = 100; },
       "upload shard size does not match assignment"},
  };
  for (const auto& c : cases) {
    Json j = record;
    UploadRequest d = doc(data_, std::nullopt);
    c.change(j, d);
    // Clears the previous case's record so that this one is what the gateway serves.
    net.clearRouteFaults();
    net.failRoute(Face::Gateway, "GET", "/intents/", HttpAnswer::json(200, j.dump()));
    auto r = checks().authorizeUpload(Context(), 4096, d);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
  }
  // Answers that are no record.
  HttpAnswer dropped;
  // The connection is closed without an answer, which reaches the check as a transport error
  // ending in EOF and not as an HTTP status.
  dropped.mode = HttpAnswer::Mode::Close;
  // The 503 carries a record that would pass, so the status alone must refuse it. The parse error
  // is taken from parseIntentPlan itself, which keeps the JSON library's wording out of the test.
  const std::vector<std::pair<HttpAnswer, std::string>> answers = {
      {HttpAnswer::json(503, record.dump()), "verify upload assignment: HTTP 503"},
      {HttpAnswer::json(200, "not json"),
       "parse intent plan: " + parseIntentPlan("not json").error().text()},
      {dropped,
       "verify upload assignment: GET \"" + net.gatewayUrl() + "/intents/" + kIntent + "\": EOF"},
  };
  for (const auto& [answer, want] : answers) {
    net.clearRouteFaults();
    net.failRoute(Face::Gateway, "GET", "/intents/", answer);
    auto r = checks().authorizeUpload(Context(), 4096, doc(data_, std::nullopt));
    ASSERT_FALSE(r) << want;
    EXPECT_EQ(r.error().text(), want);
  }

  // A declared size below the chunk.
  auto small = doc(data_, std::nullopt);
  // 100 declared against a chunk of 200. This is refused before any record is read, so the answer
  // left over from the loop plays no part.
  small.shardSize = 100;
  auto r = checks().authorizeAssignment(Context(), 200, std::nullopt, small);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "upload chunk is larger than the declared shard size");
}

// An address matches in its Bech32 form, even with spaces around it, or in hex of either case. An
// empty address matches nothing, so an assignment without a miner is not taken for this one.
TEST(SameMinerAddress, Forms) {
  const std::string hex = "0x" + std::string(40, 'a');
  const std::string bech = *config::LegacyAddressToBech32(hex);
  EXPECT_TRUE(sameMinerAddress("  " + bech + " ", bech, hex));
  EXPECT_TRUE(sameMinerAddress("0x" + std::string(40, 'A'), bech, hex));
  EXPECT_FALSE(sameMinerAddress("", bech, hex));
  EXPECT_FALSE(sameMinerAddress("0x" + std::string(40, 'b'), bech, hex));
}

TEST(ParseIntentPlan, NumbersThatDoNotFitAreRefusedNotCut) {
  // The value is pasted into the JSON as it stands, so a case can be a fraction or a quoted string
  // as well as an integer.
  const auto plan = [](std::string_view segmentId) {
    return parseIntentPlan(R"({"intent_id":"i","assignments":[{"segment_id":)" +
                           std::string(segmentId) + R"(,"shard_index":0}]})");
  };
  // 4294967296 is 2 to the power 32. It fits the 64-bit field and must come back whole, where a
  // cut to 32 bits would give 0.
  auto ok = plan("4294967296");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->assignments.at(0).segmentId, 4294967296);
  // A fraction, the largest unsigned 64-bit number, which is above the signed maximum of
  // 9223372036854775807, and a string that merely looks like a number.
  for (const char* bad : {"1.5", "18446744073709551615", "\"0\""}) {
    EXPECT_FALSE(plan(bad)) << bad;
  }
  // The type name is built from the field's signedness and its 8 bytes times 8 bits, hence int64.
  EXPECT_EQ(plan("1.5").error().text(), "cannot read 1.5 into segment_id of type int64");
}

}  // namespace
}  // namespace korvel::miner
