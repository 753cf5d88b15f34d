/*
 * Drives the record validators with tables of single changes to a valid record and compares the
 * complete message each change produces. The builders supply a fresh valid node or probe, a case
 * alters it, and one helper turns the validator's result into text. Since validators stop at the
 * first broken rule, the exact text shows which check fired. The sample default is checked at the
 * end of the probe test.
 */
#include "x/retrieval/types/records.h"

#include <algorithm>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "chain/address.h"

namespace korvel::retrieval {
namespace {

// Equal to the stake in activeNode, so the unchanged node sits exactly on the limit and 999 falls
// just below it.
const std::string kMinStake = "1000";

// Encoded by the chain's own function from 20 equal bytes, which gives the canonical spelling that
// ValidateNode demands.
std::string operatorAddress() { return chain::accAddressToBech32(Bytes(20, 0x21)); }

// Satisfies every rule for an active node. The unbonding end stays unset, as that status requires,
// and cases that switch the status have to supply it themselves where it is needed.
v1::RetrievalNode activeNode() {
  v1::RetrievalNode n;
  n.set_node_id("node-1.a_b");
  n.set_operator_(operatorAddress());
  n.set_endpoint("https://node.example/retrieve");
  n.set_stake("1000");
  n.set_status("active");
  n.set_registered_at_unix(1700000000);
  n.set_total_slashed("0");
  return n;
}

// An unanswered probe whose window runs from 100 to 220. The sample count stays 0, which the last
// lines of the probe test rely on.
v1::Probe openProbe() {
  v1::Probe p;
  p.set_probe_id("probe-1");
  p.set_window(3);
  p.set_node_id("node-1");
  p.set_intent_id("intent-1");
  p.set_shard_hash("aa");
  p.set_shard_size(10000);
  p.set_sector_commitment("aa");
  p.set_leaf_index(2);
  p.set_leaf_size(4096);
  p.set_issued_unix(100);
  p.set_deadline_unix(220);
  return p;
}

// Gives "ok" or the error text, so passing and failing cases share one comparison. The validator
// is a template parameter because ValidateNode needs a lambda to bind its minimum stake, while
// ValidateProbe can be passed as it is.
template <class T, class V>
std::string outcome(const T& record, V validate) {
  auto r = validate(record);
  return r ? std::string("ok") : r.error().text();
}

TEST(ValidateNodeID, PatternAndLength) {
  EXPECT_TRUE(ValidateNodeID(std::string(64, 'a')));
  for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("node 1"),
                                 std::string("node/1"), std::string("nöde")}) {
    auto r = ValidateNodeID(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().text(), "node id must be 1-64 characters of [A-Za-z0-9._-]");
  }
}

