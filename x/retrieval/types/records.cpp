/*
 * Checks retrieval records field by field and returns the first broken rule as an error, so the
 * order of the checks decides which message a caller sees. Node validation calls the node id,
 * account and endpoint checks before its own amount, status and time rules; probe validation
 * stands alone and puts the quoted probe id into its messages. Nothing here keeps state or changes
 * the record it reads.
 */
#include "x/retrieval/types/records.h"

#include "chain/address.h"
#include "util/quote.h"
#include "x/retrieval/types/endpoint.h"
#include "x/retrieval/types/params.h"

namespace korvel::retrieval {

namespace {

// Compares against ASCII ranges directly, so the locale has no influence and the bytes of a
// multi-byte UTF-8 letter fail.
bool nodeIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

Result<void> ValidateNodeID(std::string_view nodeId) {
  bool ok = !nodeId.empty() && nodeId.size() <= 64;
  for (char c : nodeId) ok = ok && nodeIdChar(c);
  if (!ok) return fail("node id must be 1-64 characters of [A-Za-z0-9._-]");
  return {};
}

bool isCanonicalAccount(std::string_view text) {
  return chain::canonicalAccAddressFromBech32(text).has_value();
}

Result<void> ValidateNode(const v1::RetrievalNode& node, std::string_view minStake) {
  if (auto r = ValidateNodeID(node.node_id()); !r) return r;
  if (!isCanonicalAccount(node.operator_())) {
    return fail("operator must be a canonical bech32 account address");
  }
  if (auto r = ValidateEndpoint(node.endpoint()); !r) return r;
  // Text that amountOf cannot parse, such as an empty string, is refused with the same message as
  // a negative amount.
  auto stake = amountOf(node.stake());
  if (!stake || stake->isNegative()) return fail("stake must not be negative");
  const std::string& status = node.status();
  if (status != kNodeActive && status != kNodeSuspended && status != kNodeUnbonding) {
    return failf("unknown status {}", quote(status));
  }
  if (node.registered_at_unix() <= 0) return fail("registered_at_unix must be positive");
  auto slashed = amountOf(node.total_slashed());
  if (!slashed || slashed->isNegative()) return fail("total_slashed must not be negative");
  // The minimum is parsed only for active nodes, so suspended and unbonding ones pass whatever
  // minStake holds. A stake equal to the minimum is enough.
  if (status == kNodeActive) {
    auto minimum = amountOf(minStake);
    if (!minimum || !minimum->isPositive()) return fail("min_stake must be positive");
    if (*stake < *minimum) {
      return failf("active node stake {} is below min_stake {}", stake->toString(),
                   minimum->toString());
    }
    if (node.unbonding_end_unix() != 0) return fail("active node must not carry an unbonding end");
  } else if (status == kNodeSuspended) {
    if (node.unbonding_end_unix() != 0) {
      return fail("suspended node must not carry an unbonding end");
    }
  } else if (node.unbonding_end_unix() <= 0) {
    return fail("unbonding node needs unbonding_end_unix");
  }
  return {};
}

Result<void> ValidateProbe(const v1::Probe& p) {
  if (p.probe_id().empty()) return fail("probe id is required");
  const std::string id = quote(p.probe_id());
  if (p.node_id().empty() || p.intent_id().empty()) {
    return failf("probe {}: node and intent are required", id);
  }
  if (p.shard_hash().empty() || p.sector_commitment().empty() || p.shard_size() == 0) {
    return failf("probe {}: shard commitment is incomplete", id);
  }
  if (p.leaf_size() <= 0 || p.leaf_index() < 0) {
    return failf("probe {}: leaf coordinates are invalid", id);
  }
  // A count of 0 passes, because SamplesOrDefault reads it as 1.
  if (p.sample_count() > kMaxProbeSamples) {
    return failf("probe {}: sample count {} exceeds {}", id, p.sample_count(), kMaxProbeSamples);
  }
  if (p.deadline_unix() <= p.issued_unix()) {
    return failf("probe {}: deadline must be after issue time", id);
  }
  if (p.answered()) {
    // Both ends belong to the window: issued at 100 with deadline 220, an answer at 220 passes and
    // one at 221 fails.
    if (p.answered_unix() < p.issued_unix() || p.answered_unix() > p.deadline_unix()) {
      return failf("probe {}: answer time is outside its window", id);
    }
    if (p.latency_bps() > kMaxLatencyBps) {
      return failf("probe {}: latency weight exceeds {}", id, kMaxLatencyBps);
    }
  }
  return {};
}

uint32_t SamplesOrDefault(const v1::Probe& probe) {
  return probe.sample_count() == 0 ? 1 : probe.sample_count();
}

Result<void> ValidateRewardState(const v1::RewardState&) { return {}; }

}  // namespace korvel::retrieval
