/*
 * Assembles one genesis message from the state stored under the given context. Single values are
 * copied first, then the epoch with its mining budget, then the record lists, and last the
 * emission year. Parameters, reward pools and the emission year can each fail, and the first
 * failure returns its error instead of a partly filled message.
 */
#include "x/storage/keeper/genesis/genesis_export.h"

#include <string>

#include "x/storage/keeper/collections/collection_store.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/deals/data_loss.h"
#include "x/storage/keeper/deals/delete_tasks.h"
#include "x/storage/keeper/economy/emission_decay.h"
#include "x/storage/keeper/economy/mining_budget.h"
#include "x/storage/keeper/envelopes/envelope_store.h"
#include "x/storage/keeper/genesis/genesis_walks.h"
#include "x/storage/keeper/sessions/upload_session_store.h"
#include "x/storage/keeper/supervision/challenge_records.h"

namespace korvel::storage {

namespace {

// Appends every visited record to the list; the walk never stops early.
template <class List>
auto appendTo(List* list) {
  // The lambda holds a bare pointer into the genesis message, so it must not outlive that message.
  // The generic parameter lets one helper serve lists of different record types.
  return [list](const auto& record) {
    *list->Add() = record;
    return false;
  };
}

// A missing key gives empty text, which the exported message cannot tell apart from a stored empty
// value.
std::string storedText(const Keeper& keeper, const chain::Context& ctx, uint8_t key) {
  auto raw = keeper.store(ctx).get(singletonKey(key));
  return raw ? std::string(raw->begin(), raw->end()) : std::string();
}

void exportEpoch(const Keeper& keeper, const chain::Context& ctx, v1::GenesisState& state) {
  v1::Epoch epoch = GetEpochState(keeper, ctx);
  // An empty id means no epoch has been stored; the field then stays unset instead of holding a
  // blank epoch.
  if (!epoch.epoch_id().empty()) *state.mutable_epoch() = std::move(epoch);
  const EpochMiningBudget budget = GetEpochMiningBudget(keeper, ctx);
  // The genesis field is a list, but the export adds at most one entry, the current budget, and
  // none when its epoch id is empty.
  if (!budget.epochId.empty()) {
    auto* entry = state.add_epoch_mining_budgets();
    entry->set_epoch_id(budget.epochId);
    entry->set_remaining(encodeAmount(budget.remaining));
  }
}

// Fills each repeated field by one walk over its store. A new kind of record needs its own walk
// here, or it will be absent from the export.
void exportRecords(const Keeper& keeper, const chain::Context& ctx, v1::GenesisState& state) {
  keeper.IterateIntents(ctx, appendTo(state.mutable_intents()));
  IterateUploadSessions(keeper, ctx, appendTo(state.mutable_upload_sessions()));
  keeper.IterateMiners(ctx, appendTo(state.mutable_miners()));
  IterateProviders(keeper, ctx, appendTo(state.mutable_providers()));
  IterateCollections(keeper, ctx, appendTo(state.mutable_collections()));
  IterateRecords(keeper, ctx, appendTo(state.mutable_records()));
  keeper.IterateReceipts(ctx, appendTo(state.mutable_receipts()));
  keeper.IterateChallenges(ctx, appendTo(state.mutable_challenges()));
  IterateProofs(keeper, ctx, appendTo(state.mutable_proofs()));
  // The walk hands over loose values rather than a message, so the entry is filled by hand and
  // both amounts are encoded as genesis text.
  IterateMiningRewardBuckets(
      keeper, ctx,
      [&](std::string_view miner, uint64_t day, const Amount& total, const Amount& released) {
        auto* entry = state.add_mining_reward_buckets();
        entry->set_miner_address(std::string(miner));
        entry->set_day(day);
        entry->set_total(encodeAmount(total));
        entry->set_released(encodeAmount(released));
        return false;
      });
  keeper.IterateRepairTasks(ctx, appendTo(state.mutable_repair_tasks()));
  IterateDeleteTasks(keeper, ctx, appendTo(state.mutable_delete_tasks()));
  IterateEnvelopes(keeper, ctx, appendTo(state.mutable_key_envelopes()));
  // The stored record is a plain struct, not the genesis message type, so appendTo cannot copy it
  // and the fields are set one by one.
  IterateDataLossCompensations(keeper, ctx, [&](const DataLossCompensationRecord& c) {
    auto* entry = state.add_data_loss_compensations();
    entry->set_intent_id(c.intentId);
    entry->set_recipient(c.recipient);
    entry->set_amount_wei(encodeAmount(c.amount));
    entry->set_paid_at_unix(c.paidAtUnix);
    return false;
  });
}

}  // namespace

Result<v1::GenesisState> ExportGenesis(const Keeper& keeper, const chain::Context& ctx) {
  v1::GenesisState state;
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  *state.mutable_params() = std::move(*params);
  auto pools = keeper.GetRewardPools(ctx);
  if (!pools) return fail(pools.error());
  *state.mutable_reward_pools() = std::move(*pools);
  state.set_foundation_address(storedText(keeper, ctx, kFoundationAddressKey));
  state.set_retrieval_address(storedText(keeper, ctx, kRetrievalAddressKey));
  state.set_airdrop_address(storedText(keeper, ctx, kAirdropAddressKey));
  state.set_emission_decay_anchor_unix(EmissionDecayAnchor(keeper, ctx));
  exportEpoch(keeper, ctx, state);
  exportRecords(keeper, ctx, state);
  auto year = getEmissionYearState(keeper, ctx);
  // Two layers are unwrapped here: the outer result tells whether the read failed, the inner value
  // whether a state exists. A successful read with nothing stored leaves the field unset and is no
  // error.
  if (!year) return fail(year.error());
  if (*year) *state.mutable_emission_year_state() = std::move(**year);
  return state;
}

}  // namespace korvel::storage
