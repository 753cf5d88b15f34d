/*
 * Reads the leaves of a challenge and a proof into plain lists, builds the proof hash from them
 * and judges the proof. Validation goes from cheap to costly: fields that must agree, then list
 * lengths and caps, then the payload, hash and path of each leaf, and last the proof hash. The
 * hash and the validation read the proof through the same list functions, so both see the same
 * leaves whichever fields carry them. Nothing is kept between calls, and the first failed check
 * decides the error.
 */
#include "x/storage/types/storage_proof.h"

#include <fmt/format.h>

#include "util/base64.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::storage {

namespace {

// The base64 texts a proof carries, in the order payload decoding takes them.
std::vector<std::string> payloadTexts(const v1::Proof& proof) {
  // A filled list wins, and the single text is then not read at all.
  if (proof.leaf_payloads_base64_size() > 0) {
    return {proof.leaf_payloads_base64().begin(), proof.leaf_payloads_base64().end()};
  }
  // An empty single field means no payload, not one empty payload. The list is then shorter than
  // the indices, and validation reports a count mismatch.
  if (!proof.leaf_data_base64().empty()) return {proof.leaf_data_base64()};
  return {};
}

// Parts are separated by commas with none at the ends, so a list of one gives the bare text, the
// same as a single-leaf field would. An empty list gives an empty text.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(parts[i]);
  }
  return out;
}

}  // namespace

std::string ChallengeHash(std::string_view challengeId, std::string_view sectorCommitment) {
  std::string text;
  text.append(challengeId).append(":").append(sectorCommitment);
  return HashBytes(std::string_view(text));
}

std::vector<int64_t> ChallengeLeafIndices(const v1::Challenge& challenge) {
  // This always gives at least one index. An unset leaf_index reads as 0, so a challenge with
  // neither field set asks for leaf 0.
  if (challenge.leaf_indices_size() == 0) return {challenge.leaf_index()};
  return {challenge.leaf_indices().begin(), challenge.leaf_indices().end()};
}

std::vector<int64_t> ProofLeafIndices(const v1::Proof& proof) {
  if (proof.leaf_indices_size() == 0) return {proof.leaf_index()};
  return {proof.leaf_indices().begin(), proof.leaf_indices().end()};
}

std::vector<std::string> ProofLeafHashes(const v1::Proof& proof) {
  // Without a list there is still one entry, even if the field is unset; the empty text then fails
  // against the payload's hash.
  if (proof.leaf_hashes_size() == 0) return {proof.leaf_hash()};
  return {proof.leaf_hashes().begin(), proof.leaf_hashes().end()};
}

std::vector<std::vector<std::string>> ProofMerklePaths(const v1::Proof& proof) {
  std::vector<std::vector<std::string>> out;
  if (proof.merkle_paths_size() == 0) {
    // One path even when it has no entries, since that is the right path for a shard of a single
    // leaf.
    out.emplace_back(proof.merkle_path().begin(), proof.merkle_path().end());
    return out;
  }
  out.reserve(proof.merkle_paths_size());
  for (const v1::MerklePath& path : proof.merkle_paths()) {
    out.emplace_back(path.items().begin(), path.items().end());
  }
  return out;
}

Result<std::vector<Bytes>> ProofLeafPayloadBytes(const v1::Proof& proof) {
  std::vector<Bytes> out;
  // Raw payloads come first, and when there are any the base64 fields are neither decoded nor
  // checked.
  if (proof.leaf_payloads_size() > 0) {
    out.reserve(proof.leaf_payloads_size());
    for (const std::string& raw : proof.leaf_payloads()) out.push_back(toBytes(raw));
    return out;
  }
  for (const std::string& text : payloadTexts(proof)) {
    auto decoded = base64DecodeSkippingLineBreaks(text);
    // One bad text drops the payloads decoded before it, so the caller gets all of them or none.
    if (!decoded) return fail(std::move(decoded.error()));
    out.push_back(std::move(*decoded));
  }
  return out;
}

std::string ExpectedProofHash(const v1::Challenge& challenge, const v1::Proof& proof) {
  const std::string leafPart = join(ProofLeafHashes(proof));
  std::string payloadPart;
  // Payloads are decoded and encoded again so that the hash depends on the bytes and not on how
  // they were carried: raw bytes, or base64 with line breaks, give the same text. Payloads that do
  // not decode go in as written, which keeps the function free of errors.
  if (auto payloads = ProofLeafPayloadBytes(proof)) {
    std::vector<std::string> encoded;
    encoded.reserve(payloads->size());
    for (const Bytes& payload : *payloads) encoded.push_back(base64Encode(payload));
    payloadPart = join(encoded);
  } else {
    payloadPart = join(payloadTexts(proof));
  }
  std::string text =
      fmt::format("{}:{}:{}:{}:{}:{}", challenge.challenge_id(), challenge.nonce(),
                  challenge.challenge_hash(), leafPart, payloadPart, challenge.sector_commitment());
  // The seal brings its own colon, so an unsealed challenge gives a text of six parts without a
  // trailing colon.
  if (!challenge.miner_seal().empty()) text.append(":").append(challenge.miner_seal());
  return HashBytes(std::string_view(text));
}

