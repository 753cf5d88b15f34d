#pragma once
// Test and benchmark fixture: the moderation keeper wired to the real storage and multisig
// keepers on a chain test host, with the accounts, amounts and records the fixtures share.

#include <string>
#include <vector>

#include "chain/address.h"
#include "chain/store.h"
#include "math/int.h"
#include "testing/chain_host/chain_host.h"
#include "x/korvel/keeper/adapters.h"
#include "x/korvel/keeper/keeper.h"
#include "x/multisig/keeper/keeper.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/module_services.h"
#include "x/storage/types/deal_records.h"

namespace korvel::moderation::testing {

inline constexpr int64_t kGenesisTime = 1'700'000'000;
inline constexpr std::string_view kDenom = "akvl";

inline Bytes account(uint8_t fill) { return Bytes(20, fill); }
inline std::string bech(uint8_t fill) { return chain::accAddressToBech32(account(fill)); }
inline const std::string kAuthority = bech(0xa0);
inline const std::string kOperator = bech(0x0f);

// n KVL in wei.
inline math::Int kvl(int64_t n) { return math::Int(n) * math::Int(1'000'000'000'000'000'000ull); }

inline storage::v1::Intent liveIntent(const std::string& id, const std::string& user = bech(0x50)) {
  storage::v1::Intent i;
  i.set_intent_id(id);
  i.set_user(user);
  i.set_file_root("root-" + id);
  i.set_file_size(1000);
  i.set_segment_size(1000);
  i.set_status(std::string(storage::kIntentFinalized));
  i.set_storage_status(std::string(storage::kStorageActive));
  return i;
}

// A well-formed envelope for a committee member.
inline v1::ReportKeyEnvelope envelopeFor(const std::string& member) {
  v1::ReportKeyEnvelope e;
  e.set_recipient(member);
  e.set_algorithm("AES-256-GCM/ecdh-wrap-v1");
  e.set_ephemeral_public_key("02" + std::string(64, 'a'));
  e.set_nonce("nonce");
  e.set_salt(std::string(32, '0'));
  e.set_encrypted_data_key("wrapped");
  return e;
}

// The test host with the storage, multisig and moderation stores mounted and the real storage
// and multisig keepers behind the moderation keeper's services.
struct ModerationWiring {
  ModerationWiring()
      : storageKey_(host_.storeKey("storage")),
        multisigKey_(host_.storeKey("multisig")),
        moderationKey_(host_.storeKey("korvel")),
        storageKeeper_(storageKey_, host_.bank(), host_.accounts(), host_.staking(),
                       &host_.router(), kAuthority, std::string(kDenom)),
        services_(storageKeeper_),
        multisigKeeper_(host_.codec(), multisigKey_, kAuthority),
        storageAdapter_(storageKeeper_),
        bankAdapter_(host_.bank()),
        multisigAdapter_(multisigKeeper_),
        keeper_(host_.codec(), moderationKey_, kAuthority, &storageAdapter_, &bankAdapter_,
                &multisigAdapter_, std::string(kDenom)) {
    host_.accounts().addModuleAccount("storage");
    host_.accounts().addModuleAccount("feepool");
    storageKeeper_.SetNeighbourServices(services_.all());
    multisigKeeper_.SetRouter(host_.router());
  }

  ::korvel::testing::ChainHost host_;
  const chain::StoreKey& storageKey_;
  const chain::StoreKey& multisigKey_;
  const chain::StoreKey& moderationKey_;
  storage::Keeper storageKeeper_;
  storage::ModuleServices services_;
  multisig::Keeper multisigKeeper_;
  StorageKeeperAdapter storageAdapter_;
  BankKeeperAdapter bankAdapter_;
  MultisigKeeperAdapter multisigAdapter_;
  Keeper keeper_;
  std::vector<std::string> members_ = {bech(0x11), bech(0x12), bech(0x13)};
};

}  // namespace korvel::moderation::testing
