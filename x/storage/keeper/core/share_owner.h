#pragma once
// Who may revoke a share. A share id is 64 bits, so a ground id can collide with another
// intent's share; ownership is therefore decided envelope by envelope, never by the first alone.

#include <string>
#include <string_view>
#include <vector>

#include "chain/context.h"
#include "korvel/storage/v1/session.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

struct OwnedShare {
  std::vector<v1::KeyEnvelope> envelopes;  // those on intents the owner holds, in given order
  std::string intentUser;                  // the `user` of the first of them
};

// No envelopes: 1115. None on an intent `owner` holds (sameOwner): 1102 when the first
// envelope's intent is absent, else 1101 wrapped "signer is not the current intent owner".
Result<OwnedShare> ownedShareEnvelopes(const Keeper& keeper, const chain::Context& ctx,
                                       const std::vector<v1::KeyEnvelope>& envelopes,
                                       std::string_view owner);

}  // namespace korvel::storage
