/*
 * Answers pending storage challenges with Merkle proofs. A pass polls the gateway, sorts by
 * deadline, then walks the list once with a cursor: it takes up to nine live challenges, builds
 * and checks their proofs, and submits them together. A batch of several proofs that the chain
 * refuses is resent one by one; any other failed submit ends the pass. The poll also sets and
 * clears the miner's chain-down flag, and clearing it starts the restore callback on a thread of
 * its own. The loop keeps a fixed tick grid by the steady clock, while deadlines are compared with
 * the wall clock.
 */
#include "cmd/korvel-miner/loops/prover.h"

#include <algorithm>

#include <fmt/format.h>

#include "cmd/korvel-miner/chain_access/chain_query_client.h"
#include "cmd/korvel-miner/chain_access/tx_errors.h"
#include "cmd/korvel-miner/store/shard_store.h"
#include "util/log.h"
#include "x/storage/types/shard_merkle.h"
#include "x/storage/types/storage_proof.h"

namespace korvel::miner {

namespace pb = storage::v1;

Result<pb::QueryChallengesResponse> decodeChallenges(std::string_view body) {
  pb::QueryChallengesResponse out;
  if (auto ok = parseProtoJson(body, out); !ok) return fail(ok.error());
  return out;
}

std::vector<pb::Challenge> orderByDeadline(const std::vector<pb::Challenge>& challenges) {
  std::vector<pb::Challenge> out = challenges;
  std::stable_sort(out.begin(), out.end(), [](const pb::Challenge& a, const pb::Challenge& b) {
    // Zero means no deadline and sorts last: 0, 50, 20 becomes 20, 50, 0. Two zeros compare as
    // equal, so they keep the order of the input.
    return a.deadline_unix() != 0 &&
           (b.deadline_unix() == 0 || a.deadline_unix() < b.deadline_unix());
  });
  return out;
}

Result<std::shared_ptr<pb::MsgSubmitProof>> buildProof(const Miner& miner, const pb::Challenge& c) {
  const ShardStore store(miner.shardDir());
  auto data = store.readShard(c.intent_id(), c.shard_hash());
  if (!data) return fail(wrapf(data.error(), "shard {} not stored", c.shard_hash()));

  const int64_t leafSize = c.leaf_size();
  if (leafSize < 1) return fail("challenge names no leaf size");
  if (leafSize < kMinLeafSize || leafSize > kMaxLeafSize) {
    return failf("challenge leaf size {} is outside the accepted range [{}, {}]", leafSize,
                 kMinLeafSize, kMaxLeafSize);
  }
  // Integer division leaves a partial last leaf out of the count. With 1024-byte leaves, a 1 GiB
  // shard gives exactly 1,048,576 leaves and passes; 1024 bytes more are refused before a tree is
  // built.
  const int64_t leafCount = static_cast<int64_t>(data->size()) / leafSize;
  if (leafCount > kMaxLeavesPerShard) {
    return failf(
        "challenge would hash {} leaves (limit {}): leaf size {} is too small for this shard",
        leafCount, kMaxLeavesPerShard, leafSize);
  }
  std::vector<int64_t> indices(c.leaf_indices().begin(), c.leaf_indices().end());
  if (indices.size() > kMaxLeafIndices) {
    return failf("challenge carries {} leaf indices (limit {})", indices.size(), kMaxLeafIndices);
  }
  // With no list the single index stands in, so the loop below runs at least once and its first
  // entry fills the single-leaf fields of the proof.
  if (indices.empty()) indices.push_back(c.leaf_index());

  pb::Proof proof;
  proof.set_challenge_id(c.challenge_id());
  proof.set_miner_address(c.miner_address());
  proof.set_shard_hash(c.shard_hash());
  proof.set_proof_type(c.proof_type().empty() ? std::string(storage::kProofTypeMerklePoR)
                                              : c.proof_type());
  proof.set_challenge_hash(c.challenge_hash());
  proof.set_shard_size(c.shard_size());
  proof.set_sector_commitment(c.sector_commitment());
  proof.set_miner_seal(c.miner_seal());
  proof.set_leaf_size(c.leaf_size());

  const int64_t stored = static_cast<int64_t>(data->size());
  for (size_t n = 0; n < indices.size(); ++n) {
    const int64_t i = indices[n];
    auto leaf = storage::BuildMerkleProofForLeaf(*data, leafSize, i);
    if (!leaf) return fail(leaf.error());

    const int64_t start = i * leafSize;
    int64_t length = 0;
    // The payload stops at the challenge's shard size, while the bounds check uses the stored
    // bytes. With 1024-byte leaves and a shard size of 2500, leaf 2 starts at 2048 and carries 452
    // bytes; a leaf starting at or past 2500 carries none.
    if (start < c.shard_size()) length = std::min(leafSize, c.shard_size() - start);
    if (start < 0 || start + length > stored) return fail("leaf range out of shard bounds");

    if (n == 0) {
      proof.set_leaf_index(static_cast<int32_t>(i));
      proof.set_leaf_hash(leaf->leafHash);
      for (const auto& s : leaf->path) proof.add_merkle_path(s);
    }
    proof.add_leaf_indices(static_cast<int32_t>(i));
    proof.add_leaf_hashes(leaf->leafHash);
    pb::MerklePath* path = proof.add_merkle_paths();
    for (const auto& s : leaf->path) path->add_items(s);
    proof.add_leaf_payloads(std::string(reinterpret_cast<const char*>(data->data()) + start,
                                        static_cast<size_t>(length)));
  }
  // Set after the other fields, since the hash is computed from the proof and could stop matching
  // if one of them changed later.
  proof.set_proof_hash(storage::ExpectedProofHash(c, proof));

  if (auto ok = storage::ValidateStorageProof(c, proof); !ok) {
    return fail(wrap(ok.error(), "locally built proof rejected"));
  }
  auto msg = std::make_shared<pb::MsgSubmitProof>();
  msg->set_signer(miner.address());
  *msg->mutable_proof() = std::move(proof);
  return msg;
}

Result<void> submitProofs(const Context& ctx, Miner& miner, const TxMsgs& msgs,
                          const std::vector<std::string>& challengeIds) {
  const uint64_t gas = proofBatchGas(msgs);
  auto hash = miner.tx().submitMaybeFree(ctx, gas, false, msgs);
  if (!hash) return fail(hash.error());
  logf("proofs submitted challenges=[{}] tx={}", fmt::join(challengeIds, " "), *hash);
  return {};
}

Prover::Prover(Miner& miner, const Clock& clock) : miner_(miner), clock_(clock) {}

Prover::~Prover() {
  // The callback gets no stop token, so a jthread's stop request cannot end it; destruction waits
  // until the running callbacks return.
  std::lock_guard lock(restoreMu_);
  restoreTasks_.clear();  // joins; they end with their context
}

size_t Prover::restoreTasksKept() const {
  std::lock_guard lock(restoreMu_);
  return restoreTasks_.size();
}

void Prover::startRestore(const Context& ctx) {
  const auto& restore = miner_.onRestore();
  if (!restore) return;
  // Shared with the thread, because the RestoreTask itself moves between vectors and its address
  // changes.
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::vector<RestoreTask> finished;
  {
    std::lock_guard lock(restoreMu_);
    std::vector<RestoreTask> running;
    for (auto& t : restoreTasks_) (t.done->load() ? finished : running).push_back(std::move(t));
    restoreTasks_ = std::move(running);
    restoreTasks_.push_back({done, std::jthread([restore, ctx, done] {
                               restore(ctx);
                               done->store(true);
                             })});
  }
  // finished are joined here, outside the lock; their callbacks have already returned.
}

namespace {

// A refusal by the chain itself (not the path to it, not a sequence race): another transaction
// with fewer proofs can still go through.
bool chainRefusedBatch(const Error& err) {
  return err.find<BroadcastRejection>() != nullptr && !expectedSequenceFromError(err);
}

}  // namespace

bool Prover::submitOneByOne(const Context& ctx, const TxMsgs& msgs,
                            const std::vector<std::string>& ids) {
  logf("proof batch refused by the chain; sending its {} proofs one at a time", msgs.size());
  // ids[i] must name msgs[i]. A proof the chain refuses is logged and passed over; another kind of
  // failure, such as a sequence race, returns false and leaves the rest unsent.
  for (size_t i = 0; i < msgs.size(); ++i) {
    auto r = submitProofs(ctx, miner_, TxMsgs{msgs[i]}, {ids[i]});
    if (r) {
      logLine("submitted 1 proofs in one tx");
      continue;
    }
    // The caller has already counted the refused batch, so a batch of three with one bad proof
    // adds two failures.
    miner_.metrics().recordProofFailure();
    if (!chainRefusedBatch(r.error())) {
      logf("proof batch (1) failed: {}", r.error().text());
      return false;
    }
    logf("challenge {}: proof refused by the chain: {}", ids[i], r.error().text());
  }
  return true;
}

void Prover::proveOnce(const Context& ctx) {
  GatewayReply reply = miner_.get(ctx, "/challenges?pending=true&miner=" + miner_.addressHex());
  if (reply.error) {
    miner_.chainDown().store(true);
    logf("challenge poll failed: {}", reply.error->text());
    return;
  }
  if (reply.status != 200) {
    miner_.chainDown().store(true);
    logf("challenge poll: HTTP {}", reply.status);
    return;
  }
  // The exchange makes one recovery start one restore, however many polls succeed after it. It
  // runs before decoding, so an answer that cannot be parsed still counts as a working chain path.
  if (miner_.chainDown().exchange(false)) {
    logLine("chain connection restored; refreshing the provider announcement");
    startRestore(ctx);
  }

  auto decoded = decodeChallenges(reply.body);
  if (!decoded) {
    logf("challenge parse failed: {}", decoded.error().text());
    return;
  }
  const std::vector<pb::Challenge> ordered = orderByDeadline(
      std::vector<pb::Challenge>(decoded->challenges().begin(), decoded->challenges().end()));
  const size_t total = ordered.size();

  size_t expired = 0;
  size_t next = 0;
  while (true) {
    // Read again for each batch, because building and submitting the one before takes time in
    // which deadlines may pass.
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
    std::vector<const pb::Challenge*> taken;
    while (next < ordered.size() && taken.size() < kMaxProofsPerTx) {
      const pb::Challenge& c = ordered[next++];
      // Expired challenges take no place in the batch: 20 pending with 2 expired are taken as 9
      // and 9. A deadline equal to now counts as expired.
      if (c.expired() || (c.deadline_unix() > 0 && c.deadline_unix() <= now)) {
        ++expired;
        continue;
      }
      taken.push_back(&c);
    }
    if (taken.empty()) break;

    TxMsgs msgs;
    std::vector<std::string> ids;
    for (const pb::Challenge* c : taken) {
      auto msg = buildProof(miner_, *c);
      if (!msg) {
        logf("challenge {}: {}", c->challenge_id(), msg.error().text());
        continue;
      }
      msgs.push_back(std::move(*msg));
      ids.push_back(c->challenge_id());
    }
    if (msgs.empty()) continue;

    if (auto r = submitProofs(ctx, miner_, msgs, ids); !r) {
      miner_.metrics().recordProofFailure();
      logf("proof batch ({}) failed: {}", msgs.size(), r.error().text());
      if (msgs.size() > 1 && chainRefusedBatch(r.error()) && submitOneByOne(ctx, msgs, ids)) {
        continue;
      }
      break;
    }
    logf("submitted {} proofs in one tx", msgs.size());
  }
  if (expired > 0) logf("skipped {} expired challenges (of {} pending)", expired, total);
}

void Prover::proveLoop(const Context& ctx, std::chrono::nanoseconds interval) {
  // Also keeps the division by interval further down from dividing by zero.
  if (interval <= std::chrono::nanoseconds::zero()) return;
  auto tick = clock_.steady() + interval;
  bool pending = false;  // a tick fell due during the last pass
  while (!ctx.done()) {
    if (!pending) {
      const auto wait =
          std::chrono::duration_cast<std::chrono::nanoseconds>(tick - clock_.steady());
      if (!ctx.sleep(clock_, wait)) return;
      tick += interval;
    }
    pending = false;
    proveOnce(ctx);
    const auto now = clock_.steady();
    if (now >= tick) {
      pending = true;
      const auto behind = now - tick;
      // Moves tick to the next grid point after now. With an interval of 10 and tick at 20, a pass
      // ending at 47 gives 27 / 10 + 1 = 3 steps, so tick becomes 50: one pass starts at once, and
      // the ticks at 30 and 40 are dropped.
      tick += interval * (behind / interval + 1);
    }
  }
}

}  // namespace korvel::miner
