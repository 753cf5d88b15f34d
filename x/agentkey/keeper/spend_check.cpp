/*
 * Decides whether an agent key may carry out one message, then charges for it. SpendForAuthz loads
 * the key and runs the gates in a fixed order, ending with the charge, so no allowance is spent
 * until the gates before it have passed. The publish and data scope gates ask the process-wide
 * DataScopeResolver who owns an intent and which collection it is filed under. The charge takes
 * one of three routes: upload session, token ledger or plain allowance.
 */
#include "x/agentkey/keeper/spend_check.h"

#include <algorithm>

#include "chain/address.h"
#include "chain/codec.h"
#include "chain/errors.h"
#include "korvel/agentkey/v1/tx.pb.h"
#include "korvel/storage/v1/collections.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "x/agentkey/keeper/allowances.h"
#include "x/agentkey/keeper/token_policies.h"
#include "x/agentkey/types/errors.h"
#include "x/agentkey/types/hooks.h"
#include "x/agentkey/types/message_permissions.h"
#include "x/agentkey/types/records.h"
#include "x/agentkey/types/signer_binding.h"
#include "x/agentkey/types/spend_registry.h"
#include "x/storage/keeper/core/legacy_envelope_requests.h"
#include "x/storage/keeper/core/legacy_requests.h"
#include "x/storage/types/errors.h"

