#pragma once
// The epoch mining budget: the single record (bare key 0x20) of what the per-block release set
// aside for the epoch that will distribute it. Only one epoch holds a budget at a time; budget
// left for an epoch that is no longer named flows back to the storage pool.

#include <string>
#include <string_view>

#include "chain/context.h"
#include "math/int.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/types/amount.h"

namespace korvel::storage {

struct EpochMiningBudget {
  std::string epochId;
  Amount remaining;  // absent when no record is stored
};

// An absent or undecodable record reads as an empty id and an absent amount.
EpochMiningBudget GetEpochMiningBudget(const Keeper& keeper, const chain::Context& ctx);
// Replaces the record; an absent amount is stored as 0.
Result<void> SetEpochMiningBudget(const Keeper& keeper, const chain::Context& ctx,
                                  std::string_view epochId, const Amount& remaining);

// What a booking gave back to storage_pool_remaining (already written to the pools record),
// also when it then failed: a caller holding its own copy of the pools must add it.
struct BudgetBooking {
  math::Int returned;
  Result<void> result;
};

// Adds a positive amount to the budget of epochId; a budget of another epoch is returned to the
// storage pool first ("korvel.storage.epoch_budget_returned"). Nothing for 0 or less.
BudgetBooking AddEpochMiningBudget(const Keeper& keeper, const chain::Context& ctx,
                                   std::string_view epochId, const math::Int& amount);

// Gives a positive amount back to the storage pool, without an event.
Result<void> returnUnallocatedBudget(const Keeper& keeper, const chain::Context& ctx,
                                     const math::Int& amount);

// The epoch the release books new budget under: the next epoch of a distribution in flight,
// else the open epoch, else "epoch_1".
std::string reservationEpochID(const Keeper& keeper, const chain::Context& ctx);

}  // namespace korvel::storage
