#pragma once
// The agent-key keeper: the module's store (parameters, keys with their per-master index,
// encryption keys), the service fee charge, and the spend check behind the allowance-ledger
// hook. It owns no state of its own and is copied freely; the host builds it and may leave any
// platform keeper out, which skips the step that needs it.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "chain/accounts.h"
#include "chain/authz.h"
#include "chain/bank.h"
#include "chain/context.h"
#include "chain/evm.h"
#include "chain/feegrant.h"
#include "chain/router.h"
#include "korvel/agentkey/v1/agentkey.pb.h"
#include "math/int.h"
#include "util/error.h"
#include "x/agentkey/types/hooks.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::agentkey {

// The platform keepers the host hands over; each may be absent.
struct PlatformKeepers {
  const chain::AccountKeeper* accounts = nullptr;
  chain::BankKeeper* bank = nullptr;
  chain::AuthzKeeper* authz = nullptr;
  chain::FeeGrantKeeper* feeGrant = nullptr;
  const chain::MsgServiceRouter* router = nullptr;
  chain::EvmKeeper* evm = nullptr;
};

class Keeper final : public storage::AgentKeyLookup, public AllowanceLedger {
 public:
  template <class T>
  using Visit = std::function<bool(const T&)>;  // returns true to stop

  Keeper(const chain::StoreKey& storeKey, PlatformKeepers platform, std::string authority,
         std::string feeDenom)
      : storeKey_(&storeKey),
        platform_(platform),
        authority_(std::move(authority)),
        feeDenom_(std::move(feeDenom)) {}

  chain::KVStore& store(const chain::Context& ctx) const { return ctx.store(*storeKey_); }
  const PlatformKeepers& platform() const { return platform_; }
  const std::string& Authority() const { return authority_; }
  const std::string& FeeDenom() const { return feeDenom_; }

  // --- parameters ---
  // The defaults when absent or undecodable; else the stored set through WithDefaults.
  v1::Params GetParams(const chain::Context& ctx) const;
  // As given: no validation, no defaults.
  Result<void> SetParams(const chain::Context& ctx, const v1::Params& params) const;

  // --- agent keys ---
  // By the address text exactly as given; absent or undecodable: nothing.
  std::optional<v1::AgentKey> GetKey(const chain::Context& ctx,
                                     std::string_view agentAddress) const override;
  // The record and its master index entry; an older index entry is never removed.
  Result<void> SetKey(const chain::Context& ctx, const v1::AgentKey& key) const;
  // By agent address; undecodable records are skipped.
  void IterateKeys(const chain::Context& ctx, const Visit<v1::AgentKey>& fn) const;
  // The master's index in agent address order; entries whose key is missing are skipped. The
  // master text is used as given.
  void IterateKeysByMaster(const chain::Context& ctx, std::string_view master,
                           const Visit<v1::AgentKey>& fn) const;
  // Revoked keys count.
  uint64_t CountKeysFor(const chain::Context& ctx, std::string_view master) const;
  // One more than the highest ordinal among the master's keys; 1 for the first.
  uint64_t NextKeyOrdinal(const chain::Context& ctx, std::string_view master) const;

  // --- encryption keys ---
  std::optional<v1::EncryptionKeyRecord> GetEncryptionKey(const chain::Context& ctx,
                                                          std::string_view owner) const;
  Result<void> SetEncryptionKey(const chain::Context& ctx, std::string_view owner,
                                std::string_view encryptionPublicKey, int64_t updatedAt) const;
  void IterateEncryptionKeys(
      const chain::Context& ctx,
      const std::function<bool(std::string_view owner, std::string_view key, int64_t updatedAt)>&
          fn) const;

  // --- fees ---
  // A zero fee, or no bank keeper: nothing. Otherwise one coin of the fee denomination from
  // the payer to "feepool" and the service_fee event; a failed transfer, or a negative fee, is
  // 1201 wrapped "service fee: ...".
  Result<void> chargeServiceFee(const chain::Context& ctx, BytesView payer,
                                const math::Int& fee) const;

  // --- the allowance-ledger hook ---
  Result<void> SpendForAuthz(const chain::Context& ctx, std::string_view allowanceId,
                             const google::protobuf::Message& msg) const override;

 private:
  const chain::StoreKey* storeKey_;
  PlatformKeepers platform_;
  std::string authority_;
  std::string feeDenom_;
};

}  // namespace korvel::agentkey
