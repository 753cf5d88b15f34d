/*
 * Starts from the default genesis, changes it step by step and compares the first error
 * ValidateGenesis reports. Several steps leave more than one fault in the state, which also fixes
 * the order of the checks. The helpers build records that pass on their own, so each failure comes
 * from the change just made.
 */
#include "x/retrieval/types/genesis.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chain/address.h"

namespace korvel::retrieval {
namespace {

// Accounts with different fill bytes are different, and each is a well-formed 20-byte address.
std::string account(uint8_t fill) { return chain::accAddressToBech32(Bytes(20, fill)); }

v1::RetrievalNode node(const std::string& id) {
  v1::RetrievalNode n;
  n.set_node_id(id);
  n.set_operator_(account(1));
  n.set_endpoint("https://node.example");
  // Equal to the default min_stake, so the node just meets the bound.
  n.set_stake("1000000000000000000000000");
  n.set_status("active");
  n.set_registered_at_unix(1);
  n.set_total_slashed("0");
  return n;
}

// A small probe that passes validation, with its deadline one second after its issue.
v1::Probe probe(const std::string& id) {
  v1::Probe p;
  p.set_probe_id(id);
  p.set_node_id("n1");
  p.set_intent_id("i1");
  p.set_shard_hash("aa");
  p.set_shard_size(1);
  p.set_sector_commitment("aa");
  p.set_leaf_size(1);
  p.set_issued_unix(1);
  p.set_deadline_unix(2);
  return p;
}

std::string check(const v1::GenesisState& g) {
  auto r = ValidateGenesis(g);
  return r ? std::string("ok") : r.error().text();
}

TEST(RetrievalGenesis, DefaultIsValid) { EXPECT_EQ(check(DefaultGenesis()), "ok"); }

TEST(RetrievalGenesis, NodesAndProbes) {
  v1::GenesisState g = DefaultGenesis();
  g.mutable_params()->set_max_nodes(0);
  EXPECT_EQ(check(g), "retrieval: max_nodes must be positive");

  g = DefaultGenesis();
  g.mutable_params()->set_max_nodes(1);
  *g.add_nodes() = node("n1");
  EXPECT_EQ(check(g), "ok");
  *g.add_nodes() = node("n1");
  // The two nodes also share an id, but the count is tested before any node is looked at. Raising
  // the limit to 5 below brings out the duplicate.
  EXPECT_EQ(check(g), "genesis holds 2 nodes, above max_nodes 1");
  g.mutable_params()->set_max_nodes(5);
  EXPECT_EQ(check(g), "duplicate node id \"n1\"");
  g.mutable_nodes(1)->set_stake("1");
  g.mutable_nodes(1)->set_node_id("n2");
  EXPECT_EQ(check(g),
            "node \"n2\": active node stake 1 is below min_stake 1000000000000000000000000");
  // The minimum stake binds an active node; the same stake of 1 is accepted once the node is
  // suspended.
  g.mutable_nodes(1)->set_status("suspended");
  EXPECT_EQ(check(g), "ok");

  *g.add_probes() = probe("p1");
  EXPECT_EQ(check(g), "probes are present without a window cursor");
  // Any window other than 0 serves as the cursor that probes require.
  g.mutable_reward_state()->set_last_window(4);
  EXPECT_EQ(check(g), "ok");
  *g.add_probes() = probe("p1");
  EXPECT_EQ(check(g), "duplicate probe id \"p1\"");
  // Each probe is validated before its id goes into the set, so the empty id gets its own message.
  g.mutable_probes(1)->set_probe_id("");
  EXPECT_EQ(check(g), "probe id is required");
}

TEST(RetrievalGenesis, AnswererGrants) {
  auto withGrant = [](const std::string& op, const std::string& answerer) {
    v1::GenesisState g = DefaultGenesis();
    auto* grant = g.add_probe_answerer_grants();
    grant->set_operator_(op);
    grant->set_answerer(answerer);
    return g;
  };
  const std::string op = account(1);
  EXPECT_EQ(check(withGrant(op, account(2))), "ok");
  // Only the start is compared, because the rest is the address decoder's own text.
  EXPECT_TRUE(check(withGrant("bogus", account(2)))
                  .starts_with("probe answerer grant: invalid operator \"bogus\": "));
  EXPECT_TRUE(check(withGrant(op, "bogus"))
                  .starts_with("probe answerer grant: invalid answerer \"bogus\": "));
  EXPECT_EQ(check(withGrant(op, op)),
            fmt::format("probe answerer grant: operator {} cannot authorize itself", op));

  v1::GenesisState g = withGrant(op, account(2));
  *g.add_probe_answerer_grants() = g.probe_answerer_grants(0);
  EXPECT_EQ(check(g), fmt::format("duplicate probe answerer grant {} -> {}", op, account(2)));

  g = DefaultGenesis();
  // Fills 100 to 131 give 32 different answerers, none of them the operator, whose fill is 1.
  for (uint8_t i = 0; i < 32; ++i) {
    auto* grant = g.add_probe_answerer_grants();
    grant->set_operator_(op);
    grant->set_answerer(account(static_cast<uint8_t>(100 + i)));
  }
  EXPECT_EQ(check(g), "ok");
  auto* extra = g.add_probe_answerer_grants();
  extra->set_operator_(op);
  // A fresh account, so the 33rd grant fails on the limit and not as a duplicate.
  extra->set_answerer(account(200));
  EXPECT_EQ(check(g), fmt::format("operator {} has more than 32 probe answerer grants", op));
}

}  // namespace
}  // namespace korvel::retrieval
