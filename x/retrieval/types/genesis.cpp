/*
 * Builds the module's starting state and checks a given one, stopping at the first problem.
 * Parameters are checked first because the node checks rely on max_nodes and min_stake; nodes,
 * probes and grants follow, each with a set that catches duplicates.
 */
#include "x/retrieval/types/genesis.h"

#include <map>
#include <set>
#include <string>
#include <utility>

#include "chain/address.h"
#include "util/quote.h"
#include "x/retrieval/types/params.h"
#include "x/retrieval/types/records.h"

namespace korvel::retrieval {

v1::GenesisState DefaultGenesis() {
  v1::GenesisState g;
  *g.mutable_params() = DefaultParams();
  // Calling the mutable accessor is enough to mark the message as present, with its fields left at
  // zero.
  g.mutable_reward_state();
  return g;
}

Result<void> ValidateGenesis(const v1::GenesisState& g) {
  if (auto r = Validate(g.params()); !r) return r;
  if (static_cast<uint64_t>(g.nodes_size()) > g.params().max_nodes()) {
    return failf("genesis holds {} nodes, above max_nodes {}", g.nodes_size(),
                 g.params().max_nodes());
  }
  std::set<std::string, std::less<>> nodeIds;
  for (const auto& node : g.nodes()) {
    if (auto r = ValidateNode(node, g.params().min_stake()); !r) {
      return fail(wrapf(r.error(), "node {}", quote(node.node_id())));
    }
    // insert reports false in second when the id was already there.
    if (!nodeIds.insert(node.node_id()).second) {
      return failf("duplicate node id {}", quote(node.node_id()));
    }
  }
  std::set<std::string, std::less<>> probeIds;
  for (const auto& probe : g.probes()) {
    if (auto r = ValidateProbe(probe); !r) return r;
    if (!probeIds.insert(probe.probe_id()).second) {
      return failf("duplicate probe id {}", quote(probe.probe_id()));
    }
  }
  // An unset reward_state reads as a default message, so it counts as window 0 too.
  if (g.probes_size() > 0 && g.reward_state().last_window() == 0) {
    return fail("probes are present without a window cursor");
  }
  // Pairs are ordered: a grant from A to B and one from B to A are different entries.
  std::set<std::pair<std::string, std::string>> grants;
  std::map<std::string, uint32_t, std::less<>> perOperator;
  for (const auto& grant : g.probe_answerer_grants()) {
    if (auto a = chain::accAddressFromBech32(grant.operator_()); !a) {
      return fail(
          wrapf(a.error(), "probe answerer grant: invalid operator {}", quote(grant.operator_())));
    }
    if (auto a = chain::accAddressFromBech32(grant.answerer()); !a) {
      return fail(
          wrapf(a.error(), "probe answerer grant: invalid answerer {}", quote(grant.answerer())));
    }
    if (grant.operator_() == grant.answerer()) {
      return failf("probe answerer grant: operator {} cannot authorize itself", grant.operator_());
    }
    if (!grants.insert({grant.operator_(), grant.answerer()}).second) {
      return failf("duplicate probe answerer grant {} -> {}", grant.operator_(), grant.answerer());
    }
    // A new operator starts at 0 and is counted before the comparison, so the 32nd grant passes
    // and the 33rd is refused.
    if (++perOperator[grant.operator_()] > kMaxAnswererGrantsPerOperator) {
      return failf("operator {} has more than {} probe answerer grants", grant.operator_(),
                   kMaxAnswererGrantsPerOperator);
    }
  }
  return {};
}

}  // namespace korvel::retrieval
