/*
 * Issues the framework grants that let an agent act for its master: an authz grant for each
 * message type its permissions allow, and a fee allowance capped by the key's total limit.
 * installAgentGrants drives both and reads the cap from the stored allowance, so that allowance
 * has to be stored before the call. grantFeeAllowance goes through the message router and turns to
 * updateExisting when the grant is refused. A host without the authz keeper, the router or the
 * handler just skips that part.
 */
#include "x/agentkey/keeper/grants.h"

#include <string>
#include <vector>

#include "chain/address.h"
#include "chain/codec.h"
#include "chain/errors.h"
#include "config/address.h"
#include "cosmos/feegrant/v1beta1/feegrant.pb.h"
#include "cosmos/feegrant/v1beta1/tx.pb.h"
#include "korvel/agentkey/v1/authz.pb.h"
#include "x/agentkey/keeper/allowances.h"
#include "x/agentkey/types/authorization.h"
#include "x/agentkey/types/errors.h"
#include "x/agentkey/types/message_permissions.h"
#include "x/agentkey/types/public_keys.h"
#include "x/agentkey/types/records.h"

namespace korvel::agentkey {

namespace feegrant = cosmos::feegrant::v1beta1;

// An expiry of 0 or less means none. It must not be passed on as a number, since 0 seconds is the
// start of 1970 and the grant would count as long expired.
std::optional<int64_t> grantExpiration(const v1::AgentKey& key) {
  if (key.expires_at_unix() <= 0) return std::nullopt;
  return key.expires_at_unix();
}

// Takes two steps, from hex to bech32 text and from there to account bytes; either one can fail.
Result<Bytes> feeGrantAddress(std::string_view hexAddress) {
  auto text = config::LegacyAddressToBech32(hexAddress);
  if (!text) return fail(text.error());
  return chain::accAddressFromBech32(*text);
}

// Stops at the first error, leaving grants already saved in ctx.
Result<void> installAgentGrants(const Keeper& keeper, const chain::Context& ctx,
                                BytesView master, const v1::AgentKey& key) {
  auto hex = AgentKeyAddress(key.public_key());
  if (!hex) return fail(chain::wrapf(ErrInvalidRequest, "agent address: {}", hex.error().text()));
  auto agent = feeGrantAddress(*hex);
  if (!agent) {
    return fail(chain::wrapf(ErrInvalidRequest, "agent address: {}", agent.error().text()));
  }
  const auto expiration = grantExpiration(key);

  if (chain::AuthzKeeper* authz = keeper.platform().authz; authz != nullptr) {
    const std::vector<std::string> permissions(key.permissions().begin(),
                                               key.permissions().end());
    for (const std::string& url : GrantableMessageTypes(permissions)) {
      // The record names the allowance by key.address(), the same id GetAllowance takes below,
      // while the grant itself is filed under the account derived from the public key.
      v1::KorvelSpendAuthorization record;
      record.set_allowance_id(key.address());
      record.set_msg_type_url(url);
      auto saved = authz->SaveGrant(ctx, *agent, master, KorvelSpendAuthorization(record),
                                    expiration);
      if (!saved) {
        return fail(chain::wrapf(ErrInvalidRequest, "grant {}: {}", url, saved.error().text()));
      }
    }
  }

  auto allowance = GetAllowance(keeper, ctx, key.address());
  // The authz grants stand even without an allowance; only the fee allowance is left out.
  if (!allowance) return {};
  auto limit = readAmount(allowance->total_limit());
  if (!limit) return fail(chain::wrapf(ErrInvalidRequest, "total limit: {}", limit.error().text()));
  // setTerms writes a spend limit only for a positive amount, so a 0 let through here would become
  // a fee allowance without a cap.
  if (limit->isZero()) return {};
  return grantFeeAllowance(keeper, ctx, master, *agent, *limit, key);
}

namespace {

// Clears both terms first, so it serves a fresh message as well as one read from the store. A
// limit of 5000 gives one coin of 5000 in the fee denomination, and -1 gives none, which the
// fee-grant module takes as no cap.
void setTerms(feegrant::BasicAllowance& allowance, const Keeper& keeper, const math::Int& limit,
              const v1::AgentKey& key) {
  allowance.clear_spend_limit();
  allowance.clear_expiration();
  if (auto expiry = grantExpiration(key)) allowance.mutable_expiration()->set_seconds(*expiry);
  if (limit.isPositive() && !keeper.FeeDenom().empty()) {
    auto* coin = allowance.add_spend_limit();
    coin->set_denom(keeper.FeeDenom());
    coin->set_amount(limit.toString());
  }
}

// The framework refuses a second allowance for a pair; an existing basic one takes the new
// terms, any other kind stays as it is.
Result<void> updateExisting(const Keeper& keeper, const chain::Context& ctx, BytesView granter,
                            BytesView grantee, const math::Int& limit, const v1::AgentKey& key,
                            const Error& grantError) {
  chain::FeeGrantKeeper* feeGrant = keeper.platform().feeGrant;
  if (feeGrant == nullptr) {
    return fail(chain::wrapf(ErrInvalidRequest, "fee allowance: {}", grantError.text()));
  }
  auto existing = feeGrant->GetAllowance(ctx, granter, grantee);
  // With no allowance in place the refusal had some other cause, so the caller gets the grant's
  // own error and not the one from this lookup.
  if (!existing) {
    return fail(chain::wrapf(ErrInvalidRequest, "fee allowance: {}", grantError.text()));
  }
  if ((*existing)->GetDescriptor()->full_name() !=
      feegrant::BasicAllowance::descriptor()->full_name()) {
    return {};
  }
  // Copied through serialized bytes, which is sound only after the name check above.
  feegrant::BasicAllowance basic;
  basic.ParseFromString((*existing)->SerializeAsString());
  // Replaces the spend limit and the expiry together, unlike the two sync functions, which change
  // one each.
  setTerms(basic, keeper, limit, key);
  if (auto r = feeGrant->UpdateAllowance(ctx, granter, grantee, basic); !r) {
    return fail(chain::wrapf(ErrInvalidRequest, "update existing fee allowance: {}",
                             r.error().text()));
  }
  return {};
}

}  // namespace

// Expects a limit other than 0; installAgentGrants and syncFeeGrantLimit both return before
// calling it with 0.
Result<void> grantFeeAllowance(const Keeper& keeper, const chain::Context& ctx, BytesView granter,
                               BytesView grantee, const math::Int& limit,
                               const v1::AgentKey& key) {
  const chain::MsgServiceRouter* router = keeper.platform().router;
  if (router == nullptr) return {};
  feegrant::BasicAllowance allowance;
  setTerms(allowance, keeper, limit, key);
  feegrant::MsgGrantAllowance msg;
  msg.set_granter(chain::accAddressToBech32(granter));
  msg.set_grantee(chain::accAddressToBech32(grantee));
  *msg.mutable_allowance() = chain::packAny(allowance);

  const chain::MsgHandler* handler = router->Handler(msg);
  if (handler == nullptr) return {};
  chain::Context run = ctx;
  auto granted = (*handler)(run, msg);
  if (granted) return {};
  // Reached on any refusal, not just a duplicate. Whether an allowance already exists is what
  // tells the two apart.
  return updateExisting(keeper, ctx, granter, grantee, limit, key, granted.error());
}

}  // namespace korvel::agentkey
