#include "x/storage/module_services.h"

#include "chain/errors.h"
#include "x/storage/keeper/collections/collection_store.h"
#include "x/storage/keeper/collections/drop_records.h"
#include "x/storage/keeper/envelopes/envelope_store.h"
#include "x/storage/keeper/envelopes/share_revocation.h"
#include "x/storage/keeper/genesis/genesis_export.h"
#include "x/storage/keeper/genesis/genesis_import.h"
#include "x/storage/keeper/genesis/genesis_validation.h"
#include "x/storage/keeper/migrations/slash_policy_migration.h"
#include "x/storage/keeper/sessions/session_expiry_sweep.h"
#include "x/storage/keeper/sessions/session_intent_fees.h"
#include "x/storage/keeper/sessions/upload_session_store.h"

namespace korvel::storage {

Result<v1::UploadSession> ModuleServices::uploadSessionForCreate(const chain::Context& ctx,
                                                                 std::string_view sessionId,
                                                                 std::string_view owner) {
  return storage::uploadSessionForCreate(keeper_, ctx, sessionId, owner);
}

Result<v1::UploadSession> ModuleServices::uploadSessionForSettle(const chain::Context& ctx,
                                                                 std::string_view sessionId,
                                                                 std::string_view owner) {
  return storage::uploadSessionForSettle(keeper_, ctx, sessionId, owner);
}

Result<v1::UploadSession> ModuleServices::drawUploadSessionFee(const chain::Context& ctx,
                                                               const v1::UploadSession& session,
                                                               const math::Int& amount) {
  return storage::drawUploadSessionFee(keeper_, ctx, session, amount);
}

Result<void> ModuleServices::SetUploadSession(const chain::Context& ctx,
                                              const v1::UploadSession& session) {
  return storage::SetUploadSession(keeper_, ctx, session);
}

Result<void> ModuleServices::SweepExpiredUploadSessions(const chain::Context& ctx) {
  return storage::SweepExpiredUploadSessions(keeper_, ctx);
}

std::optional<v1::UploadSession> ModuleServices::GetUploadSession(const chain::Context& ctx,
                                                                  std::string_view sessionId) {
  return storage::GetUploadSession(keeper_, ctx, sessionId);
}

Result<void> ModuleServices::creditUploadSessionFee(const chain::Context& ctx,
                                                    std::string_view sessionId,
                                                    const math::Int& amount) {
  return storage::creditUploadSessionFee(keeper_, ctx, sessionId, amount);
}

Result<void> ModuleServices::sessionIntentSettled(const chain::Context& ctx,
                                                  std::string_view sessionId) {
  return storage::sessionIntentSettled(keeper_, ctx, sessionId);
}

Result<void> ModuleServices::migrateSlashPolicyOnce(const chain::Context& ctx) {
  return storage::migrateSlashPolicyOnce(keeper_, ctx);
}

Result<void> ModuleServices::InitGenesis(const chain::Context& ctx, const v1::GenesisState& state) {
  return ::korvel::storage::InitGenesis(keeper_, ctx, state);
}

Result<v1::GenesisState> ModuleServices::ExportGenesis(const chain::Context& ctx) {
  return ::korvel::storage::ExportGenesis(keeper_, ctx);
}

Result<void> ModuleServices::validateGenesisState(const v1::GenesisState& state) {
  return ::korvel::storage::validateGenesisState(state);
}

std::optional<v1::DataCollection> ModuleServices::GetCollection(const chain::Context& ctx,
                                                                std::string_view collectionId) {
  return ::korvel::storage::GetCollection(keeper_, ctx, collectionId);
}

Result<uint64_t> ModuleServices::revokeOwnerEnvelopes(const chain::Context& ctx,
                                                      std::string_view intentId,
                                                      std::string_view previousOwner) {
  return ::korvel::storage::revokeOwnerEnvelopes(keeper_, ctx, intentId, previousOwner);
}

Result<uint64_t> ModuleServices::DropRecordsForIntent(const chain::Context& ctx,
                                                      std::string_view intentId,
                                                      std::string_view user) {
  return ::korvel::storage::DropRecordsForIntent(keeper_, ctx, intentId, user);
}

Result<void> ModuleServices::IterateEnvelopesByIntent(
    const chain::Context& ctx, std::string_view intentId,
    const std::function<bool(const v1::KeyEnvelope&)>& fn) {
  return ::korvel::storage::IterateEnvelopesByIntent(keeper_, ctx, intentId, fn);
}

Result<void> ModuleServices::IterateEnvelopesByShare(
    const chain::Context& ctx, std::string_view shareId,
    const std::function<bool(const v1::KeyEnvelope&)>& fn) {
  return ::korvel::storage::IterateEnvelopesByShare(keeper_, ctx, shareId, fn);
}

Result<void> ModuleServices::DeleteKeyEnvelope(const chain::Context& ctx,
                                               const v1::KeyEnvelope& envelope) {
  return ::korvel::storage::DeleteKeyEnvelope(keeper_, ctx, envelope);
}

}  // namespace korvel::storage
