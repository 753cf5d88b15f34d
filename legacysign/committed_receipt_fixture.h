#pragma once
// Test fixture: a receipt the daemon signed, as a client commits it to the chain (bech32
// miner, the segment id as segment index).

#include "chain/address.h"
#include "crypto/eth_address.h"
#include "korvel/storage/v1/storage.pb.h"
#include "legacysign/receipt.h"

namespace korvel::legacysign::testing {

inline storage::v1::MinerReceipt committedOf(const MinerReceipt& r) {
  storage::v1::MinerReceipt c;
  c.set_intent_id(r.intentId);
  const EthAddress a = *parseEthAddress(r.minerAddress);
  c.set_miner_address(chain::accAddressToBech32(Bytes(a.begin(), a.end())));
  c.set_miner_public_key(r.minerPublicKey);
  c.set_miner_endpoint(r.minerEndpoint);
  c.set_segment_index(r.segmentId);
  c.set_shard_index(r.shardIndex);
  c.set_shard_hash(r.shardHash);
  c.set_shard_cid(r.shardCid);
  c.set_shard_size(r.shardSize);
  c.set_signature(r.signature);
  c.set_sector_commitment(r.sectorCommitment);
  c.set_miner_seal(r.minerSeal);
  c.set_leaf_size(r.leafSize);
  c.set_user(r.user);
  c.set_file_root(r.fileRoot);
  c.set_segment_root(r.segmentRoot);
  c.set_shard_id(r.shardId);
  c.set_expires_at_unix(r.expiresAtUnix);
  c.set_version(r.version);
  for (const auto& p : r.merklePath) c.add_merkle_path(p);
  return c;
}

}  // namespace korvel::legacysign::testing
