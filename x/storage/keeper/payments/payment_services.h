#pragma once
// Deal payments as the keeper's neighbours reach them: fee splits, the deferred miner fee and
// its release, settlement, forfeit and early-termination refund, the permanent subsidies and the
// stake redemptions, and the solvency audit.

#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/services.h"

namespace korvel::storage {

class DealPaymentServices final : public PaymentServices {
 public:
  // Holds the host's keeper by reference: it is wired after this object is made.
  explicit DealPaymentServices(const Keeper& keeper) : keeper_(keeper) {}

  Result<int64_t> SweepMinerRedemptions(const chain::Context& ctx, int64_t now,
                                        int64_t limit) override;
  Result<void> indexMinerRedeem(const chain::Context& ctx, int64_t redeemAt,
                                std::string_view miner) override;
  Result<void> SweepPermanentSubsidies(const chain::Context& ctx, int64_t now) override;
  Result<math::Int> releaseDeferredMinerFees(const chain::Context& ctx, int64_t now) override;
  Result<void> CheckSolvencyIfDue(const chain::Context& ctx) override;
  Result<math::Int> settleDeferredMinerFeesAtClose(const chain::Context& ctx,
                                                   v1::Intent& intent) override;
  Result<math::Int> forfeitDeferredMinerFee(const chain::Context& ctx, v1::Intent& intent) override;
  Result<EarlyTermination> refundEarlyTerminationFee(const chain::Context& ctx, v1::Intent& intent,
                                                     uint32_t feeBps) override;
  Result<BeneficiaryPayout> payFeeBeneficiaries(const chain::Context& ctx,
                                                const math::Int& foundation,
                                                const math::Int& validator,
                                                const math::Int& retrieval) override;
  Result<MinerShareSplit> minerShares(const chain::Context& ctx, std::string_view intentId,
                                      const math::Int& amount) override;
  Result<math::Int> deferMinerFee(const chain::Context& ctx, v1::Intent& intent, int64_t start,
                                  int64_t end,
                                  const std::map<std::string, math::Int>& shares) override;
  Result<void> ArmPermanentSubsidy(const chain::Context& ctx, int64_t now,
                                   const v1::Intent& intent) override;

 private:
  const Keeper& keeper_;
};

}  // namespace korvel::storage
