#pragma once
// An epoch's retrieval probes, drawn over the receipt ordinals from a seeded start: each draw
// attempt visits the next ordinal (wrapping at the number handed out), and an eligible receipt
// becomes a one-leaf "retrieval-probe-v1" challenge with a short deadline. The draw is spread
// over blocks by a per-block budget of attempts; its state between blocks is the document under
// 0x68.

#include <cstdint>
#include <optional>
#include <string_view>

#include "chain/context.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/supervision/probe_gen_state.h"

namespace korvel::storage {

// Attempts per advance when the budget given is 0 or less.
inline constexpr int64_t kProbeGenDefaultBudget = 150;

struct ProbeGenResult {
  int64_t Created = 0;   // probes made by this call
  int64_t Examined = 0;  // draw attempts this call used
  bool Done = false;     // the epoch's generation is finished
  bool operator==(const ProbeGenResult&) const = default;
};

// Nothing when no document is stored; a document that does not decode is the error.
Result<std::optional<ProbeGenState>> getProbeGen(const Keeper& keeper, const chain::Context& ctx);
Result<void> setProbeGen(const Keeper& keeper, const chain::Context& ctx,
                         const ProbeGenState& state);

// A fresh state for the epoch: count = min(ordinals handed out, probes per epoch), attempts =
// min(ordinals, 8 x count). Not stored.
Result<ProbeGenState> startProbeGen(const Keeper& keeper, const chain::Context& ctx,
                                    std::string_view epochId, uint64_t epochIndex, uint64_t seed);

// Makes at most budget draw attempts on state (0 or less means 150). On error the caller must
// not store the state.
Result<ProbeGenResult> advanceProbeGen(const Keeper& keeper, const chain::Context& ctx,
                                       ProbeGenState& state, int64_t budget);

// Advances the stored generation by one budget, starting a new one when none is stored or the
// stored one belongs to another epoch index; a started epoch keeps its own seed.
Result<ProbeGenResult> AdvanceRetrievalProbeGen(const Keeper& keeper, const chain::Context& ctx,
                                                std::string_view epochId, uint64_t epochIndex,
                                                uint64_t seed, int64_t budget);

// The end-block sweep "retrieval-probe-gen": advances the open epoch's generation with this
// block's seed and the per-block budget; nothing before the first epoch.
Result<void> sweepRetrievalProbeGen(const Keeper& keeper, const chain::Context& ctx);

// One-shot generation for the retrieval module, without reading or storing the document: the
// same epoch and seed make the same probes under the same ids.
Result<int64_t> GenerateRetrievalProbes(const Keeper& keeper, const chain::Context& ctx,
                                        std::string_view epochId, uint64_t epochIndex,
                                        uint64_t seed);

}  // namespace korvel::storage
