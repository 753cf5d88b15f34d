#pragma once
// What one batch commit accumulates across its receipts, and the two per-miner weights behind
// the network totals.

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include "korvel/storage/v1/params.pb.h"
#include "korvel/storage/v1/storage.pb.h"

namespace korvel::storage {

// Per-miner deltas that a batch commit applies once, after its last receipt.
struct ReceiptBatch {
  std::map<std::string, int64_t> used;      // used_bytes deltas
  std::map<std::string, int64_t> reserved;  // reserved_bytes deltas
  std::set<std::string> delivered;          // miners that received a receipt
};

// The miner's reward weight bytes while it is "active" with no failures in a row, else 0.
uint64_t networkMinerWeight(const v1::Miner& miner, const v1::Params& params);

// The miner's reward weight bytes, at least 1, while it is "active" or "degraded" and stores
// something, else 0.
uint64_t auditCandidateWeight(const v1::Miner& miner, const v1::Params& params);

}  // namespace korvel::storage
