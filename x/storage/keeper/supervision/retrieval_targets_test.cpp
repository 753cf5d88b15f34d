/*
 * Checks target listing and leaf verification on one 10000-byte shard with real Merkle proofs. The
 * constructor stores two receipts, of which the first is a usable target and the second lacks a
 * commitment. target() takes the snapshot that verify() then plays back with good or altered
 * leaves and paths, reducing the outcome to "ok" or the error text.
 */
#include "x/storage/keeper/supervision/retrieval_targets.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/recording_services.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::storage {
namespace {

using testing::bech;

// Cuts the 10000 bytes into leaves of 4096, 4096 and 1808, so the short last leaf is covered too.
constexpr int32_t kLeaf = 4096;

class RetrievalTargetTest : public testing::KeeperTest {
 protected:
  RetrievalTargetTest() {
    keeper_.SetNeighbourServices(rs_.all());
    // The pattern repeats every 256 bytes, so leaves 0 and 1 hold the same bytes and leaf 2 is a
    // shorter run of them.
    for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<uint8_t>(i * 7 + 3);
    putMiner(testing::activeMiner(miner_));
    putIntent(testing::paidIntent("intent-t", bech(0x52)));
    v1::MinerReceipt r = testing::receiptOf("intent-t", 2, 5, miner_, ShardHash(data_),
                                            static_cast<int64_t>(data_.size()));
    // The shard hash doubles as the commitment here, which lets proofs built from data_ verify
    // against the receipt.
    r.set_sector_commitment(r.shard_hash());
    r.set_leaf_size(kLeaf);
    // The order of the two appends matters: this receipt gets ordinal 0, which target() reads, and
    // the bare one gets 1.
    append(r);
    // A receipt the retrieval module cannot probe: no sector commitment.
    v1::MinerReceipt bare = testing::receiptOf("intent-t", 3, 0, miner_, "hash-bare", 100);
    bare.set_leaf_size(kLeaf);
    append(bare);
  }
  RetrievalTarget target() { return RetrievalTargetAt(k(), ctx(), 0).value(); }
  std::string verify(const RetrievalTarget& t, int32_t index, BytesView leaf,
                     const std::vector<std::string>& path) {
    auto r = VerifyRetrievalLeaf(k(), ctx(), t, index, leaf, path);
    return r ? std::string("ok") : r.error().text();
  }
  BytesView leafOf(int32_t index) {
    const size_t start = static_cast<size_t>(index) * kLeaf;
    // The length is clipped, so index 2 gives the 1808 bytes that remain after 8192.
    return BytesView(data_).subspan(start, std::min<size_t>(kLeaf, data_.size() - start));
  }

  Bytes data_ = Bytes(10000);
  const std::string miner_ = bech(0x51);
  testing::RecordingServices rs_{keeper_};
};

TEST_F(RetrievalTargetTest, TargetsAreTheProbeableReceiptOrdinals) {
  EXPECT_EQ(*RetrievalTargetCount(k(), ctx()), 2u);
  EXPECT_EQ(target(), (RetrievalTarget{"intent-t", 2, 5, ShardHash(data_), 10000, ShardHash(data_),
                                       kLeaf, 3}));
  EXPECT_FALSE(RetrievalTargetAt(k(), ctx(), 1));  // no sector commitment
  EXPECT_FALSE(RetrievalTargetAt(k(), ctx(), 2));  // never handed out

  // The miner's standing is not looked at; the intent's is.
  v1::Miner m = miner(miner_);
  m.set_status("degraded");
  putMiner(m);
  EXPECT_TRUE(RetrievalTargetAt(k(), ctx(), 0));
  v1::Intent i = *k().GetIntent(ctx(), "intent-t");
  // Makes the miner the user of its own intent, after which the receipt stops counting for
  // rewards.
  i.set_user(miner_);
  putIntent(i);
  EXPECT_FALSE(RetrievalTargetAt(k(), ctx(), 0));
}

TEST_F(RetrievalTargetTest, VerifyRetrievalLeafChecksInOrder) {
  const RetrievalTarget t = target();
  auto proof = BuildMerkleProofForLeaf(data_, kLeaf, 2).value();
  EXPECT_EQ(verify(t, 2, leafOf(2), proof.path), "ok");
  auto first = BuildMerkleProofForLeaf(data_, kLeaf, 0).value();
  EXPECT_EQ(verify(t, 0, leafOf(0), first.path), "ok");

  RetrievalTarget incomplete = t;
  incomplete.SectorCommitment.clear();
  RetrievalTarget gone = t;
  // No receipt is stored for shard 4, so the lookup itself fails.
  gone.ShardIndex = 4;
  RetrievalTarget changed = t;
  changed.ShardSize = 9999;
  Bytes flipped(leafOf(2).begin(), leafOf(2).end());
  // One flipped bit keeps the length right, so only the Merkle check can catch it.
  flipped[0] ^= 1;
  struct Case {
    RetrievalTarget target;
    int32_t index;
    Bytes leaf;
    std::vector<std::string> path;
    std::string want;
  };
  const Bytes last(leafOf(2).begin(), leafOf(2).end());
  // Listed in the order the checks run. Each entry passes the checks before the one it names, so
  // moving a check ahead of another can change the text returned.
  const std::vector<Case> cases = {
      {incomplete, 2, last, proof.path, "retrieval target is incomplete"},
      {gone, 2, last, proof.path, "probe receipt is gone"},
      {changed, 2, last, proof.path, "receipt changed after the probe was issued"},
      {t, 3, last, proof.path, "leaf index 3 out of range [0,3)"},
      {t, -1, last, proof.path, "leaf index -1 out of range [0,3)"},
      {t, 2, Bytes(kLeaf), proof.path, "leaf length 4096, want 1808"},
      {t, 2, last, std::vector<std::string>(9, proof.path[0]),
       "merkle path holds 9 siblings, above 8"},
      {t, 2, flipped, proof.path, "leaf does not match the shard commitment"},
  };
  for (const auto& c : cases) EXPECT_EQ(verify(c.target, c.index, c.leaf, c.path), c.want);

  // Kept for last because it changes the stored intent, after which the earlier cases that reach
  // the eligibility check would fail there.
  v1::Intent i = *k().GetIntent(ctx(), "intent-t");
  i.set_user(miner_);
  putIntent(i);
  EXPECT_EQ(verify(t, 2, leafOf(2), proof.path), "intent is no longer reward-eligible");
}

}  // namespace
}  // namespace korvel::storage
