#pragma once
// Validation of the retrieval module's records: node ids, nodes, probes and the reward state.

#include <cstdint>
#include <string_view>

#include "korvel/retrieval/v1/retrieval.pb.h"
#include "util/error.h"

namespace korvel::retrieval {

inline constexpr std::string_view kNodeActive = "active";
inline constexpr std::string_view kNodeSuspended = "suspended";
inline constexpr std::string_view kNodeUnbonding = "unbonding";
inline constexpr uint32_t kMaxLatencyBps = 10000;

// 1 to 64 characters of [A-Za-z0-9._-].
Result<void> ValidateNodeID(std::string_view nodeId);

// Checks in order: id, canonical bech32 operator, endpoint, stake, status, registration time,
// slashed total, then the status's own rule (an active node holds at least minStake).
Result<void> ValidateNode(const v1::RetrievalNode& node, std::string_view minStake);

// Checks in order: id, node and intent, shard commitment, leaf coordinates, sample count,
// deadline after issue, and for an answered probe its answer time and latency weight.
Result<void> ValidateProbe(const v1::Probe& probe);

// sample_count, or 1 when it is 0.
uint32_t SamplesOrDefault(const v1::Probe& probe);

// Any window cursor is valid.
Result<void> ValidateRewardState(const v1::RewardState& state);

// Whether text decodes as a bech32 account address that re-encodes to exactly the same text.
bool isCanonicalAccount(std::string_view text);

}  // namespace korvel::retrieval
