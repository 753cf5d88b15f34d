/*
 * Reads a receipt back from the JSON that MinerReceiptJson writes, using the same 20 keys. The
 * signature is only read, so a caller that relies on the receipt must still pass it to
 * VerifyReceipt.
 */
#include "legacysign/receipt_json.h"

#include "util/json_fields.h"

namespace korvel::legacysign {

Result<MinerReceipt> MinerReceiptFromJson(std::string_view text) {
  using namespace jsonfields;
  auto doc = parse(text);
  if (!doc) return fail(doc.error());
  // Valid JSON such as a list or a number stops here, before fields are looked up by key.
  if (!doc->is_object()) return fail("json: the receipt is not an object");
  const nlohmann::json& j = *doc;
  MinerReceipt r;
  // All readers run, in the order listed, before the first failure is picked.
  auto ok = firstFailure({
      readInt(j, "version", r.version),
      readString(j, "miner_address", r.minerAddress),
      readString(j, "miner_public_key", r.minerPublicKey),
      readString(j, "user", r.user),
      readString(j, "intent_id", r.intentId),
      readString(j, "file_root", r.fileRoot),
      readInt(j, "segment_id", r.segmentId),
      readString(j, "segment_root", r.segmentRoot),
      readInt(j, "shard_index", r.shardIndex),
      readString(j, "shard_id", r.shardId),
      readString(j, "shard_hash", r.shardHash),
      readString(j, "shard_cid", r.shardCid),
      readInt(j, "shard_size", r.shardSize),
      readString(j, "sector_commitment", r.sectorCommitment),
      readString(j, "miner_seal", r.minerSeal),
      readInt(j, "expires_at_unix", r.expiresAtUnix),
      readString(j, "miner_endpoint", r.minerEndpoint),
      readString(j, "signature", r.signature),
      readStrings(j, "merkle_path", r.merklePath),
      readInt(j, "leaf_size", r.leafSize),
  });
  // Some fields may be filled by now, so the error is returned in place of a partial receipt.
  if (!ok) return fail(ok.error());
  return r;
}

}  // namespace korvel::legacysign
