#pragma once
// A miner's exit by drain: the start quotes a migration budget and moves it out of the stake
// into an escrow, funding tops the escrow up from the stake, and cancellation (while no drain
// task is claimed) ends every drain task and gives the escrow back.

#include <string>
#include <string_view>
#include <vector>

#include "chain/context.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

Result<v1::MsgStartMinerDrainResponse> StartMinerDrain(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       const v1::MsgStartMinerDrain& msg);
Result<v1::MsgFundMinerDrainResponse> FundMinerDrain(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     const v1::MsgFundMinerDrain& msg);
Result<v1::MsgCancelMinerDrainResponse> CancelMinerDrain(const Keeper& keeper,
                                                         const chain::Context& ctx,
                                                         const v1::MsgCancelMinerDrain& msg);

// The members of drainingMiners in address order, collected before anyone changes the set.
Result<std::vector<std::string>> drainingMinerAddresses(const Keeper& keeper,
                                                        const chain::Context& ctx);

// Ends every task of the miner's drain-task index ("expired" unless completed) and empties it.
Result<void> cancelDrainTasks(const Keeper& keeper, const chain::Context& ctx,
                              std::string_view miner);

}  // namespace korvel::storage
