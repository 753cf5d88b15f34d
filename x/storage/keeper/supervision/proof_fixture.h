/*
 * Derives both sides of a proof exchange from the same bytes. challengeOver computes the shard
 * hash, commitment, challenge hash and seal; daemonProofOf copies them from the challenge and adds
 * leaf hashes, paths and payloads computed from the data it is given. The challenge must be stored
 * with putChallenge before its proof is submitted, since SubmitProof looks it up by id. A proof
 * made over other data keeps the challenge's hashes but carries the leaves of that data.
 */
#pragma once
// Test fixture for proofs, challenge expiry and retrieval judging: the miner fixture with one
// stored miner holding a receipt of a rewarded intent over real shard bytes, challenges as the
// generator makes them, and proofs as the miner daemon builds them.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/storage/v1/tx.pb.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/keeper/supervision/miner_fixture.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/types/shard_merkle.h"
#include "x/storage/types/storage_proof.h"

namespace korvel::storage::testing {

// The same bytes on every run: 3, 10, 17 and so on. The pattern repeats after 253 bytes, which
// does not divide 4096, so the leaves differ: leaf 0 starts with 3, leaf 1 with 86.
inline Bytes shardBytes(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>((i * 7 + 3) % 253);
  return out;
}

// The proof the daemon's prover builds: every leaf in the list fields (the first also in the
// single-leaf fields), raw payloads, then the proof hash.
inline v1::MsgSubmitProof daemonProofOf(const v1::Challenge& c, const Bytes& data) {
  v1::Proof p;
  p.set_challenge_id(c.challenge_id());
  p.set_miner_address(c.miner_address());
  p.set_shard_hash(c.shard_hash());
  p.set_proof_type(c.proof_type());
  p.set_challenge_hash(c.challenge_hash());
  p.set_shard_size(c.shard_size());
  p.set_sector_commitment(c.sector_commitment());
  p.set_miner_seal(c.miner_seal());
  p.set_leaf_size(c.leaf_size());
  const std::vector<int64_t> leaves = ChallengeLeafIndices(c);
  for (size_t n = 0; n < leaves.size(); ++n) {
    const int64_t i = leaves[n];
    auto leaf = BuildMerkleProofForLeaf(data, c.leaf_size(), i);
    EXPECT_TRUE(leaf.has_value()) << i;
    // A leaf that cannot be built ends the list here, and the proof keeps the leaves before it.
    if (!leaf) break;
    const int64_t start = i * c.leaf_size();
    // The last leaf may be short: leaf 2 of 10000 bytes cut at 4096 starts at 8192 and has 1808
    // bytes.
    const int64_t length =
        start < c.shard_size() ? std::min<int64_t>(c.leaf_size(), c.shard_size() - start) : 0;
    if (n == 0) {
      p.set_leaf_index(static_cast<int32_t>(i));
      p.set_leaf_hash(leaf->leafHash);
      for (const auto& s : leaf->path) p.add_merkle_path(s);
    }
    p.add_leaf_indices(static_cast<int32_t>(i));
    p.add_leaf_hashes(leaf->leafHash);
    v1::MerklePath* path = p.add_merkle_paths();
    for (const auto& s : leaf->path) path->add_items(s);
    p.add_leaf_payloads(std::string(reinterpret_cast<const char*>(data.data()) + start,
                                    static_cast<size_t>(length)));
  }
  // Computed from the proof itself, so the leaf fields have to be filled by now.
  p.set_proof_hash(ExpectedProofHash(c, p));
  v1::MsgSubmitProof msg;
  // SubmitProof requires the signer to equal the proof's miner, and both are taken from the
  // challenge.
  msg.set_signer(c.miner_address());
  *msg.mutable_proof() = std::move(p);
  return msg;
}

class ProofTest : public MinerTest {
 protected:
  static constexpr int64_t kStake = 5000;
  static constexpr int32_t kLeafSize = 4096;
  inline static const std::string kIntent = "intent_proofs";

