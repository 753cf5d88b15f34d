/*
 * Builds the message that completes a repair claim and refuses to return one unless the shard
 * bytes prove out. The leaf size and leaf count are bounded first, so an absurd task fails before
 * any hashing. The Merkle path is then built from the data, the payload range is cut, and the
 * rebuilt path is checked against the task's shard hash.
 */
#include "cmd/korvel-miner/repair/repair_proof.h"

#include "util/base64.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::miner {

Result<::korvel::storage::v1::MsgCompleteRepair> msgCompleteRepair(
    const ::korvel::storage::v1::RepairTask& task, BytesView data,
    const std::string& signerBech32) {
  const int64_t leafSize = task.proof_leaf_size();
  const int64_t index = task.proof_leaf_index();
  if (leafSize <= 0) return failf("repair task {} names no leaf size", task.task_id());
  if (leafSize < kRepairMinLeafSize || leafSize > kRepairMaxLeafSize) {
    return failf("repair task leaf size {} is outside the accepted range [{}, {}]", leafSize,
                 kRepairMinLeafSize, kRepairMaxLeafSize);
  }
  // The division rounds down, so a short tail is not counted: 10,000 bytes at leaf size 4096 give
  // 2 here, though the tree has 3 leaves.
  const int64_t leaves = static_cast<int64_t>(data.size()) / leafSize;
  if (leaves > kRepairMaxLeaves) {
    return failf("repair shard would hash {} leaves (limit {}): leaf size {} is too small", leaves,
                 kRepairMaxLeaves, leafSize);
  }
  auto proof = storage::BuildMerkleProofForLeaf(data, leafSize, index);
  if (!proof) return fail(proof.error());
  if (proof->path.size() > kRepairMaxPathEntries) {
    return failf("repair proof merkle path has {} entries, above the {} cap", proof->path.size(),
                 kRepairMaxPathEntries);
  }
  const int64_t size = task.shard_size();
  const int64_t start = leafSize * index;
  int64_t length = leafSize;
  // The last leaf may be short. With size 10,000, leaf size 4096 and index 2, start is 8192 and
  // length becomes 1808. A start at or past the end leaves length 0, which the next check refuses.
  if (start >= size) {
    length = 0;
  } else if (size < start + leafSize) {
    length = size - start;
  }
  // size is the task's claim while data is what was really passed in, so the range must fit data
  // too before subspan cuts it.
  if (start < 0 || length <= 0 || static_cast<int64_t>(data.size()) < start + length) {
    return fail("repair leaf range out of shard bounds");
  }
  if (!storage::VerifyMerkleProof(task.shard_hash(), proof->leafHash, index, proof->path)) {
    return failf("rebuilt shard does not match repair task commitment {}", task.shard_hash());
  }

  ::korvel::storage::v1::MsgCompleteRepair msg;
  msg.set_signer(signerBech32);
  msg.set_task_id(task.task_id());
  msg.set_shard_hash(task.shard_hash());
  msg.set_shard_cid(task.shard_cid());
  msg.set_shard_size(size);
  msg.set_proof_leaf_index(static_cast<int32_t>(index));
  msg.set_proof_leaf_payload_base64(
      base64Encode(data.subspan(static_cast<size_t>(start), static_cast<size_t>(length))));
  // The entries are moved out, so this must come after the verification that reads proof->path.
  for (auto& p : proof->path) msg.add_proof_merkle_path(std::move(p));
  return msg;
}

}  // namespace korvel::miner
