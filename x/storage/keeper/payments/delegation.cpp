/*
 * Turns legacy delegate and undelegate messages into staking module messages and sends them
 * through the message router. Both entry points take the same path: parse and check the input,
 * read the delegator's balance, route the staking message, then read the balance again. The
 * difference between the two balances is how rewards paid along the way are found, so nothing else
 * may move the delegator's coins between the reads. The delegation is looked up again after
 * routing, and that fresh figure goes into the event and the response. Nothing is rolled back here
 * on an error, so callers should pass a context they can discard.
 */
#include "x/storage/keeper/payments/delegation.h"

#include <string>

#include "chain/address.h"
#include "chain/coins.h"
#include "chain/errors.h"
#include "chain/staking.h"
#include "config/address.h"
#include "cosmos/staking/v1beta1/tx.pb.h"
#include "util/quote.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/params.h"

namespace korvel::storage {

namespace staking = cosmos::staking::v1beta1;

namespace {

Error invalid(std::string_view detail) { return chain::wrap(ErrInvalidRequest, detail); }

// Accepts the validator's operator address or, failing that, any form the legacy conversion takes,
// such as 0x hex. The second route ends in an account address whose bytes are used unchanged as
// the operator address. When both fail, the reported reason comes from the legacy route, not from
// the first parse.
Result<Bytes> resolveValidator(std::string_view text) {
  if (auto op = chain::valAddressFromBech32(text)) return op;
  auto bech = config::LegacyAddressToBech32(text);
  if (!bech) {
    return fail(chain::wrapf(ErrInvalidRequest, "invalid validator {}: {}", quote(text),
                             bech.error().text()));
  }
  auto account = chain::accAddressFromBech32(*bech);
  if (!account) {
    return fail(chain::wrapf(ErrInvalidRequest, "invalid validator {}: {}", quote(text),
                             account.error().text()));
  }
  return account;
}

// A failed lookup and a validator that is not bonded give the same refusal. Only delegation calls
// this, so stake can still be taken back from a validator that has left the bonded set.
Result<void> bondedValidator(const Keeper& keeper, const chain::Context& ctx, BytesView op) {
  auto v = keeper.staking().GetValidator(ctx, op);
  if (!v || v->status != chain::BondStatus::Bonded) return fail(invalid("validator is not active"));
  return {};
}

// The flag separates "no delegation" from a delegation worth zero tokens, which the amount alone
// cannot do.
struct Stake {
  math::Int tokens;
  bool found = false;
};

Result<Stake> delegationWei(const Keeper& keeper, const chain::Context& ctx, BytesView delegator,
                            BytesView op) {
  auto d = keeper.staking().GetDelegation(ctx, delegator, op);
  if (!d) {
    // A missing delegation is a normal result with zero tokens, not an error. The second lookup
    // after a full undelegation relies on this to report 0; other errors still go to the caller.
    if (d.error().is(chain::kErrNoDelegation)) return Stake{};
    return fail(d.error());
  }
  auto v = keeper.staking().GetValidator(ctx, op);
  if (!v) return fail(v.error());
  // Delegations are stored as shares, and their worth in tokens depends on the validator's current
  // totals, hence the second lookup.
  return Stake{v->TokensFromShares(d->shares), true};
}

Result<chain::Coin> delegationCoin(const Keeper& keeper, const chain::Context& ctx,
                                   const math::Int& amount) {
  auto denom = keeper.staking().BondDenom(ctx);
  if (!denom) return fail(denom.error());
  return chain::Coin{*denom, amount};
}

// Runs the staking handler on the caller's own context, so its writes are visible to the balance
// and delegation reads that follow. The handler's response is dropped; callers learn the outcome
// from those reads.
Result<void> routeMsg(const Keeper& keeper, chain::Context& ctx, const chain::Message& msg) {
  const chain::MsgServiceRouter* router = keeper.router();
  if (router == nullptr) return fail(invalid("msg service router is not configured"));
  const chain::MsgHandler* handler = router->Handler(msg);
  if (handler == nullptr) {
    return fail(chain::wrapf(ErrInvalidRequest, "no handler for {}",
                             msg.GetDescriptor()->full_name()));
  }
  auto r = (*handler)(ctx, msg);
  if (!r) return fail(r.error());
  return {};
}

// Rewards are what the balance gained once the spent coins are added back. With 5000 KVL before,
// 1000 KVL delegated and 77 wei of rewards, the balance ends at 4000 KVL plus 77 wei, and the
// result is 77. A negative result becomes zero.
math::Int settledRewards(const math::Int& before, const math::Int& after, const math::Int& spent) {
  math::Int w = after - before + spent;
  return w.isNegative() ? math::Int() : w;
}

void emitAutoWithdraw(const chain::Context& ctx, const std::string& delegator, BytesView op,
                      const math::Int& withdrawn) {
  if (!withdrawn.isPositive()) return;
  ctx.events().emit("korvel.storage.auto_withdraw", {{"delegator", delegator},
                                                     {"validator", chain::valAddressToBech32(op)},
                                                     {"amount_wei", withdrawn.toString()}});
}

Result<math::Int> positiveDelegationAmount(std::string_view text) {
  math::Int amount;
  // Empty text skips parsing and leaves the amount at zero, so it gets the "must be positive"
  // refusal and not a parse error.
  if (!text.empty()) {
    auto v = math::Int::fromString(text);
    if (!v) return fail(chain::wrapf(ErrInvalidRequest, "invalid amount: {}", v.error().text()));
    amount = *v;
  }
  if (!amount.isPositive()) return fail(invalid("amount must be positive"));
  return amount;
}

// Works for both staking messages because they share these field names. The validator is encoded
// again from its bytes, so an operator given as hex reaches the staking module as bech32.
template <class M>
M stakingMsg(const std::string& delegator, BytesView op, const chain::Coin& coin) {
  M m;
  m.set_delegator_address(delegator);
  m.set_validator_address(chain::valAddressToBech32(op));
  m.mutable_amount()->set_denom(coin.denom);
  m.mutable_amount()->set_amount(coin.amount.toString());
  return m;
}

}  // namespace

math::Int MinLegacyDelegation() { return math::Int(1000) * math::Int(kWeiPerKvl); }

Result<v1::MsgLegacyDelegateStakeResponse> LegacyDelegateStakeAs(
    const Keeper& keeper, chain::Context& ctx, const v1::MsgLegacyDelegateStake& msg) {
  auto delegator = chain::accAddressFromBech32(msg.delegator());
  if (!delegator) {
    return fail(
        chain::wrapf(ErrInvalidRequest, "invalid delegator: {}", delegator.error().text()));
  }
  auto amount = positiveDelegationAmount(msg.amount());
  if (!amount) return fail(amount.error());
  // The minimum applies to each message; stake already held does not count towards it. Exactly
  // 1000 KVL passes and one wei less is refused.
  if (*amount < MinLegacyDelegation()) {
    return fail(invalid("delegate amount is below the minimum of 1000 KVL"));
  }
  auto op = resolveValidator(msg.validator());
  if (!op) return fail(op.error());
  if (auto r = bondedValidator(keeper, ctx, *op); !r) return fail(r.error());
  auto coin = delegationCoin(keeper, ctx, *amount);
  if (!coin) return fail(coin.error());

  const math::Int before = keeper.Bank().GetBalance(ctx, *delegator, coin->denom).amount;
  if (auto r = routeMsg(keeper, ctx, stakingMsg<staking::MsgDelegate>(msg.delegator(), *op, *coin));
      !r) {
    return fail(r.error());
  }
  const math::Int after = keeper.Bank().GetBalance(ctx, *delegator, coin->denom).amount;
  // The delegated amount has left the balance, so it is passed as spent; without it the rewards
  // would be hidden behind the outflow.
  emitAutoWithdraw(ctx, msg.delegator(), *op, settledRewards(before, after, *amount));

  auto stake = delegationWei(keeper, ctx, *delegator, *op);
  if (!stake) return fail(stake.error());
  ctx.events().emit("korvel.storage.delegate_stake",
                    {{"delegator", msg.delegator()},
                     {"validator", chain::valAddressToBech32(*op)},
                     {"amount_wei", amount->toString()},
                     {"delegated_stake_wei", stake->tokens.toString()}});
  v1::MsgLegacyDelegateStakeResponse resp;
  resp.set_delegator(msg.delegator());
  // Echoes the validator text as the sender wrote it, while the events carry the bech32 operator
  // form.
  resp.set_validator(msg.validator());
  resp.set_amount(amount->toString());
  resp.set_delegated_stake(stake->tokens.toString());
  return resp;
}

Result<v1::MsgLegacyUndelegateStakeResponse> LegacyUndelegateStakeAs(
    const Keeper& keeper, chain::Context& ctx, const v1::MsgLegacyUndelegateStake& msg) {
  auto delegator = chain::accAddressFromBech32(msg.delegator());
  if (!delegator) {
    return fail(
        chain::wrapf(ErrInvalidRequest, "invalid delegator: {}", delegator.error().text()));
  }
  auto amount = positiveDelegationAmount(msg.amount());
  if (!amount) return fail(amount.error());
  auto op = resolveValidator(msg.validator());
  if (!op) return fail(op.error());
  auto stake = delegationWei(keeper, ctx, *delegator, *op);
  if (!stake) return fail(stake.error());
  // Checked before the amounts are compared, since a missing delegation has zero tokens and would
  // otherwise be reported as insufficient stake.
  if (!stake->found) return fail(invalid("no delegation found"));
  if (stake->tokens < *amount) {
    return fail(chain::wrapf(ErrInsufficientStake, "insufficient delegated stake: have {} want {}",
                             stake->tokens, *amount));
  }
  auto coin = delegationCoin(keeper, ctx, *amount);
  if (!coin) return fail(coin.error());

  const math::Int before = keeper.Bank().GetBalance(ctx, *delegator, coin->denom).amount;
  if (auto r =
          routeMsg(keeper, ctx, stakingMsg<staking::MsgUndelegate>(msg.delegator(), *op, *coin));
      !r) {
    return fail(r.error());
  }
  const math::Int after = keeper.Bank().GetBalance(ctx, *delegator, coin->denom).amount;
  // Spent is zero because undelegated tokens stay with the staking module until unbonding ends.
  // They are not in the balance yet, so any gain seen here is rewards.
  emitAutoWithdraw(ctx, msg.delegator(), *op, settledRewards(before, after, math::Int()));

  auto left = delegationWei(keeper, ctx, *delegator, *op);
  if (!left) return fail(left.error());
  ctx.events().emit("korvel.storage.undelegate_stake",
                    {{"delegator", msg.delegator()},
                     {"validator", chain::valAddressToBech32(*op)},
                     {"amount_wei", amount->toString()},
                     {"delegated_stake_wei", left->tokens.toString()}});
  v1::MsgLegacyUndelegateStakeResponse resp;
  resp.set_delegator(msg.delegator());
  resp.set_validator(msg.validator());
  // This is the amount that began unbonding, not coins the delegator has already received.
  resp.set_released(amount->toString());
  resp.set_delegated_stake(left->tokens.toString());
  return resp;
}

}  // namespace korvel::storage
