#pragma once
// The retrieval module's parameters: defaults, validation and the probe-field fallbacks.

#include <cstdint>
#include <optional>
#include <string_view>

#include "korvel/retrieval/v1/retrieval.pb.h"
#include "math/int.h"
#include "util/error.h"

namespace korvel::retrieval {

inline constexpr uint32_t kMaxProbeSamples = 8;
inline constexpr uint32_t kMaxNodesPerOperatorBound = 1000;

// An amount field's value: nothing when unset (empty text) or not a decimal integer.
std::optional<math::Int> amountOf(std::string_view text);

// min_stake 1,000,000 KVL, unbonding 7 days, 256 nodes, windows of 3600 s with probes due in
// 120 s, 64 probes per window and 2 per node, 1 sample, no operator bond, 20 nodes per
// operator.
v1::Params DefaultParams();

// The first bound a field breaks, as "retrieval: <field> must ...".
Result<void> Validate(const v1::Params& params);

// A copy whose zero probe fields (window, deadline, probes per window and per node, sample
// count, nodes per operator) take their defaults; the stake, unbonding, node and bond fields
// stay as they are.
v1::Params WithProbeDefaults(const v1::Params& params);

// operator_bond_wei, or zero when unset.
math::Int OperatorBond(const v1::Params& params);

}  // namespace korvel::retrieval
