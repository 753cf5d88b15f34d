/*
 * Pays a degraded miner's proof fee from the storage fee pool to the miner's own account, within a
 * limit per fee and a count per epoch. The parameters are tested first, then the miner's record
 * and its counter, then the pool; a condition that is not met gives zero. Only after that are the
 * debit, the payout and the raised counter written to a branch and committed together.
 */
#include "x/storage/keeper/payments/recovery_fee.h"

#include "chain/address.h"
#include "x/storage/keeper/economy/token_release.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/miner_records.h"

namespace korvel::storage {

Result<math::Int> AdvanceRecoveryProofFee(const Keeper& keeper, const chain::Context& ctx,
                                          std::string_view miner, const math::Int& fee) {
  if (!fee.isPositive()) return math::Int();
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  const math::Int limit = amountOf(params->recovery_fee_advance_wei()).value();
  // A zero in either parameter switches advances off. A fee above the limit is refused whole, not
  // cut down: with a limit of 100, a fee of 101 gives zero.
  if (params->recovery_free_proofs_per_epoch() == 0 || !limit.isPositive() || fee > limit) {
    return math::Int();
  }
  auto record = keeper.GetMiner(ctx, miner);
  if (!record || record->status() != kMinerDegraded) return math::Int();
  const uint64_t epoch = GetEpochState(keeper, ctx).index();
  // The counter is reset on first use in a new epoch, so no epoch-end pass over the miners is
  // needed. Three advances noted for epoch 7 count as none in epoch 8.
  if (record->recovery_proof_epoch() != epoch) {
    record->set_recovery_proof_epoch(epoch);
    record->set_recovery_proof_advances(0);
  }
  if (record->recovery_proof_advances() >= params->recovery_free_proofs_per_epoch()) {
    if (auto w = keeper.SetMiner(ctx, *record); !w) return fail(w.error());
    return math::Int();
  }
  auto account = chain::accAddressFromBech32(record->miner_address());
  if (!account) return math::Int();
  auto pools = keeper.GetRewardPools(ctx);
  if (!pools) return fail(pools.error());
  const math::Int feePool = amountOf(pools->storage_fee_pool()).value();
  if (feePool < fee) return math::Int();

  // The debit, the payout and the counter on one branch: a failure of any leaves nothing, so
  // the pool is never debited without a payment nor coins paid without the counter.
  const chain::Logger log = keeper.Logger(ctx);
  const std::string feeText = fee.toString();
  chain::Branch branch = ctx.CacheContext();
  const chain::Context& b = branch.ctx();
  pools->set_storage_fee_pool((feePool - fee).toString());
  if (auto w = keeper.SetRewardPools(b, *pools); !w) {
    log.Error("recovery fee advance: ledger debit failed", "miner", record->miner_address(), "fee",
              feeText, "err", w.error().text());
    // Returning drops the branch uncommitted, and the caller sees zero, with the cause only in the
    // log.
    return math::Int();
  }
  if (auto paid = payOutInt(keeper, b, *account, fee); !paid) {
    log.Error("recovery fee advance failed", "miner", record->miner_address(), "fee", feeText,
              "err", paid.error().text());
    return math::Int();
  }
  record->set_recovery_proof_advances(record->recovery_proof_advances() + 1);
  // Unlike the two failures above, this one goes to the caller as an error; the payout is dropped
  // with the branch.
  if (auto w = keeper.SetMiner(b, *record); !w) return fail(w.error());
  branch.commit();
  // Emitted after the commit and on the outer context, so it reports only advances that were kept.
  ctx.events().emit("korvel.storage.recovery_fee_advanced",
                    {{"miner", record->miner_address()},
                     {"amount_wei", feeText},
                     {"epoch", std::to_string(epoch)},
                     {"advances", std::to_string(record->recovery_proof_advances())}});
  return fee;
}

}  // namespace korvel::storage
