#pragma once
// A signed miner receipt for a plan shard, as a miner answers an upload, for the sidecar tests.

#include <string>

#include "crypto/eth_address.h"
#include "legacysign/receipt.h"
#include "uploadclient/plan.h"
#include "util/hex.h"

namespace korvel::miner::sidecartest {

inline constexpr char kMinerKey[] =
    "4c0883a69102937d6231471b5dbb6204fe5129617082792ae468d01a3f362318";
inline constexpr char kOtherKey[] =
    "2222222222222222222222222222222222222222222222222222222222222222";

inline std::string evmOf(const char* hexKey) {
  return toChecksumAddress(ethAddress(Secp256k1PrivateKey::fromHex(hexKey)->publicKey()));
}

// The receipt the miner holding signer writes for shard of plan; change edits it before signing.
template <class Change>
std::string receiptFor(const uploadclient::Plan& plan, const uploadclient::PlanShard& shard,
                       const char* signer, Change change) {
  const auto key = *Secp256k1PrivateKey::fromHex(signer);
  legacysign::MinerReceipt r;
  r.minerAddress = "0x" + hexEncode(ethAddress(key.publicKey()));
  r.minerPublicKey = "0x" + hexEncode(key.publicKey().compressed());
  r.user = plan.User;
  r.intentId = plan.IntentID;
  r.fileRoot = plan.FileRoot;
  r.segmentId = shard.SegmentID;
  r.segmentRoot = shard.SegmentRoot;
  r.shardIndex = shard.ShardIndex;
  r.shardId = "shard";
  r.shardHash = r.sectorCommitment = shard.ShardHash;
  r.shardSize = shard.ShardSize;
  r.expiresAtUnix = 1900000000;
  change(r);
  (void)legacysign::SignReceipt(r, key);
  return legacysign::MinerReceiptJson(r);
}

inline std::string receiptFor(const uploadclient::Plan& plan, const uploadclient::PlanShard& shard,
                              const char* signer = kMinerKey) {
  return receiptFor(plan, shard, signer, [](legacysign::MinerReceipt&) {});
}

}  // namespace korvel::miner::sidecartest
