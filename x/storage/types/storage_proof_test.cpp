/*
 * Builds a matching challenge and proof, then shows that validation accepts the pair and that a
 * change to it is refused with the exact text of the check it breaks. Fixture makes the
 * single-leaf pair and multiLeaf the pair with lists. Both set the proof hash last, because it
 * covers the leaf fields; a test that alters what the hash covers must compute it again, unless an
 * earlier check is meant to fail first. The other tests pin the proof text itself and the equality
 * of its carrier fields.
 */
#include "x/storage/types/storage_proof.h"

#include <functional>

#include <gtest/gtest.h>

#include "util/base64.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::storage {
namespace {

// Used for both the challenge's address and its seal; the two must agree, or validation refuses
// the challenge.
constexpr std::string_view kMiner = "korvel1qqqsyqcyq5rqwzqfpg9scrgwpugpzysn3pqp0g";

// 251 does not divide the leaf sizes used here, so leaves differ. At 1024 bytes each leaf starts
// 20 values after the one before (1024 % 251 = 20), which keeps the twelve leaves of multiLeaf
// distinct.
Bytes shard(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i % 251);
  return out;
}

// A storage challenge as the chain issues it, over a 10,000-byte shard (leaves of 4096, 4096
// and 1808 bytes).
struct Fixture {
  Bytes data = shard(10000);
  v1::Challenge challenge;

  // Leaf 2 is the default because it is the short tail and has no right neighbour, so most tests
  // also cover the 1808-byte length and the self-pairing.
  explicit Fixture(int32_t leaf = 2, bool seal = true) {
    const std::string root = ShardHash(data);
    challenge.set_challenge_id("ch_0123456789abcdef");
    challenge.set_intent_id("intent_1");
    challenge.set_miner_address(std::string(kMiner));
    challenge.set_shard_hash(root);
    challenge.set_nonce(42);
    challenge.set_proof_type(std::string(kProofTypeMerklePoR));
    challenge.set_sector_commitment(root);
    // Needs the challenge id set above, as it is read back from the message.
    challenge.set_challenge_hash(ChallengeHash(challenge.challenge_id(), root));
    if (seal) challenge.set_miner_seal(MinerSeal(root, kMiner));
    challenge.set_shard_size(static_cast<int64_t>(data.size()));
    challenge.set_leaf_size(4096);
    challenge.set_leaf_index(leaf);
    // The index is set in both forms. Validation reads the list, while proof() below reads
    // leaf_index, so a test that changes one must keep the other in step.
    challenge.add_leaf_indices(leaf);
    challenge.set_sample_count(1);
  }

  // The proof the miner builds: single-leaf fields, then the proof hash.
  v1::Proof proof() const {
    // Shared fields are copied from the challenge as it stands now. A change made to the challenge
    // before this call ends up in both messages and agrees; one made afterwards is a mismatch.
    v1::Proof p;
    p.set_challenge_id(challenge.challenge_id());
    p.set_miner_address(challenge.miner_address());
    p.set_shard_hash(challenge.shard_hash());
    p.set_proof_type(challenge.proof_type());
    p.set_challenge_hash(challenge.challenge_hash());
    p.set_shard_size(challenge.shard_size());
    p.set_sector_commitment(challenge.sector_commitment());
    p.set_miner_seal(challenge.miner_seal());
    p.set_leaf_size(challenge.leaf_size());
    const int32_t i = challenge.leaf_index();
    auto built = BuildMerkleProofForLeaf(data, challenge.leaf_size(), i);
    EXPECT_TRUE(built.has_value());
    p.set_leaf_index(i);
    p.set_leaf_hash(built->leafHash);
    for (const auto& s : built->path) p.add_merkle_path(s);
    // The offset is written for leaves of 4096 bytes, so it fits only while the challenge keeps
    // that leaf size.
    const size_t off = static_cast<size_t>(i) * 4096;
    // The cut stops at the end of the data: leaf 2 starts at 8192 and takes 1808 bytes, not 4096.
    p.set_leaf_data_base64(
        base64Encode(BytesView(data).subspan(off, std::min<size_t>(4096, data.size() - off))));
    // Comes after the leaf hash and payload, which it reads from p.
    p.set_proof_hash(ExpectedProofHash(challenge, p));
    return p;
  }
};

