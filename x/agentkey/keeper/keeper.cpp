/*
 * Keeps the module's records in one key-value store and charges the service fee. Writes encode the
 * record first and touch the store only once that has worked; single reads give nothing for bytes
 * that do not decode. An agent key is stored twice, as a record under its own address and as an
 * index entry under its master. The per-master queries all go through IterateKeysByMaster, which
 * walks the index and then loads each record with GetKey, so counts and ordinals depend on SetKey
 * having written both entries.
 */
#include "x/agentkey/keeper/keeper.h"

#include <algorithm>
#include <vector>

#include "chain/address.h"
#include "chain/codec.h"
#include "chain/coins.h"
#include "chain/errors.h"
#include "chain/store.h"
#include "x/agentkey/keeper/keys.h"
#include "x/agentkey/keeper/record_io.h"
#include "x/agentkey/types/errors.h"
#include "x/agentkey/types/params.h"
#include "x/agentkey/types/records.h"

namespace korvel::agentkey {

// The defaults are merged in on each read and are not written back, so the stored bytes stay as
// SetParams left them.
v1::Params Keeper::GetParams(const chain::Context& ctx) const {
  const uint8_t key[] = {kParamsKey};
  auto stored = decodedRecord<v1::Params>(store(ctx).get(key));
  if (!stored) return DefaultParams();
  return WithDefaults(std::move(*stored));
}

Result<void> Keeper::SetParams(const chain::Context& ctx, const v1::Params& params) const {
  auto bytes = encodedRecord(params);
  if (!bytes) return fail(bytes.error());
  const uint8_t key[] = {kParamsKey};
  store(ctx).set(key, *bytes);
  return {};
}

std::optional<v1::AgentKey> Keeper::GetKey(const chain::Context& ctx,
                                           std::string_view agentAddress) const {
  return decodedRecord<v1::AgentKey>(store(ctx).get(KeyStoreKey(agentAddress)));
}

Result<void> Keeper::SetKey(const chain::Context& ctx, const v1::AgentKey& key) const {
  auto bytes = encodedRecord(key);
  if (!bytes) return fail(bytes.error());
  // Both writes come after the encoding check, so a failed encoding leaves neither entry. The
  // index value repeats the agent address, which is what IterateKeysByMaster reads back to find
  // the record.
  store(ctx).set(KeyStoreKey(key.address()), *bytes);
  store(ctx).set(MasterKeyStoreKey(key.master(), key.address()), asBytes(key.address()));
  return {};
}

// The callback runs while the iterator is still open, so it lacks the freedom to write that
// IterateKeysByMaster gives.
void Keeper::IterateKeys(const chain::Context& ctx, const Visit<v1::AgentKey>& fn) const {
  const uint8_t prefix[] = {kKeyPrefix};
  for (auto it = chain::prefixIterator(store(ctx), prefix); it->valid(); it->next()) {
    v1::AgentKey key;
    if (!chain::unmarshal(it->value(), key)) continue;
    if (fn(key)) return;
  }
}

void Keeper::IterateKeysByMaster(const chain::Context& ctx, std::string_view master,
                                 const Visit<v1::AgentKey>& fn) const {
  // The index values are collected first so that the callback may write.
  std::vector<std::string> agents;
  for (auto it = chain::prefixIterator(store(ctx), MasterKeysScanPrefix(master)); it->valid();
       it->next()) {
    agents.push_back(toString(it->value()));
  }
  for (const auto& agent : agents) {
    // Loaded at the moment of the visit, so a change made by an earlier callback is already
    // visible here.
    auto key = GetKey(ctx, agent);
    if (!key) continue;
    if (fn(*key)) return;
  }
}

uint64_t Keeper::CountKeysFor(const chain::Context& ctx, std::string_view master) const {
  uint64_t n = 0;
  IterateKeysByMaster(ctx, master, [&](const v1::AgentKey&) {
    ++n;
    return false;
  });
  return n;
}

// Built on the highest ordinal instead of the count: with ordinals 1 and 3 left the result is 4,
// where the count plus one would hand out 3 again.
uint64_t Keeper::NextKeyOrdinal(const chain::Context& ctx, std::string_view master) const {
  uint64_t highest = 0;
  IterateKeysByMaster(ctx, master, [&](const v1::AgentKey& key) {
    highest = std::max(highest, key.ordinal());
    return false;
  });
  return highest + 1;
}

std::optional<v1::EncryptionKeyRecord> Keeper::GetEncryptionKey(const chain::Context& ctx,
                                                                std::string_view owner) const {
  return decodedRecord<v1::EncryptionKeyRecord>(store(ctx).get(EncryptionKeyStoreKey(owner)));
}

Result<void> Keeper::SetEncryptionKey(const chain::Context& ctx, std::string_view owner,
                                      std::string_view encryptionPublicKey,
                                      int64_t updatedAt) const {
  v1::EncryptionKeyRecord record;
  record.set_owner(std::string(owner));
  record.set_encryption_public_key(std::string(encryptionPublicKey));
  record.set_updated_at_unix(updatedAt);
  auto bytes = encodedRecord(record);
  if (!bytes) return fail(bytes.error());
  store(ctx).set(EncryptionKeyStoreKey(owner), *bytes);
  return {};
}

void Keeper::IterateEncryptionKeys(
    const chain::Context& ctx,
    const std::function<bool(std::string_view, std::string_view, int64_t)>& fn) const {
  const uint8_t prefix[] = {kEncryptionKeyPrefix};
  for (auto it = chain::prefixIterator(store(ctx), prefix); it->valid(); it->next()) {
    v1::EncryptionKeyRecord record;
    if (!chain::unmarshal(it->value(), record)) continue;
    if (fn(record.owner(), record.encryption_public_key(), record.updated_at_unix())) return;
  }
}

Result<void> Keeper::chargeServiceFee(const chain::Context& ctx, BytesView payer,
                                      const math::Int& fee) const {
  // Tested before the sign, so without a bank keeper the fee is not examined at all.
  if (fee.isZero() || platform_.bank == nullptr) return {};
  if (fee.isNegative()) {
    return fail(chain::wrapf(ErrInvalidRequest, "service fee: negative fee {}", fee));
  }
  auto sent = platform_.bank->SendCoinsFromAccountToModule(
      ctx, payer, kFeePoolModuleAccount, chain::Coins::of(feeDenom_, fee));
  if (!sent) {
    // The bank's error text is kept, but its code gives way to ErrInvalidRequest. The event below
    // is emitted only after the coins have moved.
    return fail(chain::wrapf(ErrInvalidRequest, "service fee: {}", sent.error().text()));
  }
  ctx.events().emit("korvel.agentkey.service_fee", {{"payer", chain::accAddressToBech32(payer)},
                                                    {"amount_wei", fee.toString()}});
  return {};
}

}  // namespace korvel::agentkey
