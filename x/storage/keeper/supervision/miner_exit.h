#pragma once
// A miner's way out: deregistration of a miner that holds nothing, the exit itself (stake
// locked for the cooldown or paid back at once), and what still keeps a miner from leaving.

#include <string_view>
#include <vector>

#include "chain/context.h"
#include "korvel/storage/v1/storage.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// An "active" or "degraded" miner without a drain, stored or reserved bytes and receipts of
// unfinalized intents pays the fee and leaves; pending delete tasks do not hold it back.
Result<v1::MsgDeregisterMinerResponse> DeregisterMiner(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       const v1::MsgDeregisterMiner& msg);
// The same handling, for the host application.
Result<v1::MsgDeregisterMinerResponse> DeregisterMinerAs(const Keeper& keeper,
                                                         const chain::Context& ctx,
                                                         const v1::MsgDeregisterMiner& msg);

// Charges nothing. A positive stake with a cooldown: "exiting" until now + cooldown, filed in
// the redemption queue; otherwise the stake is paid back and the miner is "exited". The record
// is stored and handed back in miner.
Result<void> beginMinerExit(const Keeper& keeper, const chain::Context& ctx, BytesView address,
                            v1::Miner& miner);

// Whether one of the miner's receipts belongs to an intent that exists and is unfinalized.
Result<bool> hasUnfinalizedReceipts(const Keeper& keeper, const chain::Context& ctx,
                                    std::string_view miner);

// "active_storage", "reserved_assignments", "unfinalized_receipts", "cleanup_pending", in that
// order, each when it applies; empty when nothing blocks the exit.
Result<std::vector<v1::MinerExitBlocker>> minerExitBlockers(const Keeper& keeper,
                                                            const chain::Context& ctx,
                                                            const v1::Miner& miner);

}  // namespace korvel::storage
