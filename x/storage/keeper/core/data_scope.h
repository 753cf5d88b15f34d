#pragma once
// The lookups through which the agent-key module confines a scoped agent key to its data: an
// intent's owner and collection, and the intents a share opens. Neither changes anything.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/context.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

struct IntentScopeResult {
  std::string owner;
  std::string collectionId;  // may be empty
  bool found = false;
  bool operator==(const IntentScopeResult&) const = default;
};

// Absent or undecodable intent: two empty texts and found false; never an error.
IntentScopeResult IntentScope(const Keeper& keeper, const chain::Context& ctx,
                              std::string_view intentId);

// The distinct non-empty intent ids of the share's envelopes, in the order the walk met them
// first (revoked envelopes included). On a walk error the list holds what came before it.
struct ShareIntentsResult {
  std::vector<std::string> intentIds;
  std::optional<Error> error;
};
ShareIntentsResult ShareIntents(const Keeper& keeper, const chain::Context& ctx,
                                std::string_view shareId);

}  // namespace korvel::storage
