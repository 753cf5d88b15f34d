/*
 * Narrows a share's envelopes to those whose intent the given owner holds, and picks the error
 * when none is left. Intents are looked up through a per-call cache, so several envelopes of one
 * intent cost a single store read.
 */
#include "x/storage/keeper/core/share_owner.h"

#include <map>
#include <optional>

#include "chain/errors.h"
#include "x/storage/keeper/core/same_owner.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {

Result<OwnedShare> ownedShareEnvelopes(const Keeper& keeper, const chain::Context& ctx,
                                       const std::vector<v1::KeyEnvelope>& envelopes,
                                       std::string_view owner) {
  if (envelopes.empty()) return fail(ErrShareNotFound);
  // Each intent's user, read once; nothing when the intent is absent.
  std::map<std::string, std::optional<std::string>, std::less<>> users;
  // The returned reference points into a map node, which later insertions do not move. An absent
  // intent is cached as well.
  auto userOf = [&](const std::string& intentId) -> const std::optional<std::string>& {
    auto it = users.find(intentId);
    if (it == users.end()) {
      auto intent = keeper.GetIntent(ctx, intentId);
      it = users.emplace(intentId, intent ? std::optional(intent->user()) : std::nullopt).first;
    }
    return it->second;
  };
  OwnedShare out;
  for (const v1::KeyEnvelope& e : envelopes) {
    const auto& user = userOf(e.intent_id());
    // An envelope with an absent intent is skipped, so it cannot hide later ones the owner does
    // hold.
    if (!user || !sameOwner(*user, owner)) continue;
    if (out.envelopes.empty()) out.intentUser = *user;
    out.envelopes.push_back(e);
  }
  if (out.envelopes.empty()) {
    // The loop has already cached this answer.
    if (!userOf(envelopes.front().intent_id())) return fail(ErrIntentNotFound);
    return fail(chain::wrap(ErrInvalidRequest, "signer is not the current intent owner"));
  }
  return out;
}

}  // namespace korvel::storage
