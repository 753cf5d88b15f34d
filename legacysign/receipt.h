#pragma once
// The miner receipt: a miner's signed statement that it stored one shard. The miner signs it
// when it accepts an upload; the chain verifies it when the deal's owner commits it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/secp256k1.h"
#include "util/error.h"

namespace korvel::legacysign {

// Receipts of this version and above are signed as personal messages; below it, over the raw
// payload hash.
inline constexpr int32_t kPersonalSignReceiptVersion = 2;

struct MinerReceipt {
  int32_t version = 0;
  std::string minerAddress;    // "0x" hex; the daemon writes lower case
  std::string minerPublicKey;  // "0x" + compressed key
  std::string user;            // the deal's owner, bech32
  std::string intentId;
  std::string fileRoot;
  int32_t segmentId = 0;
  std::string segmentRoot;
  int32_t shardIndex = 0;
  std::string shardId;
  std::string shardHash;
  std::string shardCid;
  int64_t shardSize = 0;
  std::string sectorCommitment;
  std::string minerSeal;
  int64_t expiresAtUnix = 0;
  std::string minerEndpoint;
  std::string signature;
  std::vector<std::string> merklePath;
  int32_t leafSize = 0;

  bool operator==(const MinerReceipt&) const = default;
};

// The receipt as JSON (the upload answer): version, miner_address, miner_public_key, user,
// intent_id, file_root, segment_id, segment_root, shard_index, shard_id, shard_hash, shard_cid,
// shard_size, sector_commitment, miner_seal, expires_at_unix, miner_endpoint, signature,
// merkle_path, leaf_size; shard_cid, miner_seal, miner_endpoint and merkle_path are left out
// when empty, leaf_size when zero.
std::string MinerReceiptJson(const MinerReceipt& receipt);

// The bytes a receipt's signature covers: its 16 signed fields as compact JSON in alphabetical
// key order. miner_endpoint, signature, merkle_path and leaf_size are not signed.
std::string receiptPayload(const MinerReceipt& receipt);

// Version 0 becomes 2, then the payload is signed and the signature stored. minerPublicKey must
// be filled before: it is signed.
Result<void> SignReceipt(MinerReceipt& receipt, const Secp256k1PrivateKey& key);

// Verifies the receipt as signed over address (which also replaces miner_address in the
// payload): raw mode below version 2, personal-sign from 2 on.
Result<void> verifyReceiptAs(std::string_view address, const MinerReceipt& receipt);

// verifyReceiptAs with the receipt's own address, then with its lower-case and its EIP-55
// forms, so a receipt signed over either form verifies whichever form it carries. The error
// is that of the first attempt.
Result<void> VerifyReceipt(const MinerReceipt& receipt);

}  // namespace korvel::legacysign
