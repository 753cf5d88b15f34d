#pragma once
// The Solvency query: the solvency report as the Query service answers it.

#include "chain/context.h"
#include "korvel/storage/v1/query.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

Result<v1::QuerySolvencyResponse> QuerySolvency(const Keeper& keeper, const chain::Context& ctx,
                                                const v1::QuerySolvencyRequest& req);

}  // namespace korvel::storage