// An empty text means the proof passed, so one comparison covers both the outcome and the reason.
std::string validate(const v1::Challenge& c, const v1::Proof& p) {
  auto r = ValidateStorageProof(c, p);
  return r ? "" : r.error().text();
}

TEST(StorageProof, BuiltProofPassesForEveryLeaf) {
  for (int32_t leaf : {0, 1, 2}) {
    Fixture f(leaf);
    EXPECT_EQ(validate(f.challenge, f.proof()), "") << leaf;
  }
  // Without a seal both seal checks are skipped and the proof text ends at the commitment.
  Fixture unsealed(1, false);
  EXPECT_EQ(validate(unsealed.challenge, unsealed.proof()), "");
}

TEST(StorageProof, ExpectedProofHashKnownValues) {
  // Computed independently from the proof text.
  Fixture sealed;
  EXPECT_EQ(sealed.challenge.challenge_hash(),
            "9d5991304c6d6efbe525f260dd871f04c5e4602837a595da8bd46f449e165ad2");
  // Pins the whole text, with its order, separators and seal. A change to any of these breaks
  // agreement between miner and chain even if every other test still passes.
  EXPECT_EQ(ExpectedProofHash(sealed.challenge, sealed.proof()),
            "ebb62a8c2a6b8484d1cd5b28988588820f52d9ffefe148d2e93af72782bb25b1");
  Fixture unsealed(2, false);
  EXPECT_EQ(ExpectedProofHash(unsealed.challenge, unsealed.proof()),
            "5f121628c90a10ae8272fda0701a957b5156d435c341f240d3b39377f6918ece");
}

TEST(StorageProof, HashTakesChallengeFieldsNotTheProofs) {
  Fixture f;
  v1::Proof p = f.proof();
  const std::string want = ExpectedProofHash(f.challenge, p);
  // Only the leaf hashes and payloads are taken from the proof, so its own copies of these four
  // fields can hold anything without changing the result.
  p.set_challenge_id("ch_other");
  p.set_sector_commitment("x");
  p.set_miner_seal("y");
  p.set_challenge_hash("z");
  EXPECT_EQ(ExpectedProofHash(f.challenge, p), want);
}

TEST(StorageProof, RawAndBase64PayloadsHashAlike) {
  Fixture f;
  v1::Proof b64 = f.proof();
  v1::Proof raw = b64;
  raw.clear_leaf_data_base64();
  // Dereferenced without a check because the fixture encoded this text itself.
  raw.add_leaf_payloads(toString(*base64Decode(b64.leaf_data_base64())));
  EXPECT_EQ(ExpectedProofHash(f.challenge, raw), ExpectedProofHash(f.challenge, b64));
  // The old proof hash still fits, since raw bytes are encoded to the same base64 before hashing.
  EXPECT_EQ(validate(f.challenge, raw), "");
  v1::Proof list = b64;
  list.clear_leaf_data_base64();
  list.add_leaf_payloads_base64(b64.leaf_data_base64());
  EXPECT_EQ(ExpectedProofHash(f.challenge, list), ExpectedProofHash(f.challenge, b64));
}