  // data_ is declared at the end of the class but is initialized before this body runs, so the
  // receipt gets its real hash and size. Events are cleared after the setup, so that a test sees
  // only its own.
  ProofTest() {
    v1::Miner m = activeMiner(address_);
    m.set_public_key(compressedHex(key_));
    m.set_stake(std::to_string(kStake));
    putMiner(m);
    putIntent(paidIntent(kIntent, bech(9)));
    append(
        receiptOf(kIntent, 0, 0, address_, ShardHash(data_), static_cast<int64_t>(data_.size())));
    clearEvents();
    rs_.calls.clear();
  }

  int64_t now() { return ctx().blockTimeUnix(); }

  // A storage challenge of slot (0, shard) over data, cut at leafSize, for miner.
  v1::Challenge challengeOver(const std::string& id, const Bytes& data, int32_t leafSize,
                              std::vector<int32_t> leaves, const std::string& miner,
                              int32_t shard = 0) {
    const std::string root = ShardHash(data);
    // The commitment depends on the leaf size, the challenge hash on id and commitment, the seal
    // on commitment and miner. Pass these as arguments; changing the field later leaves the values
    // derived from the old one.
    const std::string commitment = BuildSectorCommitment(data, leafSize);
    v1::Challenge c;
    c.set_challenge_id(id);
    c.set_intent_id(kIntent);
    c.set_miner_address(miner);
    c.set_shard_hash(root);
    c.set_nonce(77);
    // Two minutes from the current block time; a test that advances by more is past the deadline.
    c.set_deadline_unix(now() + 120);
    c.set_epoch_id("epoch_3");
    c.set_proof_type(std::string(kProofTypeMerklePoR));
    c.set_sector_commitment(commitment);
    c.set_challenge_hash(ChallengeHash(id, commitment));
    c.set_miner_seal(MinerSeal(commitment, miner));
    c.set_segment_id(0);
    c.set_shard_index(shard);
    c.set_shard_size(static_cast<int64_t>(data.size()));
    c.set_leaf_size(leafSize);
    // The list of leaves must not be empty, as front() needs an element.
    c.set_leaf_index(leaves.front());
    for (int32_t i : leaves) c.add_leaf_indices(i);
    c.set_sample_count(static_cast<int32_t>(leaves.size()));
    return c;
  }
  // Leaf 2 is the short tail of data_, so the default challenge already covers the uneven leaf
  // size.
  v1::Challenge challenge(const std::string& id, std::vector<int32_t> leaves = {2}) {
    return challengeOver(id, data_, kLeafSize, std::move(leaves), address_);
  }
  // The same challenge as a retrieval probe.
  static v1::Challenge asProbe(v1::Challenge c) {
    // None of the derived hashes takes the proof type, so they still hold. The proof copies the
    // type, so build it from the changed challenge.
    c.set_proof_type(std::string(kProofTypeRetrievalProbe));
    return c;
  }

  void putChallenge(const v1::Challenge& c) {
    auto r = SetChallenge(k(), ctx(), c);
    ASSERT_TRUE(r) << r.error().text();
  }

  static v1::MsgSubmitProof proofOf(const v1::Challenge& c, const Bytes& data) {
    return daemonProofOf(c, data);
  }
  v1::MsgSubmitProof proofOf(const v1::Challenge& c) { return proofOf(c, data_); }

  // Changes the stored record in place: fields the callback leaves alone keep their values.
  void editMiner(const std::string& address, const std::function<void(v1::Miner&)>& change) {
    v1::Miner m = miner(address);
    change(m);
    putMiner(m);
  }
  // A failed read leaves this helper before the parameters are touched, but the calling test runs
  // on.
  void setParam(const std::function<void(v1::Params&)>& change) {
    auto p = k().GetParams(ctx());
    ASSERT_TRUE(p) << p.error().text();
    change(*p);
    auto r = k().SetParams(ctx(), *p);
    ASSERT_TRUE(r) << r.error().text();
  }

  std::vector<chain::Event> eventsOf(std::string_view type) {
    std::vector<chain::Event> out;
    for (const auto& e : storageEvents()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  // Plain pairs in their emitted order, which compare directly with a list written in a test.
  static std::vector<std::pair<std::string, std::string>> attrs(const chain::Event& e) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& a : e.attributes) out.emplace_back(a.key, a.value);
    return out;
  }

  const Bytes data_ = shardBytes(10000);  // leaves of 4096, 4096 and 1808 bytes
};

}  // namespace korvel::storage::testing
