/*
 * Holds the parameter defaults, the bounds they must keep and the fallbacks for unset probe
 * fields. DefaultParams and WithProbeDefaults draw on the same constants, so a changed default
 * reaches both. Amounts travel as decimal text and are read through amountOf, by Validate as well
 * as by OperatorBond.
 */
#include "x/retrieval/types/params.h"

namespace korvel::retrieval {

namespace {

constexpr uint64_t kDefaultUnbondingSeconds = 604800;
constexpr uint32_t kDefaultMaxNodes = 256;
constexpr uint64_t kDefaultProbeWindowSeconds = 3600;
constexpr uint64_t kDefaultProbeDeadlineSeconds = 120;
constexpr uint32_t kDefaultProbesPerWindow = 64;
constexpr uint32_t kDefaultProbesPerNodeWindow = 2;
constexpr uint32_t kDefaultProbeSampleCount = 1;
constexpr uint32_t kDefaultMaxNodesPerOperator = 20;

}  // namespace

// Empty and malformed text give the same empty result, so a caller that must tell them apart tests
// for empty first, as Validate does for the bond.
std::optional<math::Int> amountOf(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto v = math::Int::fromString(text);
  if (!v) return std::nullopt;
  return *v;
}

v1::Params DefaultParams() {
  v1::Params p;
  // Kept as text because 10^24 is beyond 64 bits, which end near 1.8 * 10^19.
  p.set_min_stake("1000000000000000000000000");
  p.set_unbonding_period_seconds(kDefaultUnbondingSeconds);
  p.set_max_nodes(kDefaultMaxNodes);
  p.set_probe_window_seconds(kDefaultProbeWindowSeconds);
  p.set_probe_deadline_seconds(kDefaultProbeDeadlineSeconds);
  p.set_probes_per_window(kDefaultProbesPerWindow);
  p.set_probes_per_node_window(kDefaultProbesPerNodeWindow);
  p.set_probe_sample_count(kDefaultProbeSampleCount);
  p.set_operator_bond_wei("0");
  p.set_max_nodes_per_operator(kDefaultMaxNodesPerOperator);
  return p;
}

Result<void> Validate(const v1::Params& p) {
  auto minStake = amountOf(p.min_stake());
  // The presence test comes first, since an empty optional must not be dereferenced.
  if (!minStake || !minStake->isPositive()) return fail("retrieval: min_stake must be positive");
  if (p.unbonding_period_seconds() == 0) {
    return fail("retrieval: unbonding_period_seconds must be positive");
  }
  if (p.max_nodes() == 0) return fail("retrieval: max_nodes must be positive");
  if (p.probe_window_seconds() == 0)
    return fail("retrieval: probe_window_seconds must be positive");
  // The upper bound is exclusive: with a window of 3600, a deadline of 3599 passes and 3600 does
  // not. A window of 1 therefore leaves no valid deadline.
  if (p.probe_deadline_seconds() == 0 || p.probe_deadline_seconds() >= p.probe_window_seconds()) {
    return fail("retrieval: probe_deadline_seconds must be in (0, probe_window_seconds)");
  }
  if (p.probes_per_window() == 0) return fail("retrieval: probes_per_window must be positive");
  // Here the upper bound is inclusive, and the line above has made sure it is at least 1.
  if (p.probes_per_node_window() == 0 || p.probes_per_node_window() > p.probes_per_window()) {
    return fail("retrieval: probes_per_node_window must be in [1, probes_per_window]");
  }
  if (p.max_nodes_per_operator() == 0 || p.max_nodes_per_operator() > kMaxNodesPerOperatorBound) {
    return failf("retrieval: max_nodes_per_operator must be in [1, {}]", kMaxNodesPerOperatorBound);
  }
  // Unset counts as zero; a text that is no integer is refused like a negative one.
  if (!p.operator_bond_wei().empty()) {
    // The empty case is already out, so a missing value here means text that is no integer.
    auto bond = amountOf(p.operator_bond_wei());
    if (!bond || bond->isNegative()) {
      return fail("retrieval: operator_bond_wei must not be negative");
    }
  }
  if (p.probe_sample_count() == 0 || p.probe_sample_count() > kMaxProbeSamples) {
    return failf("retrieval: probe_sample_count must be in [1, {}]", kMaxProbeSamples);
  }
  return {};
}

v1::Params WithProbeDefaults(const v1::Params& params) {
  // Works on a copy, so the caller's parameters stay untouched. Zero stands for unset, and each
  // field is judged by its own value alone: a window of 60 stays 60 while a zero deadline becomes
  // 120.
  v1::Params p = params;
  if (p.probe_window_seconds() == 0) p.set_probe_window_seconds(kDefaultProbeWindowSeconds);
  if (p.probe_deadline_seconds() == 0) p.set_probe_deadline_seconds(kDefaultProbeDeadlineSeconds);
  if (p.probes_per_window() == 0) p.set_probes_per_window(kDefaultProbesPerWindow);
  if (p.probes_per_node_window() == 0) p.set_probes_per_node_window(kDefaultProbesPerNodeWindow);
  if (p.probe_sample_count() == 0) p.set_probe_sample_count(kDefaultProbeSampleCount);
  if (p.max_nodes_per_operator() == 0) p.set_max_nodes_per_operator(kDefaultMaxNodesPerOperator);
  return p;
}

math::Int OperatorBond(const v1::Params& params) {
  // Text that is no integer also ends as zero here; Validate is what refuses it.
  return amountOf(params.operator_bond_wei()).value_or(math::Int());
}

}  // namespace korvel::retrieval
