#pragma once
// Miner registration (which tops up the stake of a miner already registered) and capacity
// changes. The chain transaction's signature over the signer authenticates these messages; a
// public key the message carries is checked against that signer before it is kept.

#include <string_view>

#include "chain/context.h"
#include "korvel/storage/v1/params.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

// A new record (also in place of an "exited" one) with the stake escrowed in module "storage"
// and the registration fee charged; a miner neither exiting nor exited is topped up instead.
Result<v1::MsgRegisterMinerResponse> RegisterMiner(const Keeper& keeper, const chain::Context& ctx,
                                                   const v1::MsgRegisterMiner& msg);
// The same handling, for the host application.
Result<v1::MsgRegisterMinerResponse> RegisterMinerAs(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     const v1::MsgRegisterMiner& msg);

// Escrows the message's stake on top of the stored one, free of fees; capacity is ignored.
Result<v1::MsgRegisterMinerResponse> topUpMinerStake(const Keeper& keeper,
                                                     const chain::Context& ctx, BytesView signer,
                                                     const v1::MsgRegisterMiner& msg,
                                                     const v1::Params& params, v1::Miner miner);

// The key must be a 33-byte compressed secp256k1 key ("0x" optional) of the signer's account
// that also yields a peer id; every refusal is 1101.
Result<void> validateMinerPublicKey(BytesView signer, std::string_view publicKey);

// Only an "active" miner, not below what it holds and reserves nor the minimum capacity.
Result<v1::MsgAdjustCapacityResponse> AdjustCapacity(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     const v1::MsgAdjustCapacity& msg);
Result<v1::MsgAdjustCapacityResponse> AdjustCapacityAs(const Keeper& keeper,
                                                       const chain::Context& ctx,
                                                       const v1::MsgAdjustCapacity& msg);

}  // namespace korvel::storage
