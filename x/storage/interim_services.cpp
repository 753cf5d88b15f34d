/*
 * Passes session, envelope, collection and migration calls on to free functions, adding the
 * keeper_ the service holds, and carries out genesis import and export itself. Import first
 * refuses a state with fields it cannot store, then writes params, economy values and recipient
 * addresses in that order. Export reads the same groups of values back into a fresh state, so the
 * two sides must be changed together. validateGenesisState runs just the refusal check, so a state
 * that passes it can still fail in InitGenesis on a malformed amount or address.
 */
#include "x/storage/interim_services.h"

#include "chain/errors.h"
#include "x/storage/keeper/collections/collection_store.h"
#include "x/storage/keeper/collections/drop_records.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/emission_decay.h"
#include "x/storage/keeper/envelopes/envelope_store.h"
#include "x/storage/keeper/envelopes/share_revocation.h"
#include "x/storage/keeper/economy/mining_budget.h"
#include "x/storage/keeper/economy/stored_values.h"
#include "x/storage/keeper/migrations/slash_policy_migration.h"
#include "x/storage/keeper/sessions/session_expiry_sweep.h"
#include "x/storage/keeper/sessions/session_intent_fees.h"
#include "x/storage/keeper/sessions/upload_session_store.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/genesis_address.h"

namespace korvel::storage {

namespace {

// The text goes in as an argument of a fixed format, so braces inside it are not taken for
// placeholders.
Error notImplemented(std::string_view what) {
  return chain::wrapf(chain::kErrNotImplemented, "{}", what);
}

// The genesis fields this build imports; anything else in a genesis state is refused.
Result<void> refuseUnimported(const v1::GenesisState& state) {
  // Works by elimination on a copy: each field the import handles is cleared, and whatever is
  // still set has no importer. A field newly handled by InitGenesis must be cleared here too, or a
  // state that carries it is refused before the import starts.
  v1::GenesisState rest = state;
  rest.clear_params();
  rest.clear_foundation_address();
  rest.clear_retrieval_address();
  rest.clear_airdrop_address();
  rest.clear_reward_pools();
  rest.clear_emission_year_state();
  rest.clear_emission_decay_anchor_unix();
  // Counted before the clear below, which would hide the number. Zero or one entry passes and two
  // are refused, which matches exportEconomy, where at most one entry is added.
  if (rest.epoch_mining_budgets_size() > 1) {
    return fail(notImplemented("importing more than one epoch mining budget"));
  }
  rest.clear_epoch_mining_budgets();
  // Fields at their default take no bytes, so a size of zero means nothing is left and the walk by
  // reflection is skipped.
  if (rest.ByteSizeLong() == 0) return {};
  const auto* d = rest.GetDescriptor();
  const auto* r = rest.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    // Protobuf reflection does not allow HasField on a repeated field, so those are judged by
    // their element count. The first set field in descriptor order is the one named in the error.
    bool set = f->is_repeated() ? r->FieldSize(rest, f) > 0 : r->HasField(rest, f);
    if (set) return fail(notImplemented(fmt::format("importing {}", f->name())));
  }
  return {};
}

// The reward pools, the emission year and its anchor, and the epoch mining budget, as stored.
Result<void> importEconomy(const Keeper& keeper, const chain::Context& ctx,
                           const v1::GenesisState& state) {
  // An absent pool message writes nothing, so the store keeps what it had; the emission year below
  // follows the same rule.
  if (state.has_reward_pools()) {
    if (auto r = keeper.SetRewardPools(ctx, state.reward_pools()); !r) return r;
  }
  if (state.has_emission_year_state()) {
    auto raw = encodeStored(state.emission_year_state());
    if (!raw) return fail(raw.error());
    keeper.store(ctx).set(singletonKey(kEmissionYearStateKey), *raw);
  }
  // Zero counts as "not given" and is not written.
  if (state.emission_decay_anchor_unix() != 0) {
    writeUnixTime(keeper, ctx, kEmissionDecayAnchorKey, state.emission_decay_anchor_unix());
  }
  // After refuseUnimported this loop runs at most once. The amount is decoded before the write, so
  // a malformed one leaves the budget unwritten, though pools, year and anchor may already be
  // stored.
  for (const auto& budget : state.epoch_mining_budgets()) {
    auto remaining = decodeAmount(budget.remaining());
    if (!remaining) return fail(remaining.error());
    if (auto r = SetEpochMiningBudget(keeper, ctx, budget.epoch_id(), *remaining); !r) return r;
  }
  return {};
}

// Mirrors importEconomy: what is left out here is what the import skips, so an exported state can
// go back through InitGenesis without tripping the refusal check.
Result<void> exportEconomy(const Keeper& keeper, const chain::Context& ctx,
                           v1::GenesisState& state) {
  auto pools = keeper.GetRewardPools(ctx);
  if (!pools) return fail(pools.error());
  *state.mutable_reward_pools() = std::move(*pools);
  state.set_emission_decay_anchor_unix(EmissionDecayAnchor(keeper, ctx));
  const EpochMiningBudget budget = GetEpochMiningBudget(keeper, ctx);
  // An empty epoch id stands for no budget, and no entry is added for it.
  if (!budget.epochId.empty()) {
    auto* entry = state.add_epoch_mining_budgets();
    entry->set_epoch_id(budget.epochId);
    entry->set_remaining(budget.remaining.value().toString());
  }
  // Two layers to test: the outer result says whether the read failed, the inner value whether a
  // year state exists. A missing year is not an error and leaves the field unset.
  auto year = getEmissionYearState(keeper, ctx);
  if (!year) return fail(year.error());
  if (*year) *state.mutable_emission_year_state() = std::move(**year);
  return {};
}

}  // namespace

