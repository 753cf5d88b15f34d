// Keeping the framework grants in step with a key after updates and at revocation.

#include <string>
#include <vector>

#include "chain/address.h"
#include "chain/codec.h"
#include "chain/errors.h"
#include "cosmos/feegrant/v1beta1/feegrant.pb.h"
#include "cosmos/feegrant/v1beta1/tx.pb.h"
#include "x/agentkey/keeper/allowances.h"
#include "x/agentkey/keeper/grants.h"
#include "x/agentkey/keeper/token_policies.h"
#include "x/agentkey/types/errors.h"
#include "x/agentkey/types/hooks.h"
#include "x/agentkey/types/public_keys.h"
#include "x/agentkey/types/records.h"

namespace korvel::agentkey {

namespace feegrant = cosmos::feegrant::v1beta1;

namespace {

// The two ends of both kinds of grant, as raw account bytes. The keepers want them in opposite
// order: authz takes the agent first, the fee-grant keeper the master.
struct Pair {
  Bytes master;
  Bytes agent;
};

// The account is derived from the public key, just as installAgentGrants does it, so lookups here
// hit the grants stored there. key.address() serves as the id of the allowance and policies
// instead.
Result<Bytes> agentAccount(const v1::AgentKey& key) {
  auto hex = AgentKeyAddress(key.public_key());
  if (!hex) return fail(chain::wrapf(ErrInvalidRequest, "agent address: {}", hex.error().text()));
  auto agent = feeGrantAddress(*hex);
  if (!agent) {
    return fail(chain::wrapf(ErrInvalidRequest, "agent address: {}", agent.error().text()));
  }
  return agent;
}

Result<Pair> pairOf(const v1::AgentKey& key) {
  auto agent = agentAccount(key);
  if (!agent) return fail(agent.error());
  auto master = chain::accAddressFromBech32(key.master());
  if (!master) return fail(ErrInvalidSigner);
  return Pair{std::move(*master), std::move(*agent)};
}

// Runs the framework's fee-grant revoke message when a router and its handler are there.
Result<void> revokeFeeAllowance(const Keeper& keeper, const chain::Context& ctx,
                                BytesView master, BytesView agent) {
  const chain::MsgServiceRouter* router = keeper.platform().router;
  // Without a router or a handler for the message there is nothing to run, which counts as
  // success.
  if (router == nullptr) return {};
  feegrant::MsgRevokeAllowance msg;
  msg.set_granter(chain::accAddressToBech32(master));
  msg.set_grantee(chain::accAddressToBech32(agent));
  const chain::MsgHandler* handler = router->Handler(msg);
  if (handler == nullptr) return {};
  chain::Context run = ctx;
  auto r = (*handler)(run, msg);
  // A fee allowance that is already gone is the wanted outcome, so revoking twice does not fail.
  if (!r && !r.error().is(chain::kErrNotFound)) return fail(r.error());
  return {};
}

// Compares the full protobuf name. Callers leave an allowance of any other kind alone, because
// only the basic one has the two plain fields that are rewritten here.
bool isBasic(const chain::Message& allowance) {
  return allowance.GetDescriptor()->full_name() ==
         feegrant::BasicAllowance::descriptor()->full_name();
}

// The keeper hands out a general message, so the copy goes through its serialized bytes. Callers
// test isBasic first.
feegrant::BasicAllowance asBasic(const chain::Message& allowance) {
  feegrant::BasicAllowance basic;
  basic.ParseFromString(allowance.SerializeAsString());
  return basic;
}

}  // namespace

// Takes away everything the agent holds from the master: token policies, session gas grants, authz
// grants, the fee allowance and last the module's own allowance. It stops at the first error and
// uses no branch of its own, so deletions made before the error remain in ctx for the caller to
// drop.
Result<void> revokeAgentAccess(const Keeper& keeper, const chain::Context& ctx,
                               BytesView master, const v1::AgentKey& key) {
  DeleteTokenPolicies(keeper, ctx, key.address());
  if (auto answer = RevokeSessionGasGrantsForAgent(ctx, key.address()); answer.error) {
    return fail(chain::wrapf(ErrInvalidRequest, "revoke session gas grants: {}",
                             answer.error->text()));
  }
  // Only genesis can store a key whose address cannot be derived; its allowance still goes.
  if (!AgentKeyAddress(key.public_key())) return RevokeAllowance(keeper, ctx, key.address());
  // The hex address is known to derive at this point, so a failure here comes from turning it into
  // an account.
  auto agent = agentAccount(key);
  if (!agent) return fail(agent.error());

  if (chain::AuthzKeeper* authz = keeper.platform().authz; authz != nullptr) {
    // The stored grants are listed, expired ones included, rather than worked out from the key's
    // permissions. Grants left from earlier permissions are therefore deleted too, as is any other
    // grant from this master to this agent.
    auto grants = authz->GetAuthorizationsWithExpired(ctx, *agent, master);
    if (!grants) {
      return fail(chain::wrapf(ErrInvalidRequest, "list agent grants: {}", grants.error().text()));
    }
    for (const auto& grant : *grants) {
      const std::string url = grant->MsgTypeURL();
      if (auto r = authz->DeleteGrant(ctx, *agent, master, url); !r) {
        return fail(
            chain::wrapf(ErrInvalidRequest, "delete grant {}: {}", url, r.error().text()));
      }
    }
  }
  if (auto r = revokeFeeAllowance(keeper, ctx, master, *agent); !r) return r;
  return RevokeAllowance(keeper, ctx, key.address());
}

// Makes the fee allowance follow the key's total limit. A total of 5000 gives a spend limit of
// 5000, -1 gives an allowance without a spend limit, and 0 means no fee allowance at all.
Result<void> syncFeeGrantLimit(const Keeper& keeper, const chain::Context& ctx,
                               const v1::AgentKey& key) {
  chain::FeeGrantKeeper* feeGrant = keeper.platform().feeGrant;
  if (feeGrant == nullptr) return {};
  auto pair = pairOf(key);
  if (!pair) return fail(pair.error());
  // Stays 0 when the key has no stored allowance, so such a key loses its fee allowance like one
  // with a limit of 0.
  math::Int limit;
  if (auto a = GetAllowance(keeper, ctx, key.address())) {
    auto total = readAmount(a->total_limit());
    if (!total) {
      return fail(chain::wrapf(ErrInvalidRequest, "total limit: {}", total.error().text()));
    }
    limit = *total;
  }
  auto existing = feeGrant->GetAllowance(ctx, pair->master, pair->agent);
  if (!existing) {
    // Only a missing allowance leads on to creating one; any other lookup error is reported.
    if (!existing.error().is(chain::kErrNotFound)) {
      return fail(chain::wrapf(ErrInvalidRequest, "load fee allowance: {}",
                               existing.error().text()));
    }
    // Must return before the grant: terms built from 0 would carry no spend limit, which the
    // fee-grant module reads as unlimited.
    if (limit.isZero()) return {};
    return grantFeeAllowance(keeper, ctx, pair->master, pair->agent, limit, key);
  }
  // Comes before the test for 0, so an allowance of another kind is kept even when the limit is 0.
  if (!isBasic(**existing)) return {};
  if (limit.isZero()) {
    if (auto r = revokeFeeAllowance(keeper, ctx, pair->master, pair->agent); !r) {
      return fail(
          chain::wrapf(ErrInvalidRequest, "revoke fee allowance: {}", r.error().text()));
    }
    return {};
  }
  feegrant::BasicAllowance basic = asBasic(**existing);
  // The spend limit is a repeated field, so the old coin has to go or the new one would be added
  // beside it. A limit of -1 leaves the field empty. The expiry in the copy is kept.
  basic.clear_spend_limit();
  if (limit.isPositive() && !keeper.FeeDenom().empty()) {
    auto* coin = basic.add_spend_limit();
    coin->set_denom(keeper.FeeDenom());
    coin->set_amount(limit.toString());
  }
  if (auto r = feeGrant->UpdateAllowance(ctx, pair->master, pair->agent, basic); !r) {
    return fail(
        chain::wrapf(ErrInvalidRequest, "update fee allowance limit: {}", r.error().text()));
  }
  return {};
}

// Gives the authz grants and the fee allowance the key's present expiry and leaves their other
// terms as they are. As in revokeAgentAccess, an error part way leaves the earlier writes in ctx.
Result<void> syncGrantExpiry(const Keeper& keeper, const chain::Context& ctx,
                             const v1::AgentKey& key) {
  auto pair = pairOf(key);
  if (!pair) return fail(pair.error());
  // Without a value the grants do not expire, which is the case for a key whose expiry is 0.
  const auto expiration = grantExpiration(key);
  if (chain::AuthzKeeper* authz = keeper.platform().authz; authz != nullptr) {
    // A lapsed key's grants are expired too; they move with it.
    auto grants = authz->GetAuthorizationsWithExpired(ctx, pair->agent, pair->master);
    if (!grants) {
      return fail(chain::wrapf(ErrInvalidRequest, "list agent grants: {}", grants.error().text()));
    }
    for (const auto& grant : *grants) {
      // The authorization goes back as it was read, under the same pair and message type, so only
      // its expiry changes.
      if (auto r = authz->SaveGrant(ctx, pair->agent, pair->master, *grant, expiration); !r) {
        return fail(chain::wrapf(ErrInvalidRequest, "extend grant {}: {}", grant->MsgTypeURL(),
                                 r.error().text()));
      }
    }
  }
  chain::FeeGrantKeeper* feeGrant = keeper.platform().feeGrant;
  if (feeGrant == nullptr) return {};
  auto existing = feeGrant->GetAllowance(ctx, pair->master, pair->agent);
  if (!existing) {
    // A key with a total limit of 0 has no fee allowance, so finding none is normal.
    if (existing.error().is(chain::kErrNotFound)) return {};
    return fail(
        chain::wrapf(ErrInvalidRequest, "load fee allowance: {}", existing.error().text()));
  }
  if (!isBasic(**existing)) return {};
  feegrant::BasicAllowance basic = asBasic(**existing);
  // Cleared first so that a key whose expiry was removed does not keep the old date; the next line
  // sets one only if there is one.
  basic.clear_expiration();
  if (expiration) basic.mutable_expiration()->set_seconds(*expiration);
  if (auto r = feeGrant->UpdateAllowance(ctx, pair->master, pair->agent, basic); !r) {
    return fail(chain::wrapf(ErrInvalidRequest, "extend fee allowance: {}", r.error().text()));
  }
  return {};
}

}  // namespace korvel::agentkey
