/*
 * Answers two questions from keeper state: IntentScope reads a single intent record, while
 * ShareIntents walks a share's envelopes through the sessions service and returns any error beside
 * the ids it gathered.
 */
#include "x/storage/keeper/core/data_scope.h"

#include <set>

namespace korvel::storage {

IntentScopeResult IntentScope(const Keeper& keeper, const chain::Context& ctx,
                              std::string_view intentId) {
  auto intent = keeper.GetIntent(ctx, intentId);
  if (!intent) return {};
  return {intent->user(), intent->collection_id(), true};
}

ShareIntentsResult ShareIntents(const Keeper& keeper, const chain::Context& ctx,
                                std::string_view shareId) {
  ShareIntentsResult out;
  // If the sessions service cannot be had, its error is returned with an empty list.
  auto sessions = keeper.sessions();
  if (!sessions) {
    out.error = sessions.error();
    return out;
  }
  std::set<std::string, std::less<>> seen;
  auto walk = (*sessions)->IterateEnvelopesByShare(ctx, shareId, [&](const v1::KeyEnvelope& e) {
    // The set decides whether an id is new and the vector keeps the order, so envelopes for b, a,
    // b yield b, a.
    if (!e.intent_id().empty() && seen.insert(e.intent_id()).second) {
      out.intentIds.push_back(e.intent_id());
    }
    return false;
  });
  if (!walk) out.error = walk.error();
  return out;
}

}  // namespace korvel::storage
