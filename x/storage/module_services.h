#pragma once
// The neighbour services the storage module runs with: its own deal sweeps, proof steps,
// emission side, deal payments, repair, upload sessions, key envelopes and collections,
// genesis import, export and validation, and the slash-policy migration.

#include "x/storage/deal_sweeps.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/services.h"
#include "x/storage/keeper/economy/economy_services.h"
#include "x/storage/keeper/payments/payment_services.h"
#include "x/storage/keeper/repair/repair_services.h"
#include "x/storage/proof_steps.h"

namespace korvel::storage {

class ModuleServices final : public SessionServices, public GenesisServices {
 public:
  explicit ModuleServices(const Keeper& keeper)
      : keeper_(keeper),
        deals_(keeper),
        proofs_(keeper),
        emission_(keeper),
        payments_(keeper),
        repair_(keeper) {}

  NeighbourServices all() {
    return NeighbourServices{&emission_, &payments_, &repair_, this, this, &deals_, &proofs_};
  }

  Result<v1::UploadSession> uploadSessionForCreate(const chain::Context&, std::string_view,
                                                   std::string_view) override;
  Result<v1::UploadSession> uploadSessionForSettle(const chain::Context&, std::string_view,
                                                   std::string_view) override;
  Result<v1::UploadSession> drawUploadSessionFee(const chain::Context&, const v1::UploadSession&,
                                                 const math::Int&) override;
  Result<void> SetUploadSession(const chain::Context&, const v1::UploadSession&) override;
  Result<void> SweepExpiredUploadSessions(const chain::Context& ctx) override;
  std::optional<v1::DataCollection> GetCollection(const chain::Context& ctx,
                                                  std::string_view collectionId) override;
  std::optional<v1::UploadSession> GetUploadSession(const chain::Context& ctx,
                                                    std::string_view sessionId) override;
  Result<void> creditUploadSessionFee(const chain::Context& ctx, std::string_view sessionId,
                                      const math::Int& amount) override;
  Result<void> sessionIntentSettled(const chain::Context& ctx, std::string_view sessionId) override;
  // Key envelopes and collections: the keeper's own stores.
  Result<uint64_t> revokeOwnerEnvelopes(const chain::Context& ctx, std::string_view intentId,
                                        std::string_view previousOwner) override;
  Result<uint64_t> DropRecordsForIntent(const chain::Context& ctx, std::string_view intentId,
                                        std::string_view user) override;
  Result<void> IterateEnvelopesByIntent(
      const chain::Context& ctx, std::string_view intentId,
      const std::function<bool(const v1::KeyEnvelope&)>& fn) override;
  Result<void> IterateEnvelopesByShare(
      const chain::Context& ctx, std::string_view shareId,
      const std::function<bool(const v1::KeyEnvelope&)>& fn) override;
  Result<void> DeleteKeyEnvelope(const chain::Context&, const v1::KeyEnvelope&) override;

  Result<void> migrateSlashPolicyOnce(const chain::Context& ctx) override;
  Result<void> InitGenesis(const chain::Context& ctx, const v1::GenesisState& state) override;
  Result<v1::GenesisState> ExportGenesis(const chain::Context& ctx) override;
  Result<void> validateGenesisState(const v1::GenesisState& state) override;

 private:
  Keeper keeper_;
  ModuleDealSweeps deals_;
  ModuleProofSteps proofs_;
  EconomyServices emission_;
  DealPaymentServices payments_;
  ModuleRepairServices repair_;
};

}  // namespace korvel::storage