TEST(StorageProof, SingleLeafFieldsAndOneElementListsAreJudgedAlike) {
  Fixture f;
  v1::Proof single = f.proof();
  v1::Proof lists;
  lists.CopyFrom(single);
  // The single-leaf fields are emptied so that a pass can come only from the lists.
  lists.clear_leaf_index();
  lists.clear_leaf_hash();
  lists.clear_merkle_path();
  lists.clear_leaf_data_base64();
  lists.add_leaf_indices(single.leaf_index());
  lists.add_leaf_hashes(single.leaf_hash());
  auto* path = lists.add_merkle_paths();
  for (const auto& s : single.merkle_path()) path->add_items(s);
  lists.add_leaf_payloads_base64(single.leaf_data_base64());
  // A list of one joins without a comma, so the proof text is the same byte for byte.
  EXPECT_EQ(ExpectedProofHash(f.challenge, lists), single.proof_hash());
  EXPECT_EQ(validate(f.challenge, lists), "");
  // A challenge with only leaf_index set names the same leaf.
  v1::Challenge c = f.challenge;
  // With the list gone the challenge falls back to leaf_index, which the fixture set to the same
  // leaf 2.
  c.clear_leaf_indices();
  EXPECT_EQ(validate(c, single), "");
  EXPECT_EQ(validate(c, lists), "");
}

TEST(StorageProof, LineBreaksInsideBase64AreSkipped) {
  Fixture f;
  v1::Proof p = f.proof();
  std::string text = p.leaf_data_base64();
  text.insert(10, "\r\n");
  text.insert(100, "\n");
  p.set_leaf_data_base64(text);
  // Gives the value p already had: the text is decoded, dropping the breaks, and encoded again
  // without them.
  p.set_proof_hash(ExpectedProofHash(f.challenge, p));
  EXPECT_EQ(validate(f.challenge, p), "");
}

TEST(StorageProof, PayloadsThatDoNotDecode) {
  Fixture f;
  v1::Proof p = f.proof();
  p.set_leaf_data_base64("not base64!");
  EXPECT_FALSE(ProofLeafPayloadBytes(p).has_value());
  // The proof hash is out of date by now, but decoding fails first, so that is the error seen.
  EXPECT_EQ(validate(f.challenge, p), "invalid proof leaf payload encoding");
  // The hash then takes the texts as they stand.
  v1::Challenge c = f.challenge;
  // Leaves the seal off the end, so the expected text stops at the commitment.
  c.clear_miner_seal();
  std::string text = c.challenge_id() + ":42:" + c.challenge_hash() + ":" + p.leaf_hash() +
                     ":not base64!:" + c.sector_commitment();
  EXPECT_EQ(ExpectedProofHash(c, p), HashBytes(text));
}

TEST(StorageProof, ProofTextPartsWithAndWithoutSeal) {
  Fixture f;
  v1::Proof p = f.proof();
  v1::Challenge c = f.challenge;
  c.clear_miner_seal();
  const std::string base =
      fmt::format("{}:{}:{}:{}:{}:{}", c.challenge_id(), c.nonce(), c.challenge_hash(),
                  p.leaf_hash(), p.leaf_data_base64(), c.sector_commitment());
  EXPECT_EQ(ExpectedProofHash(c, p), HashBytes(base));
  EXPECT_EQ(ExpectedProofHash(f.challenge, p), HashBytes(base + ":" + f.challenge.miner_seal()));
  // A nonce of zero is still written as 0; its place in the text is never left empty.
  c.set_nonce(0);
  EXPECT_EQ(ExpectedProofHash(c, p),
            HashBytes(fmt::format("{}:0:{}:{}:{}:{}", c.challenge_id(), c.challenge_hash(),
                                  p.leaf_hash(), p.leaf_data_base64(), c.sector_commitment())));
}

// One change to a valid pair and the exact error it must give. The change may touch either
// message.
struct Mutation {
  const char* name;
  std::function<void(v1::Challenge&, v1::Proof&)> apply;
  const char* want;
};

