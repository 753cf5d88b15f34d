#pragma once
// The opening every owner message of a deal shares: the signer must be an account, the intent
// must exist, and the signer text must equal the intent's user byte for byte.

#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/storage.pb.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

struct OwnedIntent {
  Bytes signer;  // the signer's account bytes
  v1::Intent intent;
};

// 1101 "invalid signer: ..." for a malformed signer, 1102 for a missing intent, 1101 wrapped
// "intent user mismatch" when the signer is not the intent's user.
Result<OwnedIntent> ownedIntent(const Keeper& keeper, const chain::Context& ctx,
                                std::string_view signer, std::string_view intentId);

}  // namespace korvel::storage