// The storage:: qualifier is needed here and in the forwarders below. Inside the member the bare
// name finds the member itself, which takes no keeper, so the call would not compile.
Result<v1::UploadSession> InterimServices::uploadSessionForCreate(const chain::Context& ctx,
                                                                  std::string_view sessionId,
                                                                  std::string_view owner) {
  return storage::uploadSessionForCreate(keeper_, ctx, sessionId, owner);
}

Result<v1::UploadSession> InterimServices::uploadSessionForSettle(const chain::Context& ctx,
                                                                  std::string_view sessionId,
                                                                  std::string_view owner) {
  return storage::uploadSessionForSettle(keeper_, ctx, sessionId, owner);
}

// The session comes in as const, so the caller has to carry on with the returned record; the one
// passed in keeps its old values.
Result<v1::UploadSession> InterimServices::drawUploadSessionFee(const chain::Context& ctx,
                                                                const v1::UploadSession& session,
                                                                const math::Int& amount) {
  return storage::drawUploadSessionFee(keeper_, ctx, session, amount);
}

Result<void> InterimServices::SetUploadSession(const chain::Context& ctx,
                                               const v1::UploadSession& session) {
  return storage::SetUploadSession(keeper_, ctx, session);
}

Result<void> InterimServices::SweepExpiredUploadSessions(const chain::Context& ctx) {
  return storage::SweepExpiredUploadSessions(keeper_, ctx);
}

std::optional<v1::UploadSession> InterimServices::GetUploadSession(const chain::Context& ctx,
                                                                   std::string_view sessionId) {
  return storage::GetUploadSession(keeper_, ctx, sessionId);
}

Result<void> InterimServices::creditUploadSessionFee(const chain::Context& ctx,
                                                     std::string_view sessionId,
                                                     const math::Int& amount) {
  return storage::creditUploadSessionFee(keeper_, ctx, sessionId, amount);
}

Result<void> InterimServices::sessionIntentSettled(const chain::Context& ctx,
                                                   std::string_view sessionId) {
  return storage::sessionIntentSettled(keeper_, ctx, sessionId);
}

Result<void> InterimServices::migrateSlashPolicyOnce(const chain::Context& ctx) {
  return storage::migrateSlashPolicyOnce(keeper_, ctx);
}

