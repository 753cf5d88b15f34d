#pragma once
// An epoch's storage challenges, drawn as a resumable state machine: phase 1 draws miners in
// proportion to their audit weight, phase 2 spends the rotation slots on the least recently
// challenged miners that phase 1 passed over, phase 3 fills any shortfall with further draws.
// Each advance is bounded by a budget of miner records visited, so a large miner set never
// makes one block expensive; the state between advances is the JSON document under 0x62.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/context.h"
#include "korvel/storage/v1/params.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/challenge_gen_state.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// The default budget of one advance (also for a budget of 0 or less).
inline constexpr int64_t kChallengeGenDefaultBudget = 500;

struct ChallengeGenResult {
  int64_t Created = 0;   // challenges created by this call
  int64_t Examined = 0;  // budget units spent: one per miner record visited
  bool Done = false;     // the generation has finished
  bool operator==(const ChallengeGenResult&) const = default;
};

// An advance's result with its error, if any: a failed advance still says what it did.
struct ChallengeGenAdvance {
  ChallengeGenResult result;
  std::optional<Error> error;
};

// The stored document; nothing when there is none. A document that does not decode is the
// error "challenge generation state: ...".
Result<std::optional<ChallengeGenState>> getChallengeGen(const Keeper& keeper,
                                                         const chain::Context& ctx);
Result<void> setChallengeGen(const Keeper& keeper, const chain::Context& ctx,
                             const ChallengeGenState& state);

// Builds a new state from the parameters and the block time, writes it over any document and
// returns it.
Result<ChallengeGenState> startChallengeGen(const Keeper& keeper, const chain::Context& ctx,
                                            std::string_view epochId, uint64_t seed,
                                            std::string_view closedEpochId,
                                            std::string_view distributed);

// Advances the state in memory by at most budget miner records (0 or less means 500); the
// caller saves or clears the document.
ChallengeGenAdvance advanceChallengeGen(const Keeper& keeper, const chain::Context& ctx,
                                        ChallengeGenState& state, int64_t budget);

// The stored audit weight total; when absent, the sum over every miner with these parameters,
// which is then stored.
uint64_t auditTotalWeight(const Keeper& keeper, const chain::Context& ctx,
                          const v1::Params& params);

// Keeps rot_top the `limit` least recently challenged candidates, ordered by
// (last_challenged_at_unix, address).
void offerRotation(ChallengeGenState& state, int64_t limit, const v1::Miner& miner);

// The reward standing of the intents one advance has read: receipts and intents do not change
// while challenges are drawn, so each intent is read once per advance.
using IntentStandingCache = std::map<std::string, RewardStanding, std::less<>>;

// The miner's receipts a challenge can be built on (a sector commitment, a size and leaves, and
// counting for rewards), ascending by intent id, segment and shard.
Result<std::vector<v1::MinerReceipt>> challengeableReceipts(const Keeper& keeper,
                                                            const chain::Context& ctx,
                                                            std::string_view miner,
                                                            IntentStandingCache* cache = nullptr);

// What one advance has read. Receipts and intents do not change while challenges are drawn,
// and every draw slot may try the same miners again, so each miner's challengeable receipts
// are collected once per advance: a block reads at most its budget of receipt lists.
struct ChallengeReadCache {
  IntentStandingCache standings;
  std::map<std::string, std::vector<v1::MinerReceipt>, std::less<>> receipts;  // by miner
};

// The receipt that slot n challenges on this miner, if any (a "degraded" miner at its limit
// of challenges has none).
Result<std::optional<v1::MinerReceipt>> challengeReceiptFor(const Keeper& keeper,
                                                            const chain::Context& ctx,
                                                            const ChallengeGenState& state,
                                                            uint64_t slot, const v1::Miner& miner,
                                                            ChallengeReadCache* cache = nullptr);

// The challenge of slot n on receipt r, made at block time blockTime; nothing for a receipt
// without leaves.
std::optional<v1::Challenge> buildEpochChallenge(const ChallengeGenState& state, uint64_t slot,
                                                 const v1::MinerReceipt& receipt,
                                                 int64_t blockTime);

// Writes the challenge of slot n (unless a record under its id already exists, which stays as
// it is), marks the miner challenged and counts it in the state. Whether a challenge counts as
// created.
Result<bool> commitChallenge(const Keeper& keeper, const chain::Context& ctx,
                             ChallengeGenState& state, uint64_t slot,
                             const v1::MinerReceipt& receipt);

// Sets the miner's last challenge time to the generation's start and counts one assigned
// challenge; a miner without a record is passed over.
Result<void> markChallenged(const Keeper& keeper, const chain::Context& ctx,
                            const ChallengeGenState& state, std::string_view miner);

}  // namespace korvel::storage
