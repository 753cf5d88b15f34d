#pragma once
// The liabilities of the solvency report that no single record holds: walks over the
// unfinalized intents, the upload sessions and the miners.

#include "chain/context.h"
#include "math/int.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// locked_fee (and service_reserve under a session) of every intent still "pending",
// "uploaded" or "committing", found through the upload-deadline index, each intent once.
math::Int openIntentEscrow(const Keeper& keeper, const chain::Context& ctx);

struct UploadSessionHoldings {
  math::Int owed;          // fee_remaining plus unspent sponsored gas of every unclosed session
  math::Int gasAccounts;   // balances of their gas accounts, held outside "storage"
};
UploadSessionHoldings uploadSessionHoldings(const Keeper& keeper, const chain::Context& ctx);

struct MinerHoldings {
  math::Int stakes;
  math::Int drainEscrow;
};
MinerHoldings minerHoldings(const Keeper& keeper, const chain::Context& ctx);

}  // namespace korvel::storage
