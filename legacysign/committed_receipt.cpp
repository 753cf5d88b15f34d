/*
 * Turns a committed record back into the form the miner signed, ready for VerifyReceipt. Nothing
 * is verified here: the stored signature is copied along with the fields it covers.
 */
#include "legacysign/committed_receipt.h"

#include <string>

namespace korvel::legacysign {

MinerReceipt signedReceiptOf(const storage::v1::MinerReceipt& committed, std::string_view intentId,
                             std::string_view minerAddress) {
  MinerReceipt r;
  r.version = committed.version();
  r.minerAddress = std::string(minerAddress);
  r.minerPublicKey = committed.miner_public_key();
  r.user = committed.user();
  r.intentId = std::string(intentId);
  r.fileRoot = committed.file_root();
  // The index is used as the signed segment id without conversion: index 2 becomes segment_id 2 in
  // the payload, so a changed index fails the signature check.
  r.segmentId = committed.segment_index();
  r.segmentRoot = committed.segment_root();
  r.shardIndex = committed.shard_index();
  r.shardId = committed.shard_id();
  r.shardHash = committed.shard_hash();
  r.shardCid = committed.shard_cid();
  r.shardSize = committed.shard_size();
  r.sectorCommitment = committed.sector_commitment();
  r.minerSeal = committed.miner_seal();
  r.expiresAtUnix = committed.expires_at_unix();
  r.signature = committed.signature();
  return r;
}

}  // namespace korvel::legacysign
