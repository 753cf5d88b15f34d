/*
 * Grants, replaces, revokes and charges fee allowances, one store entry for a granter and grantee
 * pair. New and updated allowances go through check, which adds the expiration test to checkForm,
 * and then write packs them into an Any and stores them. UseGrantedFees reads the entry back
 * through GetAllowance, takes the fee off its limit, and stores the rest or removes the entry. The
 * message handlers decode addresses and unpack the Any before they call the same methods. The
 * keeper caches no allowance: each call reads the store that ctx gives for key_.
 */
#include "chain/feegrant.h"

#include "chain/address.h"
#include "chain/errors.h"
#include "chain/feegrant_keys.h"
#include "cosmos/feegrant/v1beta1/feegrant.pb.h"
#include "cosmos/feegrant/v1beta1/tx.pb.h"

namespace korvel::chain {

namespace {

namespace fg = cosmos::feegrant::v1beta1;
using feegrant_keys::allowanceKey;

Error notFound() { return wrap(kErrNotFound, "fee-grant not found"); }

}  // namespace

// Genesis import calls this without check, so no test that depends on block time belongs here. A
// registered kind other than BasicAllowance passes with no look at its contents.
Result<void> FeeGrantKeeper::checkForm(const Message& allowance) const {
  if (!registry_.implements(kFeeAllowanceInterface, typeUrlOf(allowance))) {
    return fail(
        wrapf(kErrInvalidType, "{} is not a registered fee allowance", typeUrlOf(allowance)));
  }
  if (const auto* basic = dynamic_cast<const fg::BasicAllowance*>(&allowance)) {
    if (auto c = coinsFromProto(basic->spend_limit()); !c) return fail(c.error());
  }
  return {};
}

Result<void> FeeGrantKeeper::check(const Context& ctx, const Message& allowance) const {
  if (auto r = checkForm(allowance); !r) return r;
  if (const auto* basic = dynamic_cast<const fg::BasicAllowance*>(&allowance)) {
    // An expiration equal to the block time already counts as expired: at block time 1000, 1000 is
    // refused and 1001 passes. UseGrantedFees makes the same comparison, so an allowance accepted
    // here can still be used in the same block.
    if (basic->has_expiration() && basic->expiration().seconds() <= ctx.blockTimeUnix()) {
      return fail(wrap(kErrInvalidRequest, "expiration is before current block time"));
    }
  }
  return {};
}

// Overwrites whatever the pair holds, without asking; callers test for an existing entry and for
// validity first. The Any wrapper records the type, which GetAllowance needs to rebuild the
// message.
void FeeGrantKeeper::write(const Context& ctx, BytesView granter, BytesView grantee,
                           const Message& allowance) {
  ctx.store(key_).set(allowanceKey(granter, grantee), marshal(packAny(allowance)));
}

Result<void> FeeGrantKeeper::GrantAllowance(const Context& ctx, BytesView granter,
                                            BytesView grantee, const Message& allowance) {
  // Runs before check, so a pair that already has an entry gets this error even when the new
  // allowance is malformed. The stored entry's expiration is not looked at.
  if (ctx.store(key_).has(allowanceKey(granter, grantee))) {
    return fail(wrap(kErrInvalidRequest, "fee allowance already exists"));
  }
  if (auto r = check(ctx, allowance); !r) return r;
  write(ctx, granter, grantee, allowance);
  ctx.events().emit("set_feegrant", {{"granter", accAddressToBech32(granter)},
                                     {"grantee", accAddressToBech32(grantee)}});
  return {};
}

// The caller owns the returned message, so UseGrantedFees can lower its limit in place while the
// store stays as it was until write.
Result<std::unique_ptr<Message>> FeeGrantKeeper::GetAllowance(const Context& ctx, BytesView granter,
                                                              BytesView grantee) const {
  auto raw = ctx.store(key_).get(allowanceKey(granter, grantee));
  if (!raw) return fail(notFound());
  google::protobuf::Any any;
  if (auto r = unmarshal(*raw, any); !r) return fail(r.error());
  return registry_.unpackAny(any, kFeeAllowanceInterface);
}

Result<void> FeeGrantKeeper::UpdateAllowance(const Context& ctx, BytesView granter,
                                             BytesView grantee, const Message& allowance) {
  // The new allowance replaces the old one whole: a limit of 50 over a remainder of 30 gives 50,
  // not 80.
  if (!ctx.store(key_).has(allowanceKey(granter, grantee))) return fail(notFound());
  if (auto r = check(ctx, allowance); !r) return r;
  write(ctx, granter, grantee, allowance);
  ctx.events().emit("update_feegrant", {{"granter", accAddressToBech32(granter)},
                                        {"grantee", accAddressToBech32(grantee)}});
  return {};
}

Result<void> FeeGrantKeeper::RevokeAllowance(const Context& ctx, BytesView granter,
                                             BytesView grantee) {
  Bytes k = allowanceKey(granter, grantee);
  if (!ctx.store(key_).has(k)) return fail(notFound());
  ctx.store(key_).remove(k);
  ctx.events().emit("revoke_feegrant", {{"granter", accAddressToBech32(granter)},
                                        {"grantee", accAddressToBech32(grantee)}});
  return {};
}

Result<void> FeeGrantKeeper::UseGrantedFees(const Context& ctx, BytesView granter,
                                            BytesView grantee, const Coins& fee) {
  auto a = GetAllowance(ctx, granter, grantee);
  if (!a) return fail(a.error());
  auto* basic = dynamic_cast<fg::BasicAllowance*>(a->get());
  // Other registered kinds can be granted and read, but there is no rule here for charging them,
  // so they are refused before anything changes.
  if (basic == nullptr) {
    return fail(wrapf(kErrInvalidType, "fees cannot be charged to a {}", typeUrlOf(**a)));
  }
  if (basic->has_expiration() && basic->expiration().seconds() <= ctx.blockTimeUnix()) {
    // The removal goes into ctx's store although the call fails, so it lasts only if the caller
    // keeps the writes of a failed call.
    ctx.store(key_).remove(allowanceKey(granter, grantee));
    return fail(Error::of(kErrFeeLimitExpired));
  }
  // A basic allowance with no spend limit has no cap: the fee passes, the stored entry stays
  // unchanged and the event is still emitted.
  if (basic->spend_limit_size() > 0) {
    auto limit = coinsFromProto(basic->spend_limit());
    if (!limit) return fail(limit.error());
    std::vector<Coin> left;
    // Walks the denoms of the limit. With a limit of 100a and 20b, a fee of 30a leaves 70a and
    // 20b, and a fee of 101a is refused because the rest is -1.
    for (const auto& c : limit->items()) {
      math::Int rest = c.amount - fee.amountOf(c.denom);
      if (rest.isNegative())
        return fail(wrapf(kErrFeeLimitExceeded, "fee {} above limit {}", fee.toString(),
                          limit->toString()));
      // A denom spent down to zero is dropped, so left ends up empty exactly when the whole limit
      // is used.
      if (rest.isPositive()) left.push_back(Coin{c.denom, rest});
    }
    // Catches fee denoms that the limit does not list, which the loop above never visits. With a
    // limit of 100a and a fee of 10a and 5b, that loop leaves 90a and this one refuses the fee for
    // b. Nothing has been written yet, so a refused fee leaves the limit as it was.
    for (const auto& c : fee.items()) {
      if (limit->amountOf(c.denom).isZero()) {
        return fail(wrapf(kErrFeeLimitExceeded, "fee {} above limit {}", fee.toString(),
                          limit->toString()));
      }
    }
    // A used-up allowance must be removed, not stored with an empty limit, because an empty limit
    // reads as no cap on the next call.
    if (left.empty()) {
      ctx.store(key_).remove(allowanceKey(granter, grantee));
    } else {
      auto rest = Coins::make(std::move(left));
      if (!rest) return fail(rest.error());
      coinsToProto(*rest, basic->mutable_spend_limit());
      write(ctx, granter, grantee, *basic);
    }
  }
  ctx.events().emit("use_feegrant", {{"granter", accAddressToBech32(granter)},
                                     {"grantee", accAddressToBech32(grantee)}});
  return {};
}

void FeeGrantKeeper::registerInterfaces(InterfaceRegistry& registry) const {
  // unpackAny and checkForm look kinds up under this interface name. A further kind registered
  // here could be granted, but UseGrantedFees would refuse it until it learns to charge it.
  registry.registerImplementation(kFeeAllowanceInterface, fg::BasicAllowance::default_instance());
  registry.registerMsg(fg::MsgGrantAllowance::default_instance(), {"granter"});
  registry.registerMsg(fg::MsgRevokeAllowance::default_instance(), {"granter"});
}

// The handlers capture this, so the keeper must outlive whatever holds them.
void FeeGrantKeeper::registerServices(Configurator& cfg) {
  cfg.msgService("cosmos.feegrant.v1beta1.Msg")
      .method<fg::MsgGrantAllowance, fg::MsgGrantAllowanceResponse>(
          "GrantAllowance",
          [this](Context& ctx,
                 const fg::MsgGrantAllowance& m) -> Result<fg::MsgGrantAllowanceResponse> {
            auto granter = accAddressFromBech32(m.granter());
            if (!granter) return fail(wrap(granter.error(), "granter"));
            auto grantee = accAddressFromBech32(m.grantee());
            if (!grantee) return fail(wrap(grantee.error(), "grantee"));
            // Compares the decoded address bytes rather than their text. Only this message path
            // makes the test; GrantAllowance itself accepts equal addresses.
            if (equal(*granter, *grantee)) {
              return fail(wrap(kErrInvalidAddress, "cannot self-grant fee authorization"));
            }
            auto allowance = registry_.unpackAny(m.allowance(), kFeeAllowanceInterface);
            if (!allowance) return fail(allowance.error());
            if (auto r = GrantAllowance(ctx, *granter, *grantee, **allowance); !r) {
              return fail(r.error());
            }
            return fg::MsgGrantAllowanceResponse{};
          })
      .method<fg::MsgRevokeAllowance, fg::MsgRevokeAllowanceResponse>(
          "RevokeAllowance",
          [this](Context& ctx,
                 const fg::MsgRevokeAllowance& m) -> Result<fg::MsgRevokeAllowanceResponse> {
            auto granter = accAddressFromBech32(m.granter());
            if (!granter) return fail(wrap(granter.error(), "granter"));
            auto grantee = accAddressFromBech32(m.grantee());
            if (!grantee) return fail(wrap(grantee.error(), "grantee"));
            if (auto r = RevokeAllowance(ctx, *granter, *grantee); !r) return fail(r.error());
            return fg::MsgRevokeAllowanceResponse{};
          });
}

}  // namespace korvel::chain
