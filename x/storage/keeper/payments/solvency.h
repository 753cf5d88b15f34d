#pragma once
// The solvency audit: the balance of the module account "storage" (and the upload sessions'
// gas accounts) against the 15 liabilities the module's records book. The difference is not
// expected to be zero but to stay exactly where the first audit found it; a drift means coins
// moved without booking or were booked without moving.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chain/context.h"
#include "math/int.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// The accounting rules the stored baseline was taken under.
inline constexpr uint64_t kSolvencyLedgerVersion = 7;
// The end-block audits at every height divisible by this.
inline constexpr int64_t kSolvencyAuditInterval = 500;

struct SolvencyComponent {
  std::string name;
  math::Int amount;
};

struct SolvencyReport {
  math::Int ModuleBalance;
  math::Int ExternalAssets;
  std::vector<SolvencyComponent> Components;
  math::Int Liabilities;
  math::Int Delta;  // ModuleBalance + ExternalAssets - Liabilities; may be negative
  math::Int Baseline;
  int64_t BaselineHeight = 0;
  bool Balanced = false;
};

struct SolvencyBaseline {
  math::Int delta;
  int64_t setAtHeight = 0;
  int64_t setAtUnix = 0;
};

// Reads only, except that the vesting-liability counter may be built on first use; on a
// read-only (query) context that build happens on a scratch branch and is dropped.
Result<SolvencyReport> BuildSolvencyReport(const Keeper& keeper, const chain::Context& ctx);

// The first audit takes the baseline; later ones report a drift from it, and fail with 1119
// when solvency_halt_on_mismatch is set.
Result<void> CheckSolvency(const Keeper& keeper, const chain::Context& ctx);
// CheckSolvency at heights divisible by 500; nothing otherwise.
Result<void> CheckSolvencyIfDue(const Keeper& keeper, const chain::Context& ctx);

// A stored value that does not decode is no baseline.
std::optional<SolvencyBaseline> GetSolvencyBaseline(const Keeper& keeper,
                                                    const chain::Context& ctx);
// Stores the delta at this block's height and time and emits solvency_baseline_set.
Result<void> setSolvencyBaseline(const Keeper& keeper, const chain::Context& ctx,
                                 const math::Int& delta);

// The 8-byte big-endian value under 0x41; any other length reads as 0.
uint64_t solvencyLedgerVersion(const Keeper& keeper, const chain::Context& ctx);
void setSolvencyLedgerVersion(const Keeper& keeper, const chain::Context& ctx, uint64_t version);

}  // namespace korvel::storage
