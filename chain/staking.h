#pragma once
// Validators and delegations, as far as the modules read them and delegate or undelegate
// through the router. Shares and tokens are whole units; a validator's tokens per share is
// tokens / delegatorShares, and conversions round down.

#include <string>

#include "chain/bank.h"
#include "chain/context.h"
#include "chain/router.h"
#include "math/int.h"

namespace korvel::chain {

enum class BondStatus : int32_t { Unspecified = 0, Unbonded = 1, Unbonding = 2, Bonded = 3 };

struct Validator {
  Bytes operatorAddress = {};
  Bytes consensusAddress = {};
  BondStatus status = BondStatus::Unbonded;
  math::Int tokens = {};
  math::Int delegatorShares = {};

  std::string operatorBech32() const;
  // floor(shares * tokens / delegatorShares); 0 when the validator has no shares.
  math::Int TokensFromShares(const math::Int& shares) const;
};

struct Delegation {
  Bytes delegator = {};
  Bytes validator = {};
  math::Int shares = {};
};

inline const RegisteredError kErrNoValidatorFound =
    registerError("staking", 3, "validator does not exist", kGrpcNotFound);
inline const RegisteredError kErrNoDelegation =
    registerError("staking", 19, "no delegation for (address, validator) tuple", kGrpcNotFound);
inline const RegisteredError kErrNotEnoughDelegationShares =
    registerError("staking", 22, "not enough delegation shares", kGrpcInvalidArgument);
inline const RegisteredError kErrBadDenom =
    registerError("staking", 35, "invalid coin denomination", kGrpcInvalidArgument);

inline constexpr int64_t kUnbondingSeconds = 21 * 24 * 3600;

class StakingKeeper {
 public:
  // Bonded tokens sit in "bonded_tokens_pool", the others in "not_bonded_tokens_pool"; rewards
  // are paid from "distribution". The host registers those module accounts.
  StakingKeeper(const StoreKey& key, BankKeeper& bank, std::string bondDenom)
      : key_(key), bank_(bank), bondDenom_(std::move(bondDenom)) {}

  Result<std::string> BondDenom(const Context& ctx) const;
  Result<Validator> GetValidator(const Context& ctx, BytesView operatorAddress) const;
  Result<Validator> GetValidatorByConsAddr(const Context& ctx, BytesView consensusAddress) const;
  Result<Delegation> GetDelegation(const Context& ctx, BytesView delegator,
                                   BytesView validator) const;

  // Pays the pending rewards of the pair first, then moves the coins and the shares.
  Result<void> Delegate(const Context& ctx, BytesView delegator, BytesView validator,
                        const Coin& amount);
  // The tokens leave the delegation for unbonding (they do not reach the balance). Returns the
  // completion time in unix seconds.
  Result<int64_t> Undelegate(const Context& ctx, BytesView delegator, BytesView validator,
                             const Coin& amount);

  // Test and genesis set-up.
  Result<void> setValidator(const Context& ctx, const Validator& v);
  // Rewards the pair has earned; paid to the delegator at its next delegate or undelegate.
  void setPendingRewards(const Context& ctx, BytesView delegator, BytesView validator,
                         const math::Int& amount);

  void registerInterfaces(InterfaceRegistry& registry) const;
  void registerServices(Configurator& cfg);

 private:
  Result<void> payRewards(const Context& ctx, BytesView delegator, BytesView validator);
  void writeValidator(const Context& ctx, const Validator& v) const;
  void writeShares(const Context& ctx, BytesView delegator, BytesView validator,
                   const math::Int& shares) const;
  Result<Coin> checkAmount(const Coin& amount) const;

  const StoreKey& key_;
  BankKeeper& bank_;
  std::string bondDenom_;
};

}  // namespace korvel::chain
