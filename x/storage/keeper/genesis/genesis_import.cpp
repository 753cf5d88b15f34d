/*
 * Loads a genesis document into the module's store and rebuilds the state that the document leaves
 * out. Parameters and document are both checked before the first write; then come the economy, the
 * records, and the receipts, proofs, buckets and tasks that go with them. Indexes, reservations
 * and scheduling entries are derived from the stored records afterwards, and a solvency check
 * closes the run. The first error ends the import, and nothing here undoes the writes made before
 * it.
 */
#include "x/storage/keeper/genesis/genesis_import.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "util/endian.h"
#include "x/storage/keeper/collections/collection_store.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/core/same_owner.h"
#include "x/storage/keeper/deals/data_loss.h"
#include "x/storage/keeper/deals/delete_tasks.h"
#include "x/storage/keeper/economy/emission_decay.h"
#include "x/storage/keeper/economy/mining_budget.h"
#include "x/storage/keeper/economy/stored_values.h"
#include "x/storage/keeper/economy/vesting_liability.h"
#include "x/storage/keeper/envelopes/envelope_store.h"
#include "x/storage/keeper/genesis/genesis_rearm.h"
#include "x/storage/keeper/genesis/genesis_session_number.h"
#include "x/storage/keeper/genesis/genesis_validation.h"
#include "x/storage/keeper/genesis/miner_byte_recount.h"
#include "x/storage/keeper/genesis/session_solvency.h"
#include "x/storage/keeper/repair/repair_tasks.h"
#include "x/storage/keeper/sessions/upload_session_store.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/genesis_address.h"
#include "x/storage/types/params.h"
#include "x/storage/types/params_validate.h"

