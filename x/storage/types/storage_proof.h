#pragma once
// Judging a storage proof against its challenge: the one rule the chain and the miner share.
// A proof carries one leaf in its single-leaf fields or several in its list fields; each list
// falls back to its single-leaf field when empty.

#include <string>
#include <string_view>
#include <vector>

#include "korvel/storage/v1/storage.pb.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::storage {

// Storage challenges and their proofs carry this type.
inline constexpr std::string_view kProofTypeMerklePoR = "merkle-por-v1";
inline constexpr std::string_view kProofTypeRetrievalProbe = "retrieval-probe-v1";

// Caps on one proof: leaves, and entries of each leaf's path.
inline constexpr int kMaxProofLeaves = 8;
inline constexpr int kMaxProofPathEntries = 20;

// HashBytes(challengeId ":" sectorCommitment): the challenge's own hash.
std::string ChallengeHash(std::string_view challengeId, std::string_view sectorCommitment);

// The lists with their single-leaf fallbacks.
std::vector<int64_t> ChallengeLeafIndices(const v1::Challenge& challenge);
std::vector<int64_t> ProofLeafIndices(const v1::Proof& proof);
std::vector<std::string> ProofLeafHashes(const v1::Proof& proof);
std::vector<std::vector<std::string>> ProofMerklePaths(const v1::Proof& proof);

// The payload bytes of a proof: raw leaf_payloads, else the decoded base64 texts. The first text
// that does not decode ends it with the decoder's error.
Result<std::vector<Bytes>> ProofLeafPayloadBytes(const v1::Proof& proof);

// The proof hash the proof must carry.
std::string ExpectedProofHash(const v1::Challenge& challenge, const v1::Proof& proof);

// Nothing on success; otherwise the first failed check's plain error (no registered code).
Result<void> ValidateStorageProof(const v1::Challenge& challenge, const v1::Proof& proof);

}  // namespace korvel::storage