TEST(ValidateNode, ChecksInOrder) {
  // Bech32 also permits an all-upper-case spelling, so this text names the same address but is not
  // the canonical form. The cast to unsigned char keeps toupper defined for every byte.
  std::string upper = operatorAddress();
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  struct Case {
    std::function<void(v1::RetrievalNode&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](v1::RetrievalNode&) {}, "ok"},
      {[](v1::RetrievalNode& n) { n.set_node_id(""); },
       "node id must be 1-64 characters of [A-Za-z0-9._-]"},
      {[&](v1::RetrievalNode& n) { n.set_operator_(upper); },
       "operator must be a canonical bech32 account address"},
      {[](v1::RetrievalNode& n) { n.set_operator_("kvl1notanaddress"); },
       "operator must be a canonical bech32 account address"},
      {[](v1::RetrievalNode& n) { n.set_endpoint("ftp://x"); },
       "endpoint must be an absolute http(s) URL without credentials, query, or fragment"},
      {[](v1::RetrievalNode& n) { n.set_stake(""); }, "stake must not be negative"},
      {[](v1::RetrievalNode& n) { n.set_stake("-1"); }, "stake must not be negative"},
      {[](v1::RetrievalNode& n) { n.set_status("gone"); }, "unknown status \"gone\""},
      {[](v1::RetrievalNode& n) { n.set_registered_at_unix(0); },
       "registered_at_unix must be positive"},
      {[](v1::RetrievalNode& n) { n.set_total_slashed(""); }, "total_slashed must not be negative"},
      {[](v1::RetrievalNode& n) { n.set_stake("999"); },
       "active node stake 999 is below min_stake 1000"},
      {[](v1::RetrievalNode& n) { n.set_unbonding_end_unix(5); },
       "active node must not carry an unbonding end"},
      {[](v1::RetrievalNode& n) {
         // A stake of 1 is far below the minimum of 1000 and still passes, because that limit
         // binds active nodes only.
         n.set_status("suspended");
         n.set_stake("1");
       },
       "ok"},
      {[](v1::RetrievalNode& n) {
         n.set_status("suspended");
         n.set_unbonding_end_unix(5);
       },
       "suspended node must not carry an unbonding end"},
      {[](v1::RetrievalNode& n) { n.set_status("unbonding"); },
       "unbonding node needs unbonding_end_unix"},
      {[](v1::RetrievalNode& n) {
         n.set_status("unbonding");
         n.set_unbonding_end_unix(5);
         n.set_operator_bond("-7");  // not looked at
       },
       "ok"},
  };
  for (const auto& c : cases) {
    v1::RetrievalNode n = activeNode();
    c.change(n);
    EXPECT_EQ(outcome(n, [](const auto& x) { return ValidateNode(x, kMinStake); }), c.want);
  }
  // Kept out of the table because the table passes kMinStake in every case; here the node is valid
  // and the minimum itself is at fault.
  EXPECT_EQ(outcome(activeNode(), [](const auto& x) { return ValidateNode(x, ""); }),
            "min_stake must be positive");
}

TEST(ValidateProbe, ChecksInOrder) {
  struct Case {
    std::function<void(v1::Probe&)> change;
    std::string want;
  };
  const Case cases[] = {
      {[](v1::Probe&) {}, "ok"},
      {[](v1::Probe& p) { p.set_probe_id(""); }, "probe id is required"},
      {[](v1::Probe& p) { p.set_intent_id(""); },
       "probe \"probe-1\": node and intent are required"},
      {[](v1::Probe& p) { p.set_shard_size(0); },
       "probe \"probe-1\": shard commitment is incomplete"},
      {[](v1::Probe& p) { p.set_leaf_index(-1); },
       "probe \"probe-1\": leaf coordinates are invalid"},
      {[](v1::Probe& p) { p.set_sample_count(9); }, "probe \"probe-1\": sample count 9 exceeds 8"},
      {[](v1::Probe& p) { p.set_deadline_unix(100); },
       "probe \"probe-1\": deadline must be after issue time"},
      {[](v1::Probe& p) {
         p.set_answered(true);
         p.set_answered_unix(221);
       },
       "probe \"probe-1\": answer time is outside its window"},
      {[](v1::Probe& p) {
         p.set_answered(true);
         // Exactly the deadline, so the time check passes and the latency check is reached with
         // one more than its limit of 10000.
         p.set_answered_unix(220);
         p.set_latency_bps(10001);
       },
       "probe \"probe-1\": latency weight exceeds 10000"},
      {[](v1::Probe& p) {
         p.set_answered_unix(999);  // unanswered: answer fields not looked at
         p.set_latency_bps(20000);
       },
       "ok"},
  };
  for (const auto& c : cases) {
    v1::Probe p = openProbe();
    c.change(p);
    EXPECT_EQ(outcome(p, ValidateProbe), c.want);
  }
  v1::Probe p = openProbe();
  EXPECT_EQ(SamplesOrDefault(p), 1u);
  p.set_sample_count(4);
  EXPECT_EQ(SamplesOrDefault(p), 4u);
}

}  // namespace
}  // namespace korvel::retrieval