Result<void> InterimServices::InitGenesis(const chain::Context& ctx,
                                          const v1::GenesisState& state) {
  // Runs before the first write, so a state with an unsupported field changes nothing. Failures
  // after this point return at once, and the writes made before them are not undone here.
  if (auto r = refuseUnimported(state); !r) return r;
  if (state.has_params()) {
    if (auto r = keeper_.SetParams(ctx, state.params()); !r) return r;
  }
  if (auto r = importEconomy(keeper_, ctx, state); !r) return r;
  // The pairs point at strings inside state instead of copying them, which holds because state
  // outlives the loop.
  const std::pair<uint8_t, const std::string*> recipients[] = {
      {kFoundationAddressKey, &state.foundation_address()},
      {kRetrievalAddressKey, &state.retrieval_address()},
      {kAirdropAddressKey, &state.airdrop_address()},
  };
  for (const auto& [key, text] : recipients) {
    auto address = NormalizeGenesisAddress(*text);
    if (!address) return fail(address.error());
    // An address that normalizes to empty gets no key, and ExportGenesis turns the missing key
    // back into an empty string. Addresses are handled one at a time, so a bad third one fails
    // after the first two are stored.
    if (!address->empty()) keeper_.store(ctx).set(singletonKey(key), toBytes(*address));
  }
  return {};
}

Result<v1::GenesisState> InterimServices::ExportGenesis(const chain::Context& ctx) {
  v1::GenesisState state;
  auto params = keeper_.GetParams(ctx);
  if (!params) return fail(params.error());
  *state.mutable_params() = *params;
  // Reads an address back as the raw bytes InitGenesis stored; no parsing takes place.
  auto text = [&](uint8_t key) {
    auto raw = keeper_.store(ctx).get(singletonKey(key));
    return raw ? std::string(raw->begin(), raw->end()) : std::string();
  };
  state.set_foundation_address(text(kFoundationAddressKey));
  state.set_retrieval_address(text(kRetrievalAddressKey));
  state.set_airdrop_address(text(kAirdropAddressKey));
  // The error is wrapped anew because a Result<void> cannot be returned as a Result<GenesisState>.
  if (auto r = exportEconomy(keeper_, ctx, state); !r) return fail(r.error());
  return state;
}

// Takes no context, so it judges the state alone and never compares it with what is stored.
Result<void> InterimServices::validateGenesisState(const v1::GenesisState& state) {
  return refuseUnimported(state);
}

std::optional<v1::DataCollection> InterimServices::GetCollection(const chain::Context& ctx,
                                                                 std::string_view collectionId) {
  return ::korvel::storage::GetCollection(keeper_, ctx, collectionId);
}

Result<uint64_t> InterimServices::revokeOwnerEnvelopes(const chain::Context& ctx,
                                                       std::string_view intentId,
                                                       std::string_view previousOwner) {
  return ::korvel::storage::revokeOwnerEnvelopes(keeper_, ctx, intentId, previousOwner);
}

Result<uint64_t> InterimServices::DropRecordsForIntent(const chain::Context& ctx,
                                                       std::string_view intentId,
                                                       std::string_view user) {
  return ::korvel::storage::DropRecordsForIntent(keeper_, ctx, intentId, user);
}

Result<void> InterimServices::IterateEnvelopesByIntent(
    const chain::Context& ctx, std::string_view intentId,
    const std::function<bool(const v1::KeyEnvelope&)>& fn) {
  return ::korvel::storage::IterateEnvelopesByIntent(keeper_, ctx, intentId, fn);
}

Result<void> InterimServices::IterateEnvelopesByShare(
    const chain::Context& ctx, std::string_view shareId,
    const std::function<bool(const v1::KeyEnvelope&)>& fn) {
  return ::korvel::storage::IterateEnvelopesByShare(keeper_, ctx, shareId, fn);
}

Result<void> InterimServices::DeleteKeyEnvelope(const chain::Context& ctx,
                                                const v1::KeyEnvelope& envelope) {
  return ::korvel::storage::DeleteKeyEnvelope(keeper_, ctx, envelope);
}

}  // namespace korvel::storage