// Only the first failed check is reported, so each change must leave all earlier checks passing.
// The proof hash is not renewed after a change, because it is checked last and cannot hide the
// others.
TEST(StorageProof, EachCheckRefusesWithItsText) {
  const std::vector<Mutation> cases = {
      {"shard hash", [](auto&, auto& p) { p.set_shard_hash("00"); }, "proof shard mismatch"},
      {"shard hash case",
       [](auto&, auto& p) {
         // The root of this shard begins with e6, so only the first character changes, to E6.
         // Hashes are compared as exact text, and that is enough to refuse it.
         std::string h = p.shard_hash();
         h[0] = static_cast<char>(std::toupper(h[0]));
         h[1] = static_cast<char>(std::toupper(h[1]));
         p.set_shard_hash(h);
       },
       "proof shard mismatch"},
      {"shard size", [](auto&, auto& p) { p.set_shard_size(9999); }, "proof shard size mismatch"},
      {"commitment", [](auto&, auto& p) { p.set_sector_commitment("x"); },
       "proof sector commitment mismatch"},
      {"proof seal", [](auto&, auto& p) { p.set_miner_seal("x"); }, "proof miner seal mismatch"},
      {"challenge seal for another miner",
       [](auto& c, auto& p) {
         // The proof still repeats the challenge's seal, so the first seal check passes and the
         // failure comes from computing the seal for the new address.
         c.set_miner_address("korvel1other");
         (void)p;
       },
       "challenge miner seal does not match commitment"},
      {"leaf size", [](auto&, auto& p) { p.set_leaf_size(1024); }, "proof leaf size mismatch"},
      {"proof type", [](auto&, auto& p) { p.set_proof_type("retrieval-probe-v1"); },
       "proof type mismatch"},
      {"challenge hash", [](auto&, auto& p) { p.set_challenge_hash("x"); },
       "proof challenge hash mismatch"},
      {"no payload", [](auto&, auto& p) { p.clear_leaf_data_base64(); },
       "proof sample count mismatch"},
      {"two hashes one index",
       [](auto&, auto& p) {
         // Two entries are needed: a list of one would simply take the place of the single field,
         // and the count would still be 1.
         p.add_leaf_hashes(p.leaf_hash());
         p.add_leaf_hashes(p.leaf_hash());
       },
       "proof sample count mismatch"},
      {"wrong index", [](auto&, auto& p) { p.set_leaf_index(1); }, "proof leaf challenge mismatch"},
      {"long path",
       [](auto&, auto& p) {
         // Leaf 2 of 3 has a path of two entries, and 19 more make 21, one above the cap.
         for (int i = 0; i < 19; ++i) p.add_merkle_path(p.leaf_hash());
       },
       "proof leaf 2 merkle path has 21 entries, above the 20 cap"},
      {"short payload",
       [](auto&, auto& p) { p.set_leaf_data_base64(base64Encode(asBytes("abc"))); },
       "proof leaf payload length mismatch"},
      {"changed byte",
       [](auto&, auto& p) {
         Bytes b = *base64Decode(p.leaf_data_base64());
         // The length stays at 1808, so the change gets past the length check and is caught by the
         // hash.
         b[100] ^= 1;
         p.set_leaf_data_base64(base64Encode(b));
       },
       "proof leaf payload hash mismatch"},
      {"changed byte with matching leaf hash",
       [](auto&, auto& p) {
         Bytes b = *base64Decode(p.leaf_data_base64());
         b[100] ^= 1;
         p.set_leaf_data_base64(base64Encode(b));
         // With the leaf hash renewed, payload and hash agree again, and only the path to the
         // commitment can show the change.
         p.set_leaf_hash(HashBytes(b));
       },
       "invalid merkle proof"},
      {"wrong sibling", [](auto&, auto& p) { p.set_merkle_path(0, HashBytes("x")); },
       "invalid merkle proof"},
      {"proof hash", [](auto&, auto& p) { p.set_proof_hash("x"); }, "proof hash mismatch"},
      {"sample count", [](auto& c, auto&) { c.set_sample_count(9); },
       "challenge sample_count 9 is above the 8 cap"},
  };
  for (const auto& m : cases) {
    // A fresh pair for each case, so no change carries over to the next.
    Fixture f;
    v1::Proof p = f.proof();
    m.apply(f.challenge, p);
    EXPECT_EQ(validate(f.challenge, p), m.want) << m.name;
  }
}