namespace korvel::agentkey {
namespace {

namespace st = ::korvel::storage::v1;

Error scopeNotWired() { return chain::wrap(ErrInvalidRequest, "data scope is not wired"); }

// Looked up afresh on each call and null until a resolver is wired. Callers test for null and
// refuse the message, so missing wiring blocks the message instead of skipping the check.
const DataScopeResolver* resolver() { return AgentKeyWiring::Process().hooks().dataScope; }

// Exact match on the collection id. An empty data_scope gives false here although it means an
// unrestricted key, so callers must test for an empty list first.
bool inScope(const v1::AgentKey& key, std::string_view collection) {
  return std::find(key.data_scope().begin(), key.data_scope().end(), collection) !=
         key.data_scope().end();
}

// The intent's scope, which must exist and belong to the key's master.
Result<IntentScopeAnswer> ownedIntent(const chain::Context& ctx, const DataScopeResolver& r,
                                      std::string_view intentId, const v1::AgentKey& key) {
  IntentScopeAnswer scope = r.IntentScope(ctx, intentId);
  if (!scope.found) return fail(chain::wrap(storage::ErrIntentNotFound, intentId));
  if (!SameAccount(scope.owner, key.master())) {
    return fail(chain::wrapf(ErrPermissionDenied, "intent {} does not belong to the key's master",
                             intentId));
  }
  return scope;
}

// Prices the message through its registered extractor. A failed extraction, such as a message type
// with no spend rule, refuses the message; it does not make it free.
Result<void> charge(const Keeper& keeper, const chain::Context& ctx, std::string_view allowanceId,
                    const google::protobuf::Message& msg) {
  auto amount = ExtractSpend(ctx, msg);
  if (!amount) return fail(amount.error());
  // A zero price returns before the ledger is asked, so a free message passes whatever is left of
  // the allowance.
  if (amount->isZero()) return {};
  return SpendAllowance(keeper, ctx, allowanceId, *amount);
}

}  // namespace

Result<PublishScope> publishScopeIntents(const chain::Context& ctx,
                                         const google::protobuf::Message& msg) {
  if (const auto* put = dynamic_cast<const st::MsgPutKeyEnvelope*>(&msg)) {
    auto auth = storage::decodeEnvelopeAuth(*put);
    // A payload that does not decode and one without an intent_id end in the same refusal.
    if (!auth || auth->request.intent_id.empty()) {
      return fail(chain::wrap(ErrInvalidRequest, "key envelope payload has no intent_id"));
    }
    return PublishScope{true, {auth->request.intent_id}};
  }
  if (const auto* revoke = dynamic_cast<const st::MsgRevokeShare*>(&msg)) {
    storage::RevokeShareRequest request;
    if (!storage::decodeLegacyRequest(revoke->legacy_request(), request) ||
        request.share_id.empty()) {
      return fail(chain::wrap(ErrInvalidRequest, "share revocation payload has no share_id"));
    }
    const DataScopeResolver* r = resolver();
    if (r == nullptr) return fail(scopeNotWired());
    ShareIntentsAnswer answer = r->ShareIntents(ctx, request.share_id);
    if (answer.error) return fail(*answer.error);
    // The list may be empty, for a share with no envelopes. applies is still true, so
    // checkPublishScope goes on to demand the data grant even with no intent to check.
    return PublishScope{true, std::move(answer.intentIds)};
  }
  return PublishScope{};
}

Result<void> checkPublishScope(const chain::Context& ctx, const google::protobuf::Message& msg,
                               const v1::AgentKey& key) {
  auto scope = publishScopeIntents(ctx, msg);
  if (!scope) return fail(scope.error());
  if (!scope->applies) return {};
  const DataScopeResolver* r = resolver();
  if (r == nullptr) return fail(scopeNotWired());
  // Tested before any intent is looked up, and for keys without a data scope too.
  if (key.wrapped_data_key().empty()) {
    return fail(chain::wrap(ErrPermissionDenied,
                            "agent key has no data grant; it cannot publish or withdraw read keys"));
  }
  for (const auto& intentId : scope->intentIds) {
    auto intent = ownedIntent(ctx, *r, intentId, key);
    if (!intent) return fail(intent.error());
    // Ownership has been settled for every key by now; the collection matters only to a key that
    // lists some.
    if (!key.data_scope().empty() && !inScope(key, intent->collectionId)) {
      return fail(chain::wrapf(ErrPermissionDenied, "intent {} is outside the key's data scope",
                               intentId));
    }
  }
  return {};
}

Result<void> checkDataScope(const chain::Context& ctx, const google::protobuf::Message& msg,
                            const v1::AgentKey& key) {
  // Leaves before the resolver is fetched, so an unscoped key can terminate, transfer or renew
  // with no resolver wired.
  if (key.data_scope().empty()) return {};
  std::string target;
  if (const auto* create = dynamic_cast<const st::MsgCreateIntent*>(&msg)) {
    if (create->collection_id().empty()) {
      return fail(chain::wrap(ErrPermissionDenied,
                              "a scoped agent key must file uploads under one of its collections"));
    }
    target = create->collection_id();
  } else if (const auto* append = dynamic_cast<const st::MsgAppendRecord*>(&msg)) {
    target = append->collection_id();
  } else if (const auto* remove = dynamic_cast<const st::MsgRemoveRecord*>(&msg)) {
    target = remove->collection_id();
  } else if (dynamic_cast<const st::MsgTerminateDeal*>(&msg) != nullptr ||
             dynamic_cast<const st::MsgTransferIntent*>(&msg) != nullptr ||
             dynamic_cast<const st::MsgRenewDeal*>(&msg) != nullptr) {
    // These messages name an intent and no collection, so the collection comes from the resolver,
    // and ownedIntent checks the owner on the way.
    const DataScopeResolver* r = resolver();
    if (r == nullptr) return fail(scopeNotWired());
    const std::string intentId = intentScope(msg);
    auto intent = ownedIntent(ctx, *r, intentId, key);
    if (!intent) return fail(intent.error());
    target = intent->collectionId;
  } else {
    // Any type not named above passes unchecked. A new message that works on a collection must be
    // added to the chain, or scoped keys can use it on every collection.
    return {};
  }
  // Reached by an append or removal without a collection id, and by an intent whose resolver
  // answer has an empty one.
  if (target.empty()) {
    return fail(chain::wrap(
        ErrPermissionDenied,
        "the target is not filed under a collection; a scoped agent key cannot manage it"));
  }
  if (!inScope(key, target)) {
    return fail(chain::wrapf(ErrPermissionDenied, "collection {} is outside the key's data scope",
                             target));
  }
  return {};
}

Result<void> SpendForAuthz(const Keeper& keeper, const chain::Context& ctx,
                           std::string_view allowanceId, const google::protobuf::Message& msg) {
  // One id serves twice: it finds the key here and the allowance to charge below.
  auto key = keeper.GetKey(ctx, allowanceId);
  if (!key) return fail(ErrAgentKeyNotFound);
  if (key->status() != kStatusActive) {
    return fail(chain::wrapf(ErrAgentKeyInactive, "status {}", key->status()));
  }
  if (expiredAt(key->expires_at_unix(), ctx.blockTimeUnix())) return fail(ErrAgentKeyExpired);
  const std::vector<std::string> permissions(key->permissions().begin(), key->permissions().end());
  if (auto r = AuthorizeMessage(permissions, msg); !r) return fail(r.error());
  if (auto r = RequireMasterSigner(msg, key->master()); !r) return fail(r.error());
  if (auto r = checkPublishScope(ctx, msg, *key); !r) return fail(r.error());
  if (auto r = checkDataScope(ctx, msg, *key); !r) return fail(r.error());

  // A message with an upload session is settled entirely in this branch, after the session has
  // been authorized for this master and agent.
  const std::string sessionId = UploadSessionIDOf(msg);
  if (!sessionId.empty()) {
    if (auto r = AuthorizeUploadSession(ctx, sessionId, key->master(), key->address()); !r) {
      return fail(r.error());
    }
    auto charges = UploadSessionChargesAllowance(ctx, sessionId);
    if (!charges) return fail(charges.error());
    // A session that does not charge lets the message through with the allowance untouched.
    if (!*charges) return {};
    return charge(keeper, ctx, allowanceId, msg);
  }
  // Transfers are charged against the token ledger and never reach the extractor used by charge.
  if (dynamic_cast<const v1::MsgTransferToken*>(&msg) != nullptr) {
    return SpendTokenMsg(keeper, ctx, *key, msg);
  }
  return charge(keeper, ctx, allowanceId, msg);
}

std::optional<v1::AgentKey> GetKeyByAgentAddress(const Keeper& keeper, const chain::Context& ctx,
                                                 BytesView agent, std::string_view master) {
  auto key = keeper.GetKey(ctx, chain::accAddressToBech32(agent));
  // A key under another master looks the same to the caller as no key at all.
  if (!key || !SameAccount(key->master(), master)) return std::nullopt;
  return key;
}

Result<void> Keeper::SpendForAuthz(const chain::Context& ctx, std::string_view allowanceId,
                                   const google::protobuf::Message& msg) const {
  // The namespace qualifier is needed: inside the member, the plain name finds the member itself
  // and hides the free function.
  return agentkey::SpendForAuthz(*this, ctx, allowanceId, msg);
}

}  // namespace korvel::agentkey
