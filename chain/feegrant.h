#pragma once
// Fee allowances: a granter pays a grantee's transaction fees up to the allowance. Allowances
// are stored packed (Any); BasicAllowance (spend limit, expiration) is the kind this chain
// checks when fees are paid.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chain/codec.h"
#include "chain/coins.h"
#include "chain/context.h"
#include "chain/router.h"

namespace korvel::chain {

inline const RegisteredError kErrFeeLimitExceeded =
    registerError("feegrant", 2, "fee limit exceeded", kGrpcInvalidArgument);
inline const RegisteredError kErrFeeLimitExpired =
    registerError("feegrant", 3, "fee allowance expired", kGrpcInvalidArgument);

class FeeGrantKeeper {
 public:
  FeeGrantKeeper(const StoreKey& key, const InterfaceRegistry& registry)
      : key_(key), registry_(registry) {}

  // Refuses a pair that already has an allowance (kErrInvalidRequest "fee allowance already
  // exists") and a basic allowance that has expired or has a bad spend limit.
  Result<void> GrantAllowance(const Context& ctx, BytesView granter, BytesView grantee,
                              const Message& allowance);
  // The allowance of the pair; kErrNotFound wrapped "fee-grant not found" when there is none.
  Result<std::unique_ptr<Message>> GetAllowance(const Context& ctx, BytesView granter,
                                                BytesView grantee) const;
  // Overwrites an existing allowance; kErrNotFound when there is none.
  Result<void> UpdateAllowance(const Context& ctx, BytesView granter, BytesView grantee,
                               const Message& allowance);
  // kErrNotFound when there is none.
  Result<void> RevokeAllowance(const Context& ctx, BytesView granter, BytesView grantee);
  // Charges fee against a basic allowance: refuses an expired one (and removes it) and a fee
  // above the spend limit; lowers the limit by the fee, removing an allowance used up.
  Result<void> UseGrantedFees(const Context& ctx, BytesView granter, BytesView grantee,
                              const Coins& fee);

  // The fee-grant section of the app state: {"allowances":[{"granter","grantee","allowance"}]}
  // in proto-JSON, each allowance with its "@type". Export lists every stored allowance in store
  // order. Import writes each back as it stands, one past its expiration included (the session
  // close reads what is left of a legacy allowance), and refuses a bad address, an unregistered
  // kind, a malformed spend limit and a pair listed twice.
  Result<void> validateGenesis(std::string_view json) const;
  Result<void> initGenesis(const Context& ctx, std::string_view json);
  Result<std::string> exportGenesis(const Context& ctx) const;

  // BasicAllowance as a fee allowance; MsgGrantAllowance and MsgRevokeAllowance (signer granter).
  void registerInterfaces(InterfaceRegistry& registry) const;
  void registerServices(Configurator& cfg);

 private:
  // A registered kind with a well-formed spend limit; check adds the expiration.
  Result<void> checkForm(const Message& allowance) const;
  Result<void> check(const Context& ctx, const Message& allowance) const;
  struct GenesisGrant;
  Result<std::vector<GenesisGrant>> parseGenesis(std::string_view json) const;
  void write(const Context& ctx, BytesView granter, BytesView grantee, const Message& allowance);

  const StoreKey& key_;
  const InterfaceRegistry& registry_;
};

}  // namespace korvel::chain
