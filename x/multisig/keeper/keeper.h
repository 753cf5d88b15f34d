#pragma once
// The multisig keeper: the module's store with its records and indexes, the membership reads
// other modules and the host use, the executor of proposals, and genesis import and export. It
// owns no state of its own and is copied freely; the host wires the router and the gates
// before it hands the keeper to the module.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/any.pb.h>
#include <google/protobuf/repeated_ptr_field.h>

#include "chain/bank.h"
#include "chain/codec.h"
#include "chain/context.h"
#include "chain/router.h"
#include "korvel/multisig/v1/genesis.pb.h"
#include "korvel/multisig/v1/multisig.pb.h"
#include "util/error.h"
#include "x/multisig/types/wallet_members.h"

namespace korvel::multisig {

// Vetoes on the messages a wallet may run; either may be left unset.
class ValidatorGate {
 public:
  virtual ~ValidatorGate() = default;
  virtual Result<void> CheckMsg(const chain::Context& ctx,
                                const google::protobuf::Message& msg) const = 0;
};

class UpgradeGate {
 public:
  virtual ~UpgradeGate() = default;
  virtual Result<void> CheckUpgradeMsg(const chain::Context& ctx,
                                       const google::protobuf::Message& msg) const = 0;
};

using PackedMessages = google::protobuf::RepeatedPtrField<google::protobuf::Any>;

class Keeper final : public WalletMembersReader {
 public:
  template <class T>
  using Visit = std::function<bool(const T&)>;  // returns true to stop

  // bank and denom are held for the host's wiring; no operation of the module uses them.
  Keeper(const chain::Codec& cdc, const chain::StoreKey& storeKey, std::string authority,
         chain::BankKeeper* bank = nullptr, std::string denom = {});

  // --- host wiring ---
  // Without a router every execution fails.
  void SetRouter(const chain::MsgServiceRouter& router) { router_ = &router; }
  void SetValidatorGate(const ValidatorGate& gate) { validatorGate_ = &gate; }
  void SetUpgradeGate(const UpgradeGate& gate) { upgradeGate_ = &gate; }
  const std::string& Authority() const { return authority_; }
  chain::BankKeeper* Bank() const { return bank_; }
  const std::string& Denom() const { return denom_; }
  const chain::Codec& codec() const { return *cdc_; }
  chain::KVStore& store(const chain::Context& ctx) const { return ctx.store(*storeKey_); }

  // --- records ---
  // Stored as they are; authority "" and max_members 20 when absent or undecodable.
  v1::Params GetParams(const chain::Context& ctx) const;
  Result<void> SetParams(const chain::Context& ctx, const v1::Params& params) const;
  // Absent or undecodable: nothing.
  std::optional<v1::Wallet> GetWallet(const chain::Context& ctx, std::string_view walletId) const;
  // Writes the record and keeps the member index, the address index and the count true.
  Result<void> SetWallet(const chain::Context& ctx, const v1::Wallet& wallet) const;
  std::optional<v1::Proposal> GetProposal(const chain::Context& ctx,
                                          std::string_view proposalId) const;
  // Touches no index.
  Result<void> SetProposal(const chain::Context& ctx, const v1::Proposal& proposal) const;
  // By wallet id bytes; records that do not decode are skipped.
  void IterateWallets(const chain::Context& ctx, const Visit<v1::Wallet>& fn) const;
  // The stored count, or while it is absent a scan of the records.
  uint64_t CountWallets(const chain::Context& ctx) const;
  // Member index entries of the account; 0 for an empty text.
  uint64_t CountWalletsByMember(const chain::Context& ctx, std::string_view member) const;
  // Through the address index; found only when the wallet it names still has that address.
  std::optional<v1::Wallet> walletByAddress(const chain::Context& ctx,
                                            std::string_view walletAddress) const;

  // --- index upkeep ---
  bool WalletIndexesReady(const chain::Context& ctx) const;
  // Rewrites the address index and the count from the records; answers the count.
  Result<uint64_t> RebuildWalletIndexes(const chain::Context& ctx) const;
  // Rebuilds and sets the marker once; afterwards one read.
  Result<void> EnsureWalletIndexes(const chain::Context& ctx) const;

  // --- membership reads ---
  std::optional<v1::Wallet> WalletByAddress(const chain::Context& ctx,
                                            std::string_view walletAddress) const;
  bool HasWalletAddress(const chain::Context& ctx, std::string_view walletAddress) const;
  WalletMembersAnswer WalletMembers(const chain::Context& ctx,
                                    std::string_view walletAddress) const override;
  // The wallets the text is a member of, by wallet id; the text is used as given.
  std::vector<v1::Wallet> WalletsByMember(const chain::Context& ctx, std::string_view member) const;
  // The wallet at that address, else the wallet with the smallest id that the address created
  // and is a member of.
  std::optional<v1::Wallet> WalletEntity(const chain::Context& ctx, std::string_view address) const;

  // --- execution ---
  // Runs the messages in order on ctx as the wallet: each must be signed by the wallet address
  // alone, pass the gates and have a handler. Plain errors, but for the signer rule (1309).
  Result<void> ExecuteMessages(chain::Context& ctx, const v1::Wallet& wallet,
                               const PackedMessages& messages) const;

  // --- genesis ---
  Result<void> InitGenesis(const chain::Context& ctx, const v1::GenesisState& state) const;
  v1::GenesisState ExportGenesis(const chain::Context& ctx) const;

 private:
  // The count entry as a number: absent, or longer than 8 bytes, is nothing; shorter values
  // read as big-endian with the missing high bytes zero.
  std::optional<uint64_t> storedCount(const chain::Context& ctx) const;
  void writeCount(const chain::Context& ctx, uint64_t count) const;

  const chain::Codec* cdc_;
  const chain::StoreKey* storeKey_;
  std::string authority_;
  chain::BankKeeper* bank_;
  std::string denom_;
  const chain::MsgServiceRouter* router_ = nullptr;
  const ValidatorGate* validatorGate_ = nullptr;
  const UpgradeGate* upgradeGate_ = nullptr;
};

}  // namespace korvel::multisig
