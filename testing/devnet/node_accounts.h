#pragma once
// The accounts a node keeps beside the modules: number, sequence and public key of every
// account that has received coins, in a store of their own so that they commit with the block.
// Answers the framework's account query and the fee market's parameter query.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chain/errors.h"
#include "chain/module.h"
#include "chain/multi_store.h"
#include "cosmos/auth/v1beta1/auth.pb.h"
#include "util/bytes.h"

namespace korvel::testing {

inline const RegisteredError kErrInvalidPubKey =
    chain::registerError("sdk", 8, "invalid pubkey", 3);
inline const RegisteredError kErrKeyNotFound = chain::registerError("sdk", 22, "key not found", 5);
inline const RegisteredError kErrWrongSequence =
    chain::registerError("sdk", 32, "incorrect account sequence", 3);

class NodeAccounts final : public chain::AppModule {
 public:
  // minGasPriceWei: the fee market's minimum, in wei per gas.
  NodeAccounts(const chain::StoreKey& key, uint64_t minGasPriceWei)
      : key_(key), minGasPriceWei_(minGasPriceWei) {}

  std::string_view name() const override { return "auth"; }
  uint64_t consensusVersion() const override { return 1; }
  // {"accounts":[{"address","account_number","sequence","public_key"}]}: number and sequence as
  // decimal text, the key as hex (empty before the account's first transaction), in store order.
  std::string defaultGenesis(const chain::Codec&) const override { return R"({"accounts":[]})"; }
  Result<void> validateGenesis(const chain::Codec&, std::string_view json) const override;
  Result<void> initGenesis(chain::Context& ctx, const chain::Codec&,
                           std::string_view json) override;
  Result<std::string> exportGenesis(chain::Context& ctx, const chain::Codec&) const override;

  std::optional<cosmos::auth::v1beta1::BaseAccount> get(const chain::Context& ctx,
                                                        BytesView address) const;
  // The account, made with the next account number when it is new.
  cosmos::auth::v1beta1::BaseAccount getOrCreate(const chain::Context& ctx,
                                                 BytesView address) const;
  void set(const chain::Context& ctx, BytesView address,
           const cosmos::auth::v1beta1::BaseAccount& account) const;
  // The 33-byte key the account has signed with; empty before its first transaction.
  static Bytes publicKeyOf(const cosmos::auth::v1beta1::BaseAccount& account);
  static void setPublicKey(cosmos::auth::v1beta1::BaseAccount& account, BytesView key);

  uint64_t minGasPriceWei() const { return minGasPriceWei_; }

  // The framework's account query and the fee market's parameters; this object must outlive
  // the router.
  void registerQueries(chain::QueryRouter& router) const;

 private:
  static constexpr uint8_t kAccountPrefix = 0x01;  // + address: the account record
  static constexpr uint8_t kNextNumberKey = 0x02;  // 8 bytes big-endian

  static Bytes accountKey(BytesView address);
  // The number the next new account gets; 0 when none is stored.
  uint64_t nextNumber(const chain::Context& ctx) const;
  void setNextNumber(const chain::Context& ctx, uint64_t next) const;

  const chain::StoreKey& key_;
  uint64_t minGasPriceWei_;
};

}  // namespace korvel::testing