Result<void> ValidateStorageProof(const v1::Challenge& challenge, const v1::Proof& proof) {
  if (proof.shard_hash() != challenge.shard_hash()) return fail("proof shard mismatch");
  if (proof.shard_size() != challenge.shard_size()) return fail("proof shard size mismatch");
  if (proof.sector_commitment() != challenge.sector_commitment()) {
    return fail("proof sector commitment mismatch");
  }
  if (!challenge.miner_seal().empty()) {
    if (proof.miner_seal() != challenge.miner_seal()) return fail("proof miner seal mismatch");
    // The seal is computed again from the challenge's own commitment and miner address, so a
    // challenge whose address was changed after sealing is refused even when the proof repeats its
    // seal.
    if (MinerSeal(challenge.sector_commitment(), challenge.miner_address()) !=
        challenge.miner_seal()) {
      return fail("challenge miner seal does not match commitment");
    }
  }
  if (proof.leaf_size() != challenge.leaf_size()) return fail("proof leaf size mismatch");
  // An empty type in the challenge accepts any type in the proof; the challenge hash below is
  // treated the same way.
  if (!challenge.proof_type().empty() && proof.proof_type() != challenge.proof_type()) {
    return fail("proof type mismatch");
  }
  if (!challenge.challenge_hash().empty() && proof.challenge_hash() != challenge.challenge_hash()) {
    return fail("proof challenge hash mismatch");
  }

  const std::vector<int64_t> wanted = ChallengeLeafIndices(challenge);
  const std::vector<int64_t> indices = ProofLeafIndices(proof);
  const std::vector<std::string> hashes = ProofLeafHashes(proof);
  const std::vector<std::vector<std::string>> paths = ProofMerklePaths(proof);
  auto payloads = ProofLeafPayloadBytes(proof);
  if (!payloads) return fail("invalid proof leaf payload encoding");

  const size_t n = wanted.size();
  // Must come before the loop, which uses one position k in all five lists without further bounds
  // checks.
  if (indices.size() != n || hashes.size() != n || paths.size() != n || payloads->size() != n) {
    return fail("proof sample count mismatch");
  }
  // Stands before the loop so that no more than kMaxProofLeaves payloads are hashed and paths
  // followed.
  if (n > kMaxProofLeaves) {
    return failf("challenge asks for {} leaves, above the {} cap", n, kMaxProofLeaves);
  }
  // sample_count is capped on its own and not compared with n: a count of 1 with eight indices
  // passes here.
  if (challenge.sample_count() > kMaxProofLeaves) {
    return failf("challenge sample_count {} is above the {} cap", challenge.sample_count(),
                 kMaxProofLeaves);
  }
  for (size_t k = 0; k < n; ++k) {
    const int64_t index = wanted[k];
    // Compared position by position, so the right leaves in another order are refused.
    if (indices[k] != index) return fail("proof leaf challenge mismatch");
    // 20 siblings reach the root of a tree of up to 2^20 leaves, which is 4 GiB at 4096 bytes a
    // leaf.
    if (paths[k].size() > kMaxProofPathEntries) {
      return failf("proof leaf {} merkle path has {} entries, above the {} cap", index,
                   paths[k].size(), kMaxProofPathEntries);
    }
    const Bytes& payload = (*payloads)[k];
    // The length follows from the index and the shard size: in 10000 bytes cut at 4096, leaf 2
    // must have 10000 - 8192 = 1808 bytes, and an index past the end expects 0.
    if (static_cast<int64_t>(payload.size()) !=
        ExpectedLeafLength(index, challenge.leaf_size(), challenge.shard_size())) {
      return fail("proof leaf payload length mismatch");
    }
    // This ties the payload to the leaf hash, and the path check below ties the leaf hash to the
    // commitment. Either one alone would leave the bytes unconnected to the shard.
    if (HashBytes(payload) != hashes[k]) return fail("proof leaf payload hash mismatch");
    if (!VerifyMerkleProof(proof.sector_commitment(), hashes[k], index, paths[k])) {
      return fail("invalid merkle proof");
    }
  }
  // Last because it decodes and hashes every payload again. It is also the check that brings in
  // the challenge's nonce.
  if (ExpectedProofHash(challenge, proof) != proof.proof_hash()) return fail("proof hash mismatch");
  return {};
}

}  // namespace korvel::storage