namespace korvel::storage {

namespace {

// Decodes all four budgets before storing any, so a malformed amount fails the import without
// leaving a partly filled year behind.
Result<void> importEmissionYear(const Keeper& keeper, const chain::Context& ctx,
                                const v1::EmissionYearState& year) {
  EmissionAmounts budgets;
  // Pairs each output with its source text, so one loop can decode them and the first bad amount
  // stops it.
  const std::pair<math::Int*, const std::string*> fields[] = {
      {&budgets.storage, &year.storage_budget()},
      {&budgets.validator, &year.validator_budget()},
      {&budgets.foundation, &year.foundation_budget()},
      {&budgets.retrieval, &year.retrieval_budget()},
  };
  for (const auto& [out, text] : fields) {
    auto amount = decodeAmount(*text);
    if (!amount) return fail(amount.error());
    *out = amount->value();
  }
  return setEmissionYearState(keeper, ctx, year.year_index(), budgets);
}

// Addresses are normalized before they are stored: a 0x form or one with spaces around it ends up
// as plain bech32 text. A bad one fails with its field name in the message.
Result<void> importRecipients(const Keeper& keeper, const chain::Context& ctx,
                              const v1::GenesisState& state) {
  const struct {
    std::string_view field;
    uint8_t key;
    const std::string& text;
  } recipients[] = {
      {"foundation_address", kFoundationAddressKey, state.foundation_address()},
      {"retrieval_address", kRetrievalAddressKey, state.retrieval_address()},
      {"airdrop_address", kAirdropAddressKey, state.airdrop_address()},
  };
  for (const auto& r : recipients) {
    auto address = NormalizeGenesisAddress(r.text);
    if (!address) return fail(wrapf(address.error(), "invalid storage genesis {}", r.field));
    // An address left blank writes no key at all, so a reader finds the recipient missing rather
    // than an empty string.
    if (!address->empty()) keeper.store(ctx).set(singletonKey(r.key), toBytes(*address));
  }
  return {};
}

// Stores the sessions and derives the session counter from their ids. The counter is the largest
// number found, not the count or the last one: session_7, session_12 and session_3 give 12.
Result<void> importSessions(const Keeper& keeper, const chain::Context& ctx,
                            const v1::GenesisState& state) {
  uint64_t largest = 0;
  for (const v1::UploadSession& session : state.upload_sessions()) {
    if (auto r = SetUploadSession(keeper, ctx, session); !r) return r;
    // An id that does not parse as a session number is still stored; it just has no say in the
    // counter.
    if (auto number = parseGenesisSessionNumber(session.session_id())) {
      largest = std::max(largest, *number);
    }
  }
  // Zero means that no numbered session was seen, and the counter key then stays unset.
  if (largest != 0) {
    Bytes counter;
    // Eight bytes, big-endian: 12 is stored as 000000000000000c.
    putBE64(counter, largest);
    keeper.store(ctx).set(singletonKey(kSessionCounterKey), counter);
  }
  return {};
}

// Writes each receipt directly under its intent, segment and shard, with no index entries; those
// come from BackfillIndexes at the end of InitGenesis. The miners must be stored by now, because
// the recount that follows corrects their byte totals.
Result<void> importReceipts(const Keeper& keeper, const chain::Context& ctx,
                            const v1::GenesisState& state) {
  for (int i = 0; i < state.receipts_size(); ++i) {
    const v1::MinerReceipt& receipt = state.receipts(i);
    auto raw = encodeStored(receipt);
    if (!raw) {
      return fail(
          wrapf(raw.error(), "storage genesis receipts[{}] (intent {})", i, receipt.intent_id()));
    }
    keeper.store(ctx).set(
        receiptKey(receipt.intent_id(), receipt.segment_index(), receipt.shard_index()), *raw);
  }
  // With no receipts there is nothing to recount, and the miners keep the byte totals they were
  // imported with.
  if (state.receipts().empty()) return {};
  return recomputeMinerByteAggregates(keeper, ctx, state.receipts());
}

// Errors carry both the position and the challenge id, so the entry can be found in a large
// document even when its id is blank.
Result<void> importProofRecords(const Keeper& keeper, const chain::Context& ctx,
                                const v1::GenesisState& state) {
  for (int i = 0; i < state.challenges_size(); ++i) {
    const v1::Challenge& challenge = state.challenges(i);
    if (auto r = SetChallenge(keeper, ctx, challenge); !r) {
      return fail(
          wrapf(r.error(), "storage genesis challenges[{}] ({})", i, challenge.challenge_id()));
    }
  }
  for (int i = 0; i < state.proofs_size(); ++i) {
    const v1::Proof& proof = state.proofs(i);
    if (auto r = SetProof(keeper, ctx, proof); !r) {
      return fail(wrapf(r.error(), "storage genesis proofs[{}] ({})", i, proof.challenge_id()));
    }
  }
  return {};
}

// Decodes both amounts and encodes them again, so the store holds them in the module's own form
// and malformed text fails before the write. The day goes into the key and the value, the miner
// address only into the key.
Result<void> setMiningRewardBucket(const Keeper& keeper, const chain::Context& ctx,
                                   const v1::MiningRewardBucketEntry& entry) {
  auto total = decodeAmount(entry.total());
  if (!total) return fail(total.error());
  auto released = decodeAmount(entry.released());
  if (!released) return fail(released.error());
  v1::MiningRewardBucket bucket;
  bucket.set_day(entry.day());
  bucket.set_total(encodeAmount(*total));
  bucket.set_released(encodeAmount(*released));
  auto raw = encodeStored(bucket);
  if (!raw) return fail(raw.error());
  keeper.store(ctx).set(MiningRewardBucketKey(entry.miner_address(), entry.day()), *raw);
  return {};
}

Result<void> importBuckets(const Keeper& keeper, const chain::Context& ctx,
                           const v1::GenesisState& state) {
  for (int i = 0; i < state.mining_reward_buckets_size(); ++i) {
    const auto& entry = state.mining_reward_buckets(i);
    if (auto r = setMiningRewardBucket(keeper, ctx, entry); !r) {
      return fail(wrapf(r.error(), "storage genesis mining_reward_buckets[{}] ({} day {})", i,
                        entry.miner_address(), entry.day()));
    }
  }
  // Runs once, after the last bucket, because it takes nothing but the store: a bucket written
  // later would be missing from the liability.
  if (auto r = RebuildVestingLiability(keeper, ctx); !r) {
    return fail(wrap(r.error(), "storage genesis: rebuild vesting liability"));
  }
  return {};
}

// The export carries no delegated-revocation marks; a revoked buyer's envelope brings its mark
// back, so the buyer stays barred from delegated puts. Self-addressed envelopes are the ones an
// ownership transfer revokes, which marks nothing.
void restoreDelegatedRevocation(const Keeper& keeper, const chain::Context& ctx,
                                const v1::KeyEnvelope& envelope) {
  // Marks are filed by intent and recipient address, so an envelope of another type, such as a
  // passcode one, brings none back.
  if (envelope.recipient_type() != "address" || !envelope.revoked()) return;
  if (sameOwner(envelope.recipient(), envelope.owner())) return;
  setDelegatedRevocation(keeper, ctx, envelope.intent_id(), envelope.recipient());
}

// Stores repair tasks, delete tasks, key envelopes and data loss compensations, in that order.
// Only the compensations get their position added to an error; the others return the setter's
// error as it is.
Result<void> importTasksAndEnvelopes(const Keeper& keeper, const chain::Context& ctx,
                                     const v1::GenesisState& state) {
  for (const auto& task : state.repair_tasks()) {
    if (auto r = SetRepairTask(keeper, ctx, task); !r) return r;
  }
  for (const auto& task : state.delete_tasks()) {
    if (auto r = SetDeleteTask(keeper, ctx, task); !r) return r;
  }
  for (const auto& envelope : state.key_envelopes()) {
    if (auto r = SetKeyEnvelope(keeper, ctx, envelope); !r) return r;
    restoreDelegatedRevocation(keeper, ctx, envelope);
  }
  for (int i = 0; i < state.data_loss_compensations_size(); ++i) {
    const auto& c = state.data_loss_compensations(i);
    auto amount = decodeAmount(c.amount_wei());
    // A bad amount and a failed store both land in r, so the two get the same message with
    // position and intent.
    Result<void> r = amount ? SetDataLossCompensation(keeper, ctx, c.intent_id(), c.recipient(),
                                                      *amount, c.paid_at_unix())
                            : fail(amount.error());
    if (!r) {
      return fail(
          wrapf(r.error(), "storage genesis data_loss_compensations[{}] ({})", i, c.intent_id()));
    }
  }
  return {};
}

Result<void> importEconomy(const Keeper& keeper, const chain::Context& ctx,
                           const v1::GenesisState& state) {
  if (auto r = keeper.SetRewardPools(ctx, state.reward_pools()); !r) return r;
  // Zero stands for no anchor and leaves the key unset. Other values are written, negative ones
  // included.
  if (state.emission_decay_anchor_unix() != 0) {
    writeUnixTime(keeper, ctx, kEmissionDecayAnchorKey, state.emission_decay_anchor_unix());
  }
  if (state.has_emission_year_state()) {
    if (auto r = importEmissionYear(keeper, ctx, state.emission_year_state()); !r) return r;
  }
  return importRecipients(keeper, ctx, state);
}

Result<void> importEpoch(const Keeper& keeper, const chain::Context& ctx,
                         const v1::GenesisState& state) {
  // Tests for presence, not content: a document without an epoch leaves the epoch state unwritten
  // instead of storing an empty one.
  if (state.has_epoch()) {
    if (auto r = SetEpochState(keeper, ctx, state.epoch()); !r) return r;
  }
  for (const auto& budget : state.epoch_mining_budgets()) {
    auto remaining = decodeAmount(budget.remaining());
    if (!remaining) return fail(remaining.error());
    if (auto r = SetEpochMiningBudget(keeper, ctx, budget.epoch_id(), *remaining); !r) return r;
  }
  return {};
}

// Has to run before importReceipts. SetMiner stores the document's byte totals, so storing miners
// after the recount would overwrite the recounted ones.
Result<void> importRecords(const Keeper& keeper, const chain::Context& ctx,
                           const v1::GenesisState& state) {
  for (const auto& intent : state.intents()) {
    if (auto r = keeper.SetIntent(ctx, intent); !r) return r;
  }
  if (auto r = importSessions(keeper, ctx, state); !r) return r;
  for (const auto& miner : state.miners()) {
    if (auto r = keeper.SetMiner(ctx, miner); !r) return r;
  }
  for (const auto& provider : state.providers()) {
    if (auto r = keeper.SetProvider(ctx, provider); !r) return r;
  }
  for (const auto& collection : state.collections()) {
    if (auto r = SetCollection(keeper, ctx, collection); !r) return r;
  }
  for (const auto& record : state.records()) {
    if (auto r = SetRecord(keeper, ctx, record); !r) return r;
  }
  return {};
}

}  // namespace

// The order of the steps matters. Checks come before writes, records before whatever is derived
// from them, and the solvency check last. A new record type belongs above BackfillIndexes if it
// needs an index.
Result<void> InitGenesis(const Keeper& keeper, const chain::Context& ctx,
                         const v1::GenesisState& state) {
  // Works on a copy, since the document is const. The normalized copy is what gets validated and
  // stored.
  v1::Params params = state.params();
  Normalize(params);
  if (auto r = Validate(params); !r) {
    return fail(wrap(r.error(), "invalid storage params in genesis"));
  }
  // The last check before the first write: a document refused here, or for its params above,
  // leaves the store untouched. Errors from later steps come after some writes.
  if (auto r = validateGenesisState(state); !r) {
    return fail(wrap(r.error(), "invalid storage genesis"));
  }
  if (auto r = keeper.SetParams(ctx, params); !r) return r;
  if (auto r = importEconomy(keeper, ctx, state); !r) return r;
  if (auto r = importEpoch(keeper, ctx, state); !r) return r;
  if (auto r = importRecords(keeper, ctx, state); !r) return r;
  if (auto r = importReceipts(keeper, ctx, state); !r) return r;
  if (auto r = importProofRecords(keeper, ctx, state); !r) return r;
  if (auto r = importBuckets(keeper, ctx, state); !r) return r;
  if (auto r = importTasksAndEnvelopes(keeper, ctx, state); !r) return r;
  // Needs all records in place, as receipts were stored without their indexes. Without this step a
  // walk over an intent's receipts would not find the imported ones.
  if (auto r = keeper.BackfillIndexes(ctx); !r) {
    return fail(wrap(r.error(), "storage genesis: rebuild indexes"));
  }
  if (auto r = keeper.rebuildIntentReservations(ctx); !r) {
    return fail(wrap(r.error(), "storage genesis: rebuild reservations"));
  }
  // Files the time-based entries again: fee releases, retention ends, permanent subsidies, miner
  // redemptions and pending purges.
  if (auto r = rearmGenesisIndexes(keeper, ctx); !r) {
    return fail(wrap(r.error(), "storage genesis: re-arm scheduling indexes"));
  }
  // Compares what the imported sessions are owed with the module account's balance, so that
  // account must be funded before InitGenesis runs. One unit short is enough to fail the import.
  if (auto r = validateGenesisSessionSolvency(keeper, ctx, state); !r) {
    return fail(wrap(r.error(), "storage genesis: upload session solvency"));
  }
  return {};
}

// The amount is turned into coins by the keeper, and the bank's error is returned unchanged. Since
// InitGenesis checks the balance, money meant to cover imported sessions has to arrive before it.
Result<void> FundModuleAccount(const Keeper& keeper, const chain::Context& ctx, BytesView sender,
                               const math::Int& amount) {
  return keeper.Bank().SendCoinsFromAccountToModule(ctx, sender, "storage",
                                                    keeper.escrowCoinsInt(amount));
}

}  // namespace korvel::storage
