/*
 * Reads and writes the module's records in its key-value store and charges service fees through
 * the bank. Writes encode through encodeStored, which refuses bad amounts, and record lookups
 * decode through decodeStored, which turns an unreadable record into an absent one. Writes of
 * intents, miners and parameters also update the data derived from them, so going round these
 * setters leaves indexes and aggregates behind. SetIntent and SetMiner read the stored version
 * before they replace it, because the derived data is adjusted by the difference between the two.
 */
#include "x/storage/keeper/core/keeper.h"

#include <fmt/format.h>

#include "chain/address.h"
#include "chain/store.h"
#include "util/endian.h"
#include "util/hex.h"
#include "x/storage/keeper/core/indexed_id.h"
#include "x/storage/keeper/core/intent_header.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/core/record_walk.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/params.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {
namespace {

// A missing record and one that does not decode both come back as nullopt, so callers can't tell
// them apart.
template <class T>
std::optional<T> decodeStored(const std::optional<Bytes>& raw) {
  if (!raw) return std::nullopt;
  T record;
  if (!decodeRecord(*raw, record)) return std::nullopt;
  return record;
}

}  // namespace

math::Int LegacyDelegationMinimumWei() { return kvlWei(1'000).value(); }
math::Int GenesisSupplyTargetWei() { return kvlWei(5'000'000'000).value(); }
math::Int TestnetSupplyAdditionWei() { return kvlWei(2'000'000'000).value(); }
// The weights stand in the ratio 12:3:2:2 and add up to 4,750,000,000 units. With the 250,000,000
// of AirdropShareCapWei that makes the 5,000,000,000 of GenesisSupplyTargetWei.
std::array<math::Int, 4> PoolSplitWeightsWei() {
  return {kvlWei(3'000'000'000).value(), kvlWei(750'000'000).value(), kvlWei(500'000'000).value(),
          kvlWei(500'000'000).value()};
}
math::Int AirdropShareCapWei() { return kvlWei(250'000'000).value(); }

// Checks the amounts before encoding, so a record that the full decoder would refuse for a bad
// amount isn't stored in the first place. The error names the message type.
Result<Bytes> encodeStored(const google::protobuf::Message& record) {
  if (auto checked = checkAmounts(record); !checked) {
    return fail(wrapf(checked.error(), "encode {}", record.GetDescriptor()->full_name()));
  }
  return encodeRecord(record);
}

// Keeps the addresses of the store key, bank, accounts and staking keepers, so these must outlive
// the keeper. No services are passed in here; the accessors below check each one when it is asked
// for.
Keeper::Keeper(const chain::StoreKey& storeKey, chain::BankKeeper& bank,
               const chain::AccountKeeper& accounts, chain::StakingKeeper& staking,
               const chain::MsgServiceRouter* router, std::string authority, std::string feeDenom,
               int64_t challengeBatch)
    : storeKey_(&storeKey),
      bank_(&bank),
      accounts_(&accounts),
      staking_(&staking),
      router_(router),
      authority_(std::move(authority)),
      feeDenom_(std::move(feeDenom)),
      idx_(storeKey),
      challengeBatch_(challengeBatch) {}

chain::Logger Keeper::Logger(const chain::Context& ctx) const {
  return ctx.logger().With("module", "x/storage");
}

namespace {

// Turns a null service pointer into an error that names the subsystem, so callers get a failed
// Result instead of a pointer they'd have to check themselves.
template <class T>
Result<T*> wired(T* service, std::string_view subsystem) {
  if (service == nullptr) return failf("storage keeper: {} services are not wired", subsystem);
  return service;
}

}  // namespace

Result<EmissionServices*> Keeper::emission() const { return wired(services_.emission, "emission"); }
Result<PaymentServices*> Keeper::payments() const { return wired(services_.payments, "payment"); }
Result<RepairServices*> Keeper::repair() const { return wired(services_.repair, "repair"); }
Result<SessionServices*> Keeper::sessions() const {
  return wired(services_.sessions, "upload session");
}
Result<GenesisServices*> Keeper::genesis() const { return wired(services_.genesis, "genesis"); }
Result<DealSweeps*> Keeper::dealSweeps() const { return wired(services_.deals, "deal sweep"); }
Result<ProofSteps*> Keeper::proofSteps() const { return wired(services_.proofs, "proof"); }

// --- parameters and pools ---

Result<v1::Params> Keeper::GetParams(const chain::Context& ctx) const {
  return ReadStoredParams(store(ctx).get(singletonKey(kParamsKey)));
}

// Stores the parameters as given, but rebuilds the miner aggregates from a normalized copy. An
// encoding failure returns before either step.
Result<void> Keeper::SetParams(const chain::Context& ctx, const v1::Params& params) const {
  auto raw = encodeStored(params);
  if (!raw) return fail(raw.error());
  store(ctx).set(singletonKey(kParamsKey), *raw);
  v1::Params normalized = params;
  Normalize(normalized);
  RebuildMinerAggregates(ctx, normalized);
  return {};
}

// No stored record means default, empty pools, while a record that does not decode is an error.
// Unlike in the lookups built on decodeStored, the two cases stay apart.
Result<v1::RewardPools> Keeper::GetRewardPools(const chain::Context& ctx) const {
  v1::RewardPools pools;
  auto raw = store(ctx).get(singletonKey(kRewardPoolsKey));
  if (!raw) return pools;
  if (auto r = decodeRecord(*raw, pools); !r) return fail(r.error());
  return pools;
}

Result<void> Keeper::SetRewardPools(const chain::Context& ctx, const v1::RewardPools& pools) const {
  auto raw = encodeStored(pools);
  if (!raw) return fail(raw.error());
  store(ctx).set(singletonKey(kRewardPoolsKey), *raw);
  return {};
}

// --- intents ---

Result<void> Keeper::SetIntent(const chain::Context& ctx, const v1::Intent& intent) const {
  // Must come before the write below, which replaces the only copy of the old state. A stored
  // record that does not decode counts as no previous version.
  auto previous = GetIntent(ctx, intent.intent_id());
  // These two fields decide whether the old index entries are dropped; with both unchanged,
  // indexIntent below runs without a removal first.
  if (previous &&
      (previous->user() != intent.user() || previous->file_root() != intent.file_root())) {
    if (auto r = removeIntentIndexes(ctx, *previous); !r) return r;
  }
  if (auto r = syncIntentMeta(ctx, previous.has_value(),
                              previous ? *previous : v1::Intent::default_instance(), intent);
      !r) {
    return r;
  }
  auto raw = encodeStored(intent);
  if (!raw) return fail(raw.error());
  store(ctx).set(intentKey(intent.intent_id()), *raw);
  return indexIntent(ctx, intent);
}

std::optional<v1::Intent> Keeper::GetIntent(const chain::Context& ctx,
                                            std::string_view intentId) const {
  return decodeStored<v1::Intent>(store(ctx).get(intentKey(intentId)));
}

// Tries the cheap header decode first and the full decode only if that fails. The result may
// therefore hold just the six header fields or the whole record, and callers should rely on the
// header fields alone.
std::optional<v1::Intent> Keeper::GetIntentHeader(const chain::Context& ctx,
                                                  std::string_view intentId) const {
  auto raw = store(ctx).get(intentKey(intentId));
  if (!raw) return std::nullopt;
  if (auto header = decodeIntentHeader(*raw)) return header;
  return decodeStored<v1::Intent>(raw);
}

void Keeper::IterateIntents(const chain::Context& ctx, const Visit<v1::Intent>& fn) const {
  iterateRecords<v1::Intent>(store(ctx), kIntentPrefix, fn);
}

// Visits intents in key order until fn returns true. A record that neither decoder accepts is
// skipped, so it doesn't end the walk. Records with a bad amount can still be visited, as the
// header decoder doesn't check amounts.
void Keeper::IterateIntentHeaders(const chain::Context& ctx, const Visit<v1::Intent>& fn) const {
  const uint8_t p[] = {kIntentPrefix};
  for (auto it = chain::prefixIterator(store(ctx), p); it->valid(); it->next()) {
    std::optional<v1::Intent> header = decodeIntentHeader(it->value());
    if (!header) {
      v1::Intent full;
      if (!decodeRecord(it->value(), full)) continue;
      header = std::move(full);
    }
    if (fn(*header)) return;
  }
}

// The signer and file root, joined by a bar, go into the ID together with the counter kept under
// kIntentCounterKey.
std::string Keeper::NextIntentID(const chain::Context& ctx, std::string_view signer,
                                 std::string_view fileRoot) const {
  return nextIndexedID(store(ctx), ctx, kIntentCounterKey, "intent",
                       fmt::format("{}|{}", signer, fileRoot));
}

// --- miners and providers ---

Result<void> Keeper::SetMiner(const chain::Context& ctx, const v1::Miner& miner) const {
  auto params = GetParams(ctx);
  if (!params) return fail(params.error());
  // Read before the write, so that the aggregates can be moved from the old version of the miner
  // to the new one. A new miner is passed as a default instance, with the flag saying that there
  // was no previous version.
  auto previous = GetMiner(ctx, miner.miner_address());
  auto raw = encodeStored(miner);
  if (!raw) return fail(raw.error());
  // Reached only once parameters and encoding have succeeded, so those failures leave both record
  // and aggregates as they were.
  store(ctx).set(minerKey(miner.miner_address()), *raw);
  adjustMinerAggregates(ctx, previous.has_value(), *params,
                        previous ? *previous : v1::Miner::default_instance(), miner);
  return {};
}

std::optional<v1::Miner> Keeper::GetMiner(const chain::Context& ctx,
                                          std::string_view address) const {
  return decodeStored<v1::Miner>(store(ctx).get(minerKey(address)));
}

void Keeper::IterateMiners(const chain::Context& ctx, const Visit<v1::Miner>& fn) const {
  iterateRecords<v1::Miner>(store(ctx), kMinerPrefix, fn);
}

Result<void> Keeper::SetProvider(const chain::Context& ctx,
                                 const v1::StorageProviderRecord& provider) const {
  auto raw = encodeStored(provider);
  if (!raw) return fail(raw.error());
  store(ctx).set(providerKey(provider.miner_address()), *raw);
  return {};
}

std::optional<v1::StorageProviderRecord> Keeper::GetProvider(const chain::Context& ctx,
                                                             std::string_view address) const {
  return decodeStored<v1::StorageProviderRecord>(store(ctx).get(providerKey(address)));
}

// --- records the indexes point at ---

std::optional<v1::Challenge> Keeper::GetChallenge(const chain::Context& ctx,
                                                  std::string_view challengeId) const {
  return decodeStored<v1::Challenge>(store(ctx).get(challengeKey(challengeId)));
}

void Keeper::IterateChallenges(const chain::Context& ctx, const Visit<v1::Challenge>& fn) const {
  iterateRecords<v1::Challenge>(store(ctx), kChallengePrefix, fn);
}

std::optional<v1::RepairTask> Keeper::GetRepairTask(const chain::Context& ctx,
                                                    std::string_view taskId) const {
  return decodeStored<v1::RepairTask>(store(ctx).get(repairTaskKey(taskId)));
}

void Keeper::IterateRepairTasks(const chain::Context& ctx, const Visit<v1::RepairTask>& fn) const {
  iterateRecords<v1::RepairTask>(store(ctx), kRepairTaskPrefix, fn);
}

// --- fees ---

chain::Coins Keeper::escrowCoinsInt(const math::Int& amount) const {
  return chain::Coins::of(feeDenom_, amount);
}

// Moves the fee to the fee pool, from the storage module's account or from the payer's. With
// fromModule set, payer is ignored and may be empty.
Result<void> Keeper::chargeFee(const chain::Context& ctx, const Amount& fee, BytesView payer,
                               bool fromModule) const {
  // An absent, zero or negative fee succeeds without a transfer and without an event.
  if (fee.isAbsent() || !fee.value().isPositive()) return {};
  const chain::Coins coins = escrowCoinsInt(fee.value());
  auto sent = fromModule
                  ? bank_->SendCoinsFromModuleToModule(ctx, kStorageModuleAccount,
                                                       kFeePoolModuleAccount, coins)
                  : bank_->SendCoinsFromAccountToModule(ctx, payer, kFeePoolModuleAccount, coins);
  if (!sent) {
    // A failed transfer is reported as insufficient funds whatever the bank's reason was; that
    // reason is kept in the text.
    return fail(chain::wrapf(ErrInsufficientFunds, "service fee: {}", sent.error().text()));
  }
  // Emitted after the transfer has succeeded, so an event stands for a fee that was really moved.
  // For module payments the payer is the module account's name instead of an address.
  ctx.events().emit("korvel.storage.service_fee",
                    {{"payer", fromModule ? std::string(kStorageModuleAccount)
                                          : chain::accAddressToBech32(payer)},
                     {"amount_wei", fee.value().toString()}});
  return {};
}

Result<void> Keeper::chargeServiceFee(const chain::Context& ctx, BytesView payer,
                                      const Amount& fee) const {
  return chargeFee(ctx, fee, payer, false);
}

Result<void> Keeper::chargeServiceFeeFromModule(const chain::Context& ctx,
                                                const Amount& fee) const {
  return chargeFee(ctx, fee, {}, true);
}

}  // namespace korvel::storage