TEST(StorageProof, WrongShardSizeClaimedByBoth) {
  // Challenge and proof agree on a size the data does not have: the last leaf's length is off.
  Fixture f;
  // Set before proof() so that both messages carry 10001. Leaf 2 should then have 10001 - 8192 =
  // 1809 bytes, but the data gives 1808.
  f.challenge.set_shard_size(10001);
  v1::Proof p = f.proof();
  EXPECT_EQ(validate(f.challenge, p), "proof leaf payload length mismatch");
}

TEST(StorageProof, EmptyChallengeTypeAndHashAreNotChecked) {
  Fixture f;
  v1::Proof p = f.proof();
  f.challenge.clear_proof_type();
  f.challenge.clear_challenge_hash();
  p.set_proof_type("anything");
  p.set_challenge_hash("anything");
  // Needed because the cleared challenge hash is part of the proof text; the proof's own value is
  // not used there.
  p.set_proof_hash(ExpectedProofHash(f.challenge, p));
  EXPECT_EQ(validate(f.challenge, p), "");
}

// Nine leaves of a shard with at least nine leaves, all correct.
std::pair<v1::Challenge, v1::Proof> multiLeaf(int leaves) {
  // Exactly twelve full leaves of 1024 bytes, so every leaf has the same length and leaves can be
  // at most 12 without repeating an index.
  Bytes data = shard(12 * 1024);
  const std::string root = BuildSectorCommitment(data, 1024);
  v1::Challenge c;
  // The challenge has no proof type, challenge hash or seal, so those checks are skipped and the
  // tests reach the leaf lists.
  c.set_challenge_id("ch_00000000000000ff");
  c.set_shard_hash(root);
  c.set_sector_commitment(root);
  c.set_shard_size(static_cast<int64_t>(data.size()));
  c.set_leaf_size(1024);
  c.set_sample_count(1);
  v1::Proof p;
  p.set_shard_hash(root);
  p.set_sector_commitment(root);
  p.set_shard_size(c.shard_size());
  p.set_leaf_size(1024);
  for (int k = 0; k < leaves; ++k) {
    // 5 and 12 share no factor, so the indices do not repeat within twelve steps, and they come
    // unsorted: 0, 5, 10, 3, 8, 1, 6, 11, 4. This shows that a proof need not list its leaves in
    // rising order.
    const int i = (k * 5) % 12;
    c.add_leaf_indices(i);
    p.add_leaf_indices(i);
    auto built = BuildMerkleProofForLeaf(data, 1024, i);
    p.add_leaf_hashes(built->leafHash);
    auto* path = p.add_merkle_paths();
    for (const auto& s : built->path) path->add_items(s);
    p.add_leaf_payloads(toString(BytesView(data).subspan(static_cast<size_t>(i) * 1024, 1024)));
  }
  p.set_proof_hash(ExpectedProofHash(c, p));
  return {c, p};
}

TEST(StorageProof, LeafCap) {
  auto [c8, p8] = multiLeaf(8);
  EXPECT_EQ(validate(c8, p8), "");
  // The nine leaves are all correct and the lists are equally long, so the cap alone refuses them.
  auto [c9, p9] = multiLeaf(9);
  EXPECT_EQ(validate(c9, p9), "challenge asks for 9 leaves, above the 8 cap");
}

TEST(StorageProof, MultiLeafOrderMatters) {
  auto [c, p] = multiLeaf(3);
  // The challenge now asks for 5, 5, 10 while the proof answers 0, 5, 10. Leaf 5 is in the proof,
  // but not at the first position, and only the same position counts.
  c.set_leaf_indices(0, c.leaf_indices(1));
  EXPECT_EQ(validate(c, p), "proof leaf challenge mismatch");
}

}  // namespace
}  // namespace korvel::storage
