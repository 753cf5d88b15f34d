/*
 * Writes a receipt as JSON for transport and as the payload for signing, and signs and verifies
 * it. SignReceipt and verifyReceiptAs both take their bytes from receiptPayload, so a change to
 * its keys, order or omissions invalidates signatures already made. VerifyReceipt runs
 * verifyReceiptAs on up to three spellings of the address.
 */
#include "legacysign/receipt.h"

#include "legacysign/signature.h"
#include "util/json_writer.h"

namespace korvel::legacysign {
namespace {

std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Only A to Z change, whatever the locale: "0xAB" becomes "0xab".
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An empty value leaves out the whole key, so the output does not tell an empty field from an
// absent one.
void optionalString(JsonWriter& w, std::string_view key, const std::string& value) {
  if (!value.empty()) w.key(key).string(value);
}

}  // namespace

std::string MinerReceiptJson(const MinerReceipt& r) {
  JsonWriter w;
  w.beginObject();
  w.key("version").integer(r.version);
  w.key("miner_address").string(r.minerAddress);
  w.key("miner_public_key").string(r.minerPublicKey);
  w.key("user").string(r.user);
  w.key("intent_id").string(r.intentId);
  w.key("file_root").string(r.fileRoot);
  w.key("segment_id").integer(r.segmentId);
  w.key("segment_root").string(r.segmentRoot);
  w.key("shard_index").integer(r.shardIndex);
  w.key("shard_id").string(r.shardId);
  w.key("shard_hash").string(r.shardHash);
  optionalString(w, "shard_cid", r.shardCid);
  w.key("shard_size").integer(r.shardSize);
  w.key("sector_commitment").string(r.sectorCommitment);
  optionalString(w, "miner_seal", r.minerSeal);
  w.key("expires_at_unix").integer(r.expiresAtUnix);
  optionalString(w, "miner_endpoint", r.minerEndpoint);
  w.key("signature").string(r.signature);
  if (!r.merklePath.empty()) w.key("merkle_path").stringList(r.merklePath);
  if (r.leafSize != 0) w.key("leaf_size").integer(r.leafSize);
  w.endObject();
  return w.take();
}

std::string receiptPayload(const MinerReceipt& r) {
  JsonWriter w;
  w.beginObject();
  w.key("expires_at_unix").integer(r.expiresAtUnix);
  w.key("file_root").string(r.fileRoot);
  w.key("intent_id").string(r.intentId);
  w.key("miner_address").string(r.minerAddress);
  w.key("miner_public_key").string(r.minerPublicKey);
  // Without a seal the key is missing, while an empty file_root is still written as "". Adding a
  // seal after signing therefore breaks the signature.
  optionalString(w, "miner_seal", r.minerSeal);
  w.key("sector_commitment").string(r.sectorCommitment);
  w.key("segment_id").integer(r.segmentId);
  w.key("segment_root").string(r.segmentRoot);
  optionalString(w, "shard_cid", r.shardCid);
  w.key("shard_hash").string(r.shardHash);
  w.key("shard_id").string(r.shardId);
  w.key("shard_index").integer(r.shardIndex);
  w.key("shard_size").integer(r.shardSize);
  w.key("user").string(r.user);
  w.key("version").integer(r.version);
  w.endObject();
  return w.take();
}

Result<void> SignReceipt(MinerReceipt& receipt, const Secp256k1PrivateKey& key) {
  // Must come before the payload is built, since the version is part of it. A version left at 0
  // would also be checked in raw mode, which does not accept the personal-sign signature made
  // below.
  if (receipt.version == 0) receipt.version = kPersonalSignReceiptVersion;
  receipt.signature = signPayload(asBytes(receiptPayload(receipt)), key).signature;
  return {};
}

Result<void> verifyReceiptAs(std::string_view address, const MinerReceipt& receipt) {
  // The payload must name the address being tried, so a copy is changed and the caller's receipt
  // keeps its own.
  MinerReceipt copy = receipt;
  copy.minerAddress = std::string(address);
  // Version 1 is raw and version 2 is personal-sign.
  SigningMode mode =
      receipt.version < kPersonalSignReceiptVersion ? SigningMode::kRaw : SigningMode::kPersonal;
  return verifyVersionedSignature(address, receipt.signature, asBytes(receiptPayload(copy)), mode);
}

Result<void> VerifyReceipt(const MinerReceipt& receipt) {
  auto first = verifyReceiptAs(receipt.minerAddress, receipt);
  if (first) return {};
  for (const std::string& candidate :
       {asciiLower(receipt.minerAddress), checksumAddress(receipt.minerAddress)}) {
    // A spelling equal to the carried one has already failed. A lower-case address thus leaves
    // only the checksum form to try.
    if (candidate.empty() || candidate == receipt.minerAddress) continue;
    if (verifyReceiptAs(candidate, receipt)) return {};
  }
  // Errors from the other spellings are dropped; this one concerns the address the receipt really
  // carries.
  return first;
}

}  // namespace korvel::legacysign
