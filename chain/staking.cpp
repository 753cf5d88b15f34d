/*
 * Keeps validators, delegations and pending rewards as records in one store, and moves the
 * matching coins through the bank. Delegate and Undelegate take the same path: load the validator,
 * check the request, pay the pair's rewards, move coins between accounts or pools where needed,
 * then write the validator and the delegation. Both change the validator's share total and the
 * delegation by the same number of shares, and those two writes belong together. registerServices
 * puts the two calls behind the message router, turning bech32 addresses and protobuf coins into
 * the keeper's types first.
 */
#include "chain/staking.h"

#include <nlohmann/json.hpp>

#include "chain/address.h"
#include "cosmos/staking/v1beta1/tx.pb.h"
#include "util/hex.h"

namespace korvel::chain {

namespace {

// Layout: 0x21 | operator -> validator (JSON); 0x22 | consensus address -> operator;
// 0x31 | len(delegator) | delegator | validator -> shares (decimal); 0x40 | same -> rewards.
constexpr uint8_t kValidatorKey = 0x21;
constexpr uint8_t kConsPrefix = 0x22;
constexpr uint8_t kDelegationPrefix = 0x31;
constexpr uint8_t kRewardPrefix = 0x40;

Bytes prefixed(uint8_t p, BytesView rest) {
  Bytes k;
  k.reserve(1 + rest.size());
  k.push_back(p);
  append(k, rest);
  return k;
}

// The length byte marks where the delegator ends. Without it, delegator AA BB with validator CC
// and delegator AA with validator BB CC would both give AA BB CC after the prefix. The validator
// needs no length because it ends the key.
Bytes pairKey(uint8_t p, BytesView delegator, BytesView validator) {
  Bytes k;
  k.reserve(2 + delegator.size() + validator.size());
  k.push_back(p);
  k.push_back(addressLengthPrefix(delegator));
  append(k, delegator);
  append(k, validator);
  return k;
}

math::Int amountOf(const std::optional<Bytes>& raw) {
  // A missing record counts as zero, so callers need no separate case for a pair without rewards.
  // Text that is not a number means a damaged store, and throws instead of becoming an ordinary
  // failure.
  if (!raw) return math::Int(0);
  auto v = math::Int::fromString(asChars(*raw));
  if (!v) throw std::logic_error("staking store holds a malformed amount");
  return *v;
}

Result<Validator> decodeValidator(BytesView raw) {
  // The last argument turns parse exceptions off, so bad JSON comes back as a discarded value that
  // can be tested.
  auto j = nlohmann::json::parse(asChars(raw), nullptr, false);
  if (j.is_discarded()) return fail("staking store holds a malformed validator");
  Validator v;
  auto op = hexDecode(j.value("operator", ""));
  auto cons = hexDecode(j.value("consensus", ""));
  auto tokens = math::Int::fromString(j.value("tokens", ""));
  auto shares = math::Int::fromString(j.value("shares", ""));
  if (!op || !cons || !tokens || !shares) return fail("staking store holds a malformed validator");
  v.operatorAddress = *op;
  v.consensusAddress = *cons;
  // A record without a status reads as 0, Unspecified, which poolOf puts with the tokens that are
  // not bonded.
  v.status = static_cast<BondStatus>(j.value("status", 0));
  v.tokens = *tokens;
  v.delegatorShares = *shares;
  return v;
}

const char* poolOf(BondStatus s) {
  return s == BondStatus::Bonded ? "bonded_tokens_pool" : "not_bonded_tokens_pool";
}

}  // namespace

std::string Validator::operatorBech32() const { return valAddressToBech32(operatorAddress); }

// Multiplies before dividing, so that precision is lost only once: 10 shares of a validator with
// 95 tokens and 100 shares give 950 / 100 = 9, while 95 / 100 first would give 0. The zero test
// keeps the division defined.
math::Int Validator::TokensFromShares(const math::Int& shares) const {
  if (delegatorShares.isZero()) return math::Int(0);
  return (shares * tokens).floorDiv(delegatorShares);
}

Result<std::string> StakingKeeper::BondDenom(const Context&) const { return bondDenom_; }

Result<Validator> StakingKeeper::GetValidator(const Context& ctx, BytesView op) const {
  auto raw = ctx.store(key_).get(prefixed(kValidatorKey, op));
  if (!raw) return fail(wrapf(kErrNoValidatorFound, "{}", valAddressToBech32(op)));
  return decodeValidator(*raw);
}

Result<Validator> StakingKeeper::GetValidatorByConsAddr(const Context& ctx, BytesView cons) const {
  // The index holds just the operator address, so validator data lives in one record and a change
  // to tokens or status need not be copied here.
  auto op = ctx.store(key_).get(prefixed(kConsPrefix, cons));
  if (!op) return fail(wrapf(kErrNoValidatorFound, "consensus address {}", hexEncode(cons)));
  return GetValidator(ctx, *op);
}

Result<Delegation> StakingKeeper::GetDelegation(const Context& ctx, BytesView delegator,
                                                BytesView validator) const {
  auto raw = ctx.store(key_).get(pairKey(kDelegationPrefix, delegator, validator));
  if (!raw) return fail(Error::of(kErrNoDelegation));
  return Delegation{Bytes(delegator.begin(), delegator.end()),
                    Bytes(validator.begin(), validator.end()), amountOf(raw)};
}

void StakingKeeper::writeValidator(const Context& ctx, const Validator& v) const {
  // ordered_json writes the fields in the order they are assigned, so reordering these lines
  // changes the stored bytes.
  nlohmann::ordered_json j;
  j["operator"] = hexEncode(v.operatorAddress);
  j["consensus"] = hexEncode(v.consensusAddress);
  j["status"] = static_cast<int32_t>(v.status);
  j["tokens"] = v.tokens.toString();
  j["shares"] = v.delegatorShares.toString();
  ctx.store(key_).set(prefixed(kValidatorKey, v.operatorAddress), asBytes(j.dump()));
  // Validators without a consensus address get no index entry; otherwise they would all overwrite
  // the one key made of the bare prefix.
  if (!v.consensusAddress.empty()) {
    ctx.store(key_).set(prefixed(kConsPrefix, v.consensusAddress), v.operatorAddress);
  }
}

// Stores shares as the pair's new total, not as a change to it.
void StakingKeeper::writeShares(const Context& ctx, BytesView delegator, BytesView validator,
                                const math::Int& shares) const {
  Bytes k = pairKey(kDelegationPrefix, delegator, validator);
  // Zero is kept as no record at all, so after a full undelegation GetDelegation answers
  // kErrNoDelegation instead of a delegation of 0 shares.
  if (shares.isZero()) {
    ctx.store(key_).remove(k);
  } else {
    ctx.store(key_).set(k, asBytes(shares.toString()));
  }
}

Result<void> StakingKeeper::setValidator(const Context& ctx, const Validator& v) {
  // The operator is the record's key, and an empty one would leave only the prefix byte.
  if (v.operatorAddress.empty())
    return fail(wrap(kErrInvalidAddress, "validator without operator"));
  writeValidator(ctx, v);
  return {};
}

// Replaces whatever was pending for the pair; it does not add to it.
void StakingKeeper::setPendingRewards(const Context& ctx, BytesView delegator, BytesView validator,
                                      const math::Int& amount) {
  ctx.store(key_).set(pairKey(kRewardPrefix, delegator, validator), asBytes(amount.toString()));
}

// Pays everything pending for the pair, or does nothing when that is zero. The record is removed
// only after the transfer succeeds: a failed payment leaves the reward due, and a completed one
// cannot be paid again by the next call.
Result<void> StakingKeeper::payRewards(const Context& ctx, BytesView delegator,
                                       BytesView validator) {
  Bytes k = pairKey(kRewardPrefix, delegator, validator);
  math::Int due = amountOf(ctx.store(key_).get(k));
  if (due.isZero()) return {};
  if (auto r = bank_.SendCoinsFromModuleToAccount(ctx, "distribution", delegator,
                                                  Coins::of(bondDenom_, due));
      !r) {
    return r;
  }
  ctx.store(key_).remove(k);
  ctx.events().emit("withdraw_rewards", {{"amount", Coin{bondDenom_, due}.toString()},
                                         {"validator", valAddressToBech32(validator)},
                                         {"delegator", accAddressToBech32(delegator)}});
  return {};
}

Result<Coin> StakingKeeper::checkAmount(const Coin& amount) const {
  if (amount.denom != bondDenom_) {
    return fail(wrapf(kErrBadDenom, "got {}, expected {}", amount.denom, bondDenom_));
  }
  if (!amount.amount.isPositive())
    return fail(wrap(kErrInvalidRequest, "invalid delegation amount"));
  return amount;
}

Result<void> StakingKeeper::Delegate(const Context& ctx, BytesView delegator, BytesView validator,
                                     const Coin& amount) {
  auto v = GetValidator(ctx, validator);
  if (!v) return fail(v.error());
  // Checked ahead of payRewards, so a request with a wrong denomination or amount pays out
  // nothing.
  if (auto a = checkAmount(amount); !a) return fail(a.error());
  if (auto r = payRewards(ctx, delegator, validator); !r) return r;
  // New shares are bought at the current rate, rounded down: with 90 tokens and 100 shares, 10
  // tokens buy floor(1000 / 90) = 11 shares. A validator with no shares or no tokens has no rate,
  // so shares start at one per token, which also avoids dividing by zero. This must run before
  // tokens and delegatorShares are raised below.
  math::Int shares = v->delegatorShares.isZero() || v->tokens.isZero()
                         ? amount.amount
                         : (amount.amount * v->delegatorShares).floorDiv(v->tokens);
  // The pool follows the validator's status. If the transfer fails, the validator and share
  // records have not been touched yet.
  if (auto r = bank_.SendCoinsFromAccountToModule(ctx, delegator, poolOf(v->status),
                                                  Coins::of(amount.denom, amount.amount));
      !r) {
    return r;
  }
  math::Int held;
  // Having no delegation yet is no error here; the pair's first shares are simply added to a fresh
  // Int.
  if (auto d = GetDelegation(ctx, delegator, validator)) held = d->shares;
  v->tokens += amount.amount;
  v->delegatorShares += shares;
  writeValidator(ctx, *v);
  writeShares(ctx, delegator, validator, held + shares);
  ctx.events().emit("delegate", {{"validator", v->operatorBech32()},
                                 {"delegator", accAddressToBech32(delegator)},
                                 {"amount", amount.toString()},
                                 {"new_shares", shares.toString()}});
  return {};
}

Result<int64_t> StakingKeeper::Undelegate(const Context& ctx, BytesView delegator,
                                          BytesView validator, const Coin& amount) {
  auto v = GetValidator(ctx, validator);
  if (!v) return fail(v.error());
  auto d = GetDelegation(ctx, delegator, validator);
  if (!d) return fail(d.error());
  if (auto a = checkAmount(amount); !a) return fail(a.error());
  // The limit is in tokens, rounded down. With 100 tokens and 111 shares in the validator, a
  // delegation of 11 shares is worth floor(1100 / 111) = 9, so a request for 10 is refused.
  if (v->TokensFromShares(d->shares) < amount.amount) {
    return fail(wrapf(kErrNotEnoughDelegationShares, "delegation holds {} tokens, asked {}",
                      v->TokensFromShares(d->shares).toString(), amount.amount.toString()));
  }
  // Shares that cover the amount, rounded up, but never more than the delegation holds.
  math::Int num = amount.amount * v->delegatorShares;
  // Dividing is fine here because a positive amount passed the check above, which a validator with
  // zero tokens cannot satisfy. For 5 tokens at 100 tokens and 111 shares, 555 / 100 gives 5 with
  // a remainder, so 6 shares are taken; 5 would be worth less than the tokens leaving.
  math::Int shares = num.floorDiv(v->tokens);
  if (!num.mod(v->tokens).isZero()) shares += 1;
  shares = math::min(shares, d->shares);
  if (auto r = payRewards(ctx, delegator, validator); !r) return fail(r.error());
  // Tokens on their way out no longer count as bonded, so they change pools. For any other status
  // they already sit in the not-bonded pool and no coins move.
  if (v->status == BondStatus::Bonded) {
    if (auto r =
            bank_.SendCoinsFromModuleToModule(ctx, "bonded_tokens_pool", "not_bonded_tokens_pool",
                                              Coins::of(amount.denom, amount.amount));
        !r) {
      return fail(r.error());
    }
  }
  v->tokens -= amount.amount;
  v->delegatorShares -= shares;
  writeValidator(ctx, *v);
  writeShares(ctx, delegator, validator, d->shares - shares);
  // Counts 21 days, 1,814,400 seconds, from the block time and not the local clock, so nodes
  // running the same block get the same result.
  int64_t completion = ctx.blockTimeUnix() + kUnbondingSeconds;
  ctx.events().emit("unbond", {{"validator", v->operatorBech32()},
                               {"delegator", accAddressToBech32(delegator)},
                               {"amount", amount.toString()},
                               {"completion_time", std::to_string(completion)}});
  return completion;
}

void StakingKeeper::registerInterfaces(InterfaceRegistry& registry) const {
  registry.registerMsg(cosmos::staking::v1beta1::MsgDelegate::default_instance(),
                       {"delegator_address"});
  registry.registerMsg(cosmos::staking::v1beta1::MsgUndelegate::default_instance(),
                       {"delegator_address"});
}

// The handlers capture this, so the keeper must stay in place for as long as the router can call
// them.
void StakingKeeper::registerServices(Configurator& cfg) {
  namespace st = cosmos::staking::v1beta1;
  // Generic because both messages carry the same three fields. Address errors are wrapped to say
  // which of the two was bad. The handlers copy this lambda, since they outlive the function.
  auto parse = [](const auto& m) -> Result<std::tuple<Bytes, Bytes, Coin>> {
    auto del = accAddressFromBech32(m.delegator_address());
    if (!del) return fail(wrap(del.error(), "delegator address"));
    auto val = valAddressFromBech32(m.validator_address());
    if (!val) return fail(wrap(val.error(), "validator address"));
    auto coin = coinFromProto(m.amount());
    if (!coin) return fail(coin.error());
    return std::tuple<Bytes, Bytes, Coin>{std::move(*del), std::move(*val), std::move(*coin)};
  };
  cfg.msgService("cosmos.staking.v1beta1.Msg")
      .method<st::MsgDelegate, st::MsgDelegateResponse>(
          "Delegate",
          [this, parse](Context& ctx, const st::MsgDelegate& m) -> Result<st::MsgDelegateResponse> {
            auto p = parse(m);
            if (!p) return fail(p.error());
            auto& [del, val, coin] = *p;
            if (auto r = Delegate(ctx, del, val, coin); !r) return fail(r.error());
            return st::MsgDelegateResponse{};
          })
      .method<st::MsgUndelegate, st::MsgUndelegateResponse>(
          "Undelegate",
          [this, parse](Context& ctx,
                        const st::MsgUndelegate& m) -> Result<st::MsgUndelegateResponse> {
            auto p = parse(m);
            if (!p) return fail(p.error());
            auto& [del, val, coin] = *p;
            auto done = Undelegate(ctx, del, val, coin);
            if (!done) return fail(done.error());
            st::MsgUndelegateResponse resp;
            // The completion time is in whole seconds, so the timestamp's nanos field stays unset.
            resp.mutable_completion_time()->set_seconds(*done);
            *resp.mutable_amount() = coinToProto(coin);
            return resp;
          });
}

}  // namespace korvel::chain
