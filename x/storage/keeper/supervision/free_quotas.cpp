/*
 * Counts how many fee-free proof attempts and announcements a miner has used in the open epoch and
 * refuses more once a limit is reached. Each quota has one stored record per key, holding an epoch
 * id and a count, and a record that names another epoch reads as zero, so no reset pass is needed.
 * The budget functions only read, while the consume functions read, compare and write back. Both
 * sides take the epoch from the same function, which keeps their answers in step.
 */
#include "x/storage/keeper/supervision/free_quotas.h"

#include <algorithm>

#include "chain/errors.h"
#include "korvel/storage/v1/economy.pb.h"
#include "x/storage/keeper/core/same_owner.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/eligibility.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {

namespace {

// The record's count when it names the epoch, else 0.
uint32_t usedIn(const std::optional<FreeAttemptRecord>& record, std::string_view epoch) {
  // A record of epoch_1 with count 120 gives 0 when asked about epoch_2; it stays in the store
  // until the next consume overwrites it.
  return record && record->epochId == epoch ? record->count : 0;
}

// The proof quota consults no miner record, so the signer text alone names the bucket: the
// all-upper-case bech32 form of an account must not open a second one.
std::string proofQuotaAccount(std::string_view miner) {
  // Text that is no bech32 account has no canonical form and is kept as sent, so it gets a bucket
  // of its own.
  std::string canonical = canonicalBech32OrEmpty(miner);
  return canonical.empty() ? std::string(miner) : canonical;
}

}  // namespace

// Counts written under the fallback name still hold once an epoch record named epoch_1 is stored,
// because records are matched by the id text alone.
std::string currentFreeQuotaEpoch(const Keeper& keeper, const chain::Context& ctx) {
  std::string id = GetEpochState(keeper, ctx).epoch_id();
  return id.empty() ? std::string("epoch_1") : id;
}

uint32_t freeAnnounceLimit(const v1::Miner& miner, const v1::Params& params) {
  const uint32_t max = params.max_free_announces_per_epoch();
  if (max == 0) return 0;
  const uint64_t weight = params.miner_announce_free_weight_bytes();
  uint64_t q1 = 1;
  // Integer division rounds down: 3.5 TiB over a weight of 1 TiB gives 3, plus 1 makes 4. With 100
  // TiB it gives 101, which a maximum of 60 then cuts to 60.
  if (weight != 0) q1 = StakeCappedCapacityBytes(miner, params) / weight + 1;
  return static_cast<uint32_t>(std::min<uint64_t>(max, q1));
}

// Looks up the text exactly as given; the budget function canonicalises the address before calling
// here.
std::optional<FreeAttemptRecord> getFreeProofAttempt(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     std::string_view miner) {
  return readFreeAttempt<v1::FreeProofAttempt>(keeper, ctx, FreeProofAttemptKey(miner));
}

std::optional<FreeAttemptRecord> getFreeAnnounceAttempt(const Keeper& keeper,
                                                        const chain::Context& ctx,
                                                        std::string_view miner) {
  return readFreeAttempt<v1::FreeAnnounceAttempt>(keeper, ctx, FreeAnnounceAttemptKey(miner));
}

// Replaces the whole record without checking any limit and without canonicalising the address.
Result<void> setFreeProofAttempt(const Keeper& keeper, const chain::Context& ctx,
                                 std::string_view miner, std::string_view epochId, uint32_t count) {
  return writeFreeAttempt<v1::FreeProofAttempt>(keeper, ctx, FreeProofAttemptKey(miner), epochId,
                                                count);
}

Result<void> setFreeAnnounceAttempt(const Keeper& keeper, const chain::Context& ctx,
                                    std::string_view miner, std::string_view epochId,
                                    uint32_t count) {
  return writeFreeAttempt<v1::FreeAnnounceAttempt>(keeper, ctx, FreeAnnounceAttemptKey(miner),
                                                   epochId, count);
}

FreeQuotaBudget FreeProofAttemptBudget(const Keeper& keeper, const chain::Context& ctx,
                                       std::string_view miner) {
  auto params = keeper.GetParams(ctx);
  if (!params) return {};
  const uint32_t limit = params->free_proof_attempts_per_epoch();
  // An empty address still reports the configured limit, with nothing used.
  if (limit == 0 || miner.empty()) return {0, limit};
  return {usedIn(getFreeProofAttempt(keeper, ctx, proofQuotaAccount(miner)),
                 currentFreeQuotaEpoch(keeper, ctx)),
          limit};
}

Result<void> ConsumeFreeProofAttempt(const Keeper& keeper, const chain::Context& ctx,
                                     std::string_view miner) {
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  const uint32_t limit = params->free_proof_attempts_per_epoch();
  // This return must come before the shared consume, which writes a first count of 1 without
  // looking at the limit. Success here leaves no record.
  if (limit == 0 || miner.empty()) return {};
  // The key uses the canonical account, but the refusal message quotes the address as the caller
  // sent it.
  return consumeFreeAttempt<v1::FreeProofAttempt>(
      keeper, ctx, FreeProofAttemptKey(proofQuotaAccount(miner)), miner, limit,
      ErrFreeProofQuotaExhausted, "proof attempts");
}

FreeQuotaBudget FreeAnnounceAttemptBudget(const Keeper& keeper, const chain::Context& ctx,
                                          std::string_view miner) {
  auto params = keeper.GetParams(ctx);
  if (!params) return {};
  auto record = keeper.GetMiner(ctx, miner);
  if (!record) return {};
  const uint32_t limit = freeAnnounceLimit(*record, *params);
  if (limit == 0 || miner.empty()) return {0, limit};
  return {usedIn(getFreeAnnounceAttempt(keeper, ctx, miner), currentFreeQuotaEpoch(keeper, ctx)),
          limit};
}

Result<void> ConsumeFreeAnnounceAttempt(const Keeper& keeper, const chain::Context& ctx,
                                        std::string_view miner) {
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  // Tested before the miner lookup, so with a maximum of 0 even an unknown miner succeeds.
  if (params->max_free_announces_per_epoch() == 0 || miner.empty()) return {};
  auto record = keeper.GetMiner(ctx, miner);
  if (!record) return fail(Error::of(ErrMinerNotFound));
  const uint32_t limit = freeAnnounceLimit(*record, *params);
  const std::string epoch = currentFreeQuotaEpoch(keeper, ctx);
  auto attempt = getFreeAnnounceAttempt(keeper, ctx, miner);
  if (attempt && attempt->epochId == epoch) {
    // The limit is recomputed from the current miner record and parameters on each call, so it can
    // fall within an epoch. With 4 used and a limit now at 2, this still refuses, and the stored
    // count stays 4.
    if (attempt->count >= limit) {
      return fail(chain::wrapf(ErrFreeAnnounceQuotaExhausted,
                               "miner {} used {} of {} free announcements in epoch {}", miner,
                               attempt->count, limit, epoch));
    }
    return setFreeAnnounceAttempt(keeper, ctx, miner, epoch, attempt->count + 1);
  }
  if (limit == 0) return fail(Error::of(ErrFreeAnnounceQuotaExhausted));
  // No record or one from another epoch: the write replaces it and counts this announcement as the
  // first.
  return setFreeAnnounceAttempt(keeper, ctx, miner, epoch, 1);
}

}  // namespace korvel::storage
