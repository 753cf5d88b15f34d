/*
 * Moves one block's share out of the reward pools. ReleasePerBlock loads the pools into a local
 * copy, gets a ceiling for each, and passes the copy through the foundation, retrieval, validator
 * and storage steps in that order. A step lowers its pool by what it could move and returns the
 * part that counts as released. The copy is saved once, after the last step, and the released
 * counter grows only after that save. A failed payout keeps its amount in the pool or passes it to
 * another receiver, so the remaining steps still run.
 */
#include "x/storage/keeper/economy/token_release.h"

#include "chain/address.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/emission_decay.h"
#include "x/storage/keeper/economy/emission_ramp.h"
#include "x/storage/keeper/economy/mining_budget.h"
#include "x/storage/keeper/economy/stored_values.h"
#include "x/storage/keeper/economy/tokenomics.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/fees.h"

namespace korvel::storage {
namespace {

constexpr std::string_view kFeeCollectorModuleAccount = "fee_collector";
// Serves as both pool and recipient in the events, because an injection is only a booking: the
// coins stay in the storage module account and no bank transfer is made.
constexpr std::string_view kPermanentFund = "permanent_fund";


// Pool fields hold decimal text, so the sum goes through an integer and back: "5" plus 3 becomes
// "8".
void addTo(std::string* field, const math::Int& amount) {
  *field = (amountIn(*field) + amount).toString();
}

// Pays a recipient pool (foundation, retrieval) up to its amount; a failure is logged and
// leaves the pool as it was. What was paid.
math::Int payRecipientPool(const Keeper& keeper, const chain::Context& ctx, uint8_t addressKey,
                           std::string_view pool, std::string* remaining,
                           const math::Int& ceiling) {
  const std::string recipient = tokenomicsAddress(keeper, ctx, addressKey);
  const math::Int held = amountIn(*remaining);
  // An absent recipient is a normal state and is passed over without a log line; only an address
  // that fails to decode or a refused transfer is logged below.
  if (recipient.empty() || !held.isPositive()) return math::Int();
  const math::Int amount = math::min(ceiling, held);
  auto address = chain::accAddressFromBech32(recipient);
  // A decoding error is put into the same result as a bank error, so both take the one failure
  // branch, where the remainder is still untouched.
  Result<void> paid = address ? payOutInt(keeper, ctx, *address, amount)
                              : Result<void>(std::unexpected(address.error()));
  if (!paid) {
    keeper.Logger(ctx).Error(fmt::format("tokenomics: {} payout stopped", pool), "address",
                             recipient, "err", paid.error());
    return math::Int();
  }
  *remaining = (held - amount).toString();
  emitRelease(ctx, pool, recipient, amount);
  return amount;
}

// The validators' part: the injection, the proposer's share, the rest to "fee_collector".
math::Int releaseValidators(const Keeper& keeper, const chain::Context& ctx,
                            const v1::Params& params, v1::RewardPools& pools,
                            const math::Int& ceiling) {
  const math::Int held = amountIn(pools.validator_pool_remaining());
  if (!held.isPositive()) return math::Int();
  const math::Int amount = math::min(ceiling, held);
  // With an amount of 10000, an injection of 200 bps and a producer share of 3000 bps: injection
  // 200, net 9800, proposer 2940, collector 6860. The proposer's share is taken from the net, not
  // from the full amount.
  const math::Int injection = permanentFundInjection(amount, params.permanent_fund_injection_bps());
  const math::Int net = amount - injection;
  math::Int proposerShare = bpsOf(net, params.validator_producer_share_bps());
  if (proposerShare.isPositive()) {
    const std::string proposer = blockProposerAccount(keeper, ctx);
    auto address = chain::accAddressFromBech32(proposer);
    if (!proposer.empty() && address && payOutInt(keeper, ctx, *address, proposerShare)) {
      emitRelease(ctx, "validator_proposer", proposer, proposerShare);
    } else {
      // Setting the share to zero hands it to the fee collector, since collectorShare is computed
      // afterwards: in the example it becomes 9800 instead of 6860.
      proposerShare = math::Int();
    }
  }
  math::Int collectorShare = net - proposerShare;
  if (collectorShare.isPositive()) {
    if (keeper.Bank().SendCoinsFromModuleToModule(ctx, kStorageModuleAccount,
                                                  kFeeCollectorModuleAccount,
                                                  keeper.escrowCoinsInt(collectorShare))) {
      emitRelease(
          ctx, "validator",
          chain::accAddressToBech32(keeper.accounts().GetModuleAddress(kFeeCollectorModuleAccount)),
          collectorShare);
    } else {
      // Nobody is left to take this part, so it drops out of moved and stays in the validator
      // pool.
      collectorShare = math::Int();
    }
  }
  // Only what really moved is deducted. If the collector transfer fails in the example, moved is
  // 200 + 2940 = 3140 and the pool keeps the other 6860.
  const math::Int moved = injection + proposerShare + collectorShare;
  if (!moved.isPositive()) return math::Int();
  pools.set_validator_pool_remaining((held - moved).toString());
  addTo(pools.mutable_permanent_fund_remaining(), injection);
  addTo(pools.mutable_permanent_fund_injected(), injection);
  emitRelease(ctx, kPermanentFund, kPermanentFund, injection);
  return moved;
}

// The storage pool's part: the injection, and the mining amount reserved for the epoch.
math::Int releaseStorage(const Keeper& keeper, const chain::Context& ctx, const v1::Params& params,
                         v1::RewardPools& pools, const math::Int& ceiling) {
  math::Int held = amountIn(pools.storage_pool_remaining());
  if (!held.isPositive()) return math::Int();
  // The ceiling is first adjusted for the current block and then limited by what the pool holds,
  // so the subtraction below cannot go negative.
  const math::Int amount =
      math::min(EffectiveStorageRewardPerBlock(keeper, ctx, params, ceiling), held);
  const math::Int injection = permanentFundInjection(amount, params.permanent_fund_injection_bps());
  const math::Int mining = amount - injection;
  held -= amount;
  addTo(pools.mutable_permanent_fund_remaining(), injection);
  addTo(pools.mutable_permanent_fund_injected(), injection);
  emitRelease(ctx, kPermanentFund, kPermanentFund, injection);
  // This call can write the pools record itself, while the caller later overwrites that record
  // with its own copy. Whatever the booking gave back therefore has to be carried over by hand.
  BudgetBooking booking =
      AddEpochMiningBudget(keeper, ctx, reservationEpochID(keeper, ctx), mining);
  // The booking may have given a stale budget back to the pool it wrote; this copy keeps it.
  held += booking.returned;
  if (!booking.result) {
    // The reservation failed, so the mining part returns to the pool; the injection booked above
    // stands. From an amount of 10000 with 200 injected, the pool ends only 200 lower.
    held += mining;
    keeper.Logger(ctx).Error("tokenomics: reserve epoch budget", "err", booking.result.error());
  }
  pools.set_storage_pool_remaining(held.toString());
  // The mining part is reserved for the epoch but not yet paid to anyone, so only the injection
  // counts as released here.
  return injection;
}

}  // namespace

Result<void> payOutInt(const Keeper& keeper, const chain::Context& ctx, BytesView recipient,
                       const math::Int& amount) {
  // Zero counts as success, so a pool whose ceiling is 0 passes through payRecipientPool without
  // an error and without a bank call.
  if (!amount.isPositive()) return {};
  return keeper.Bank().SendCoinsFromModuleToAccount(ctx, kStorageModuleAccount, recipient,
                                                    keeper.escrowCoinsInt(amount));
}

void emitRelease(const chain::Context& ctx, std::string_view pool, std::string_view recipient,
                 const math::Int& amount) {
  if (!amount.isPositive()) return;
  ctx.events().emit("korvel.storage.release", {{"pool", std::string(pool)},
                                               {"recipient", std::string(recipient)},
                                               {"amount_wei", amount.toString()}});
}

std::string blockProposerAccount(const Keeper& keeper, const chain::Context& ctx) {
  if (ctx.proposer().empty()) return {};
  auto validator = keeper.staking().GetValidatorByConsAddr(ctx, ctx.proposer());
  if (!validator) return {};
  // The operator address and the account address are the same bytes under different bech32
  // prefixes, so decoding one and encoding the other gives the payout account.
  auto operatorBytes = chain::valAddressFromBech32(validator->operatorBech32());
  if (!operatorBytes) return {};
  return chain::accAddressToBech32(*operatorBytes);
}

math::Int permanentFundInjection(const math::Int& amount, uint32_t bps) {
  if (!amount.isPositive() || bps == 0) return math::Int();
  // The product comes before the division, which floors: 49 at 200 bps is 9800 / 10000 = 0, so
  // small amounts inject nothing.
  return amount * bps / kBpsDenominator;
}

math::Int TokensReleased(const Keeper& keeper, const chain::Context& ctx) {
  return readDecimalAmount(keeper, ctx, kTokensReleasedKey);
}

void addTokensReleased(const Keeper& keeper, const chain::Context& ctx, const math::Int& amount) {
  writeDecimalAmount(keeper, ctx, kTokensReleasedKey, TokensReleased(keeper, ctx) + amount);
}

Result<void> ReleasePerBlock(const Keeper& keeper, const chain::Context& ctx) {
  // Checked before anything is loaded, so a pools record that cannot be decoded does no harm until
  // the marker is set.
  if (!TokenomicsInitialized(keeper, ctx)) return {};
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(wrap(params.error(), "tokenomics: load params"));
  auto loaded = keeper.GetRewardPools(ctx);
  if (!loaded) return fail(wrap(loaded.error(), "tokenomics: load pools"));
  v1::RewardPools pools = std::move(*loaded);
  auto ceilings = emissionCeilings(keeper, ctx, *params, pools);
  if (!ceilings) return fail(wrap(ceilings.error(), "tokenomics: decay ceilings"));
  // Retrieval has its own adjustment on top of the decay ceiling; foundation and validator use
  // their ceilings as they are.
  const math::Int retrievalAmount =
      EffectiveRetrievalRewardPerBlock(keeper, ctx, *params, ceilings->retrieval);

  math::Int released;
  // The order of these four steps fixes the order of the release events and of the bank transfers,
  // so changing it changes what a block produces.
  released += payRecipientPool(keeper, ctx, kFoundationAddressKey, "foundation",
                               pools.mutable_foundation_pool_remaining(), ceilings->foundation);
  released += payRecipientPool(keeper, ctx, kRetrievalAddressKey, "retrieval",
                               pools.mutable_retrieval_pool_remaining(), retrievalAmount);
  released += releaseValidators(keeper, ctx, *params, pools, ceilings->validator);
  released += releaseStorage(keeper, ctx, *params, pools, ceilings->storage);

  if (auto r = keeper.SetRewardPools(ctx, pools); !r) {
    // The transfers above have already been made in ctx at this point, so the error text carries
    // the amount paid.
    return fail(wrapf(r.error(), "tokenomics: save pools after paying {} wei", released));
  }
  if (released.isPositive()) addTokensReleased(keeper, ctx, released);
  return {};
}

}  // namespace korvel::storage
