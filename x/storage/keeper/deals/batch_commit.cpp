/*
 * Commits a batch of miner receipts to one intent and moves the intent's progress forward.
 * BatchCommit checks owner, state, deadline and layout, takes the fee, then hands each receipt to
 * commitReceipt in message order. What the receipts add up to gathers in one BatchState, which is
 * applied after the last of them and before the intent is saved. The first failure ends the call,
 * and nothing here takes back a fee or an appended receipt, so undoing them is left to the caller.
 */
#include "x/storage/keeper/deals/batch_commit.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "chain/address.h"
#include "chain/errors.h"
#include "legacysign/committed_receipt.h"
#include "util/hex.h"
#include "x/storage/keeper/core/intent_indexes.h"
#include "x/storage/keeper/core/text_fold.h"
#include "x/storage/keeper/deals/owned_intent.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::storage {
namespace {

// ceil(a / b) for b > 0; integer division already rounds a negative quotient up.
int64_t ceilDiv(int64_t a, int64_t b) { return a / b + (a > 0 && a % b != 0 ? 1 : 0); }

template <class... Args>
Error invalidReceipt(fmt::format_string<Args...> f, Args&&... args) {
  return chain::wrapf(ErrInvalidReceipt, f, std::forward<Args>(args)...);
}

// The miner as the signed receipt names it: "0x" and its 20 bytes in lower-case hex.
Result<std::string> lowerLegacyAddress(std::string_view bech32) {
  auto bytes = chain::accAddressFromBech32(bech32);
  if (!bytes) return fail(std::move(bytes.error()));
  // The receipt form is "0x" plus 40 digits, so an address that decodes to another length is
  // refused.
  if (bytes->size() != 20) return failf("unexpected address length {}", bytes->size());
  return "0x" + hexEncode(*bytes);
}

// The shard size every receipt of the segment must carry.
int64_t expectedShardSize(const v1::Intent& intent, int64_t segment, int64_t data) {
  // With a file of 1000 bytes, segments of 300 and 3 data shards, segment 0 wants 100 and segment
  // 3, with 100 bytes left, wants 34. The divisor must be above zero.
  const int64_t rest = intent.file_size() - segment * intent.segment_size();
  const int64_t length = std::min(rest, intent.segment_size());
  return length <= 0 ? 0 : ceilDiv(length, data);
}

Result<void> checkLeafGeometry(const v1::MinerReceipt& r) {
  const int64_t leaf = r.leaf_size();
  // Has to come before the division below, which would otherwise divide by zero.
  if (leaf < 1) {
    return fail(invalidReceipt("leaf size {} is not a geometry the chain samples", leaf));
  }
  if (leaf > kMaxReceiptLeafSize) {
    return fail(invalidReceipt("leaf size {} exceeds the {} cap", leaf, kMaxReceiptLeafSize));
  }
  // A 10-byte shard at 4-byte leaves counts as 3 leaves. An empty shard counts as none and passes.
  const int64_t leaves = ceilDiv(r.shard_size(), leaf);
  if (leaves > kMaxReceiptLeaves) {
    return fail(invalidReceipt(
        "shard of {} bytes at {}-byte leaves is {} leaves, above the {} a proof can address; use "
        "a larger leaf size",
        r.shard_size(), leaf, leaves, kMaxReceiptLeaves));
  }
  return {};
}

// Pays the commit fee: once per intent from its session's reserve, else from the signer on
// every batch.
Result<void> payCommitFee(const Keeper& keeper, const chain::Context& ctx, const v1::Params& params,
                          BytesView signer, v1::Intent& intent) {
  if (intent.session_id().empty()) {
    return keeper.chargeServiceFee(ctx, signer, amountOf(params.service_fees().batch_commit()));
  }
  auto sessions = keeper.sessions();
  if (!sessions) return fail(sessions.error());
  // Runs before the test for an already charged fee, so every batch of a session's intent needs
  // this lookup to succeed, not just the paying one.
  auto session = (*sessions)->uploadSessionForSettle(ctx, intent.session_id(), intent.user());
  if (!session) return fail(session.error());
  if (intent.commit_fee_charged()) return {};
  // The fee comes from the session's own snapshot, not from the current parameters used for
  // intents without a session.
  const math::Int fee = amountOf(session->fee_snapshot().batch_commit_fee()).value();
  const math::Int reserve = amountOf(intent.service_reserve()).value();
  // A reserve equal to the fee is enough and drops to zero.
  if (reserve < fee) {
    return fail(chain::wrapf(ErrInsufficientFunds,
                             "intent service reserve {} cannot cover the commit fee {}", reserve,
                             fee));
  }
  // Changes the intent in memory only. The new reserve and the charged flag reach the store with
  // BatchCommit's final SetIntent; without that write the next batch would charge again.
  intent.set_service_reserve(amountText(Amount(reserve - fee)));
  if (auto r = keeper.chargeServiceFeeFromModule(ctx, fee); !r) return r;
  intent.set_commit_fee_charged(true);
  return {};
}

// What one batch learns as it goes.
struct BatchState {
  // Segment and shard to the miner address the intent assigns.
  std::map<std::pair<int32_t, int32_t>, std::string> assigned;
  // Segment and shard pairs this batch has already carried with a valid proof.
  std::set<std::pair<int32_t, int32_t>> met;
  // Miner records as first read; they are not updated while the batch runs.
  std::map<std::string, v1::Miner, std::less<>> miners;
  std::map<std::string, uint64_t, std::less<>> used;  // running used bytes per miner
  // Segments whose coverage this batch has already settled, so none is counted twice.
  std::set<int32_t> examined;
  // Segments that had no receipt before this batch.
  int64_t newlyCovered = 0;
  ReceiptBatch receipts;
  // Shard bytes newly accepted; repeats of stored receipts add nothing.
  int64_t sum = 0;
};

struct Layout {
  int64_t data = 0;
  int64_t shards = 0;
  int64_t segments = 0;
};

// One receipt, in message order; an accepted one is appended to the store within the batch.
Result<void> commitReceipt(const Keeper& keeper, const chain::Context& ctx,
                           const v1::MsgBatchCommit& msg, const v1::Intent& intent,
                           const Layout& layout, v1::MinerReceipt r, BatchState& st) {
  // A receipt may leave its intent id empty; the message's id is filled in before storing.
  if (!r.intent_id().empty() && r.intent_id() != msg.intent_id()) {
    return fail(invalidReceipt("receipt intent mismatch"));
  }
  if (r.miner_address().empty() || (r.shard_hash().empty() && r.shard_cid().empty())) {
    return fail(invalidReceipt("receipt miner and shard are required"));
  }
  const int32_t segment = r.segment_index();
  const int32_t shard = r.shard_index();
  if (segment < 0 || segment >= layout.segments) {
    return fail(invalidReceipt("segment index {} out of range [0,{})", segment, layout.segments));
  }
  if (shard < 0 || shard >= layout.shards) {
    return fail(invalidReceipt("shard index {} out of range [0,{})", shard, layout.shards));
  }
  const int64_t want = expectedShardSize(intent, segment, layout.data);
  if (r.shard_size() != want) {
    return fail(invalidReceipt("shard size {}, want {}", r.shard_size(), want));
  }
  if (segment >= intent.segment_roots_size() || intent.segment_roots(segment).empty()) {
    return fail(invalidReceipt("intent has no segment root for segment {}", segment));
  }
  const std::string& segmentRoot = intent.segment_roots(segment);
  // Letter case is ignored here, but the proof below runs against the intent's text of the root,
  // not the receipt's.
  if (r.segment_root().empty() || !equalFold(r.segment_root(), segmentRoot)) {
    return fail(invalidReceipt("receipt segment root does not match the intent"));
  }
  // Bounds the copying and hashing that one receipt can cause, so it precedes both.
  if (r.merkle_path_size() > kMaxReceiptMerklePath) {
    return fail(invalidReceipt("merkle path too long: {} entries", r.merkle_path_size()));
  }
  const std::vector<std::string> path(r.merkle_path().begin(), r.merkle_path().end());
  // The proof must reproduce the root exactly as the owner committed it.
  if (!VerifyMerkleProof(segmentRoot, r.shard_hash(), shard, path)) {
    return fail(invalidReceipt("shard {} is not a leaf of segment {}'s committed root",
                               r.shard_hash(), segment));
  }
  if (r.sector_commitment().empty()) return fail(invalidReceipt("sector commitment is required"));
  if (!equalFold(r.sector_commitment(), r.shard_hash())) {
    return fail(invalidReceipt("sector commitment must equal the shard hash"));
  }
  // Recorded before the lookup of stored receipts, so the same receipt twice in one batch fails
  // even when it is already committed.
  if (!st.met.insert({segment, shard}).second) {
    return fail(invalidReceipt("duplicate receipt for segment {} shard {}", segment, shard));
  }

  auto cached = st.miners.find(r.miner_address());
  if (cached == st.miners.end()) {
    auto m = keeper.GetMiner(ctx, r.miner_address());
    if (!m) {
      return fail(
          chain::wrapf(ErrMinerNotFound, "receipt miner {} not registered", r.miner_address()));
    }
    // Starts the running total from the stored figure. It must be read before the record is moved
    // into the cache on the next line.
    st.used.emplace(r.miner_address(), m->used_bytes());
    cached = st.miners.emplace(r.miner_address(), std::move(*m)).first;
  }
  const v1::Miner& miner = cached->second;
  if (miner.status() != kMinerActive) {
    return fail(chain::wrapf(ErrInvalidMinerState, "receipt miner {} is {}", r.miner_address(),
                             miner.status()));
  }
  // Keys are compared only when both sides give one.
  if (!miner.public_key().empty() && !r.miner_public_key().empty() &&
      !equalHex(miner.public_key(), r.miner_public_key())) {
    return fail(invalidReceipt("receipt public key does not match the registered miner"));
  }
  if (r.user() != intent.user()) {
    return fail(invalidReceipt("receipt user does not match the intent owner"));
  }
  if (r.file_root() != intent.file_root()) {
    return fail(invalidReceipt("receipt file root does not match the intent"));
  }
  // Zero or less means no expiry, and a receipt expiring exactly at block time still passes.
  if (r.expires_at_unix() > 0 && r.expires_at_unix() < ctx.blockTimeUnix()) {
    return fail(invalidReceipt("receipt signature expired"));
  }
  auto legacy = lowerLegacyAddress(r.miner_address());
  if (!legacy) return fail(invalidReceipt("invalid miner address: {}", legacy.error().text()));
  // The check uses the message's intent id, because the receipt's own may be empty.
  if (auto v = legacysign::VerifyReceipt(legacysign::signedReceiptOf(r, msg.intent_id(), *legacy));
      !v) {
    return fail(chain::wrapf(ErrInvalidClientSignature, "receipt segment {} shard {}: {}", segment,
                             shard, v.error().text()));
  }

  // An exact repeat succeeds without touching bytes, capacity or coverage, so a batch can be sent
  // again after part of it was committed. It also skips the assignment and capacity tests below. A
  // different receipt for the same slot is refused.
  if (auto stored = keeper.GetReceipt(ctx, msg.intent_id(), segment, shard)) {
    if (stored->miner_address() == r.miner_address() && stored->shard_hash() == r.shard_hash() &&
        stored->shard_cid() == r.shard_cid() && stored->shard_size() == r.shard_size()) {
      return {};  // already committed as it stands
    }
    return fail(invalidReceipt("shard segment {} index {} is already committed", segment, shard));
  }
  // A slot with no assignment is open to any miner that passed the checks above.
  if (auto a = st.assigned.find({segment, shard});
      a != st.assigned.end() && a->second != r.miner_address()) {
    return fail(invalidReceipt("miner {} is not assigned segment {} shard {} (assigned to {})",
                               r.miner_address(), segment, shard, a->second));
  }
  uint64_t& used = st.used.find(r.miner_address())->second;
  const auto size = static_cast<uint64_t>(r.shard_size());
  // Written as a subtraction so that used + size cannot overflow, with the first test keeping the
  // difference from wrapping. At capacity 100 with 70 used, 30 more bytes fit and 31 do not.
  if (used > miner.capacity_bytes() || miner.capacity_bytes() - used < size) {
    return fail(invalidReceipt("receipt exceeds miner {} capacity", r.miner_address()));
  }
  used += size;
  // Must run before appendReceipt, or the new receipt itself could make the segment look covered.
  // The insert comes first in the condition, so the store is asked once per segment.
  if (st.examined.insert(segment).second &&
      !keeper.segmentHasReceipt(ctx, msg.intent_id(), static_cast<uint32_t>(segment))) {
    ++st.newlyCovered;
  }
  r.set_intent_id(msg.intent_id());
  if (auto g = checkLeafGeometry(r); !g) return g;
  if (auto a = keeper.appendReceipt(ctx, r, &intent, &st.receipts); !a) return a;
  st.sum += r.shard_size();
  return {};
}

}  // namespace

// An empty id passes for any intent. A given one must match exactly, so it fails on an intent that
// has no session.
Result<void> checkSessionBinding(const v1::Intent& intent, std::string_view sessionId) {
  if (sessionId.empty() || sessionId == intent.session_id()) return {};
  return fail(chain::wrapf(ErrInvalidRequest,
                           "session_id {} does not match the intent's session {}", sessionId,
                           intent.session_id()));
}

// "0xAB" equals "ab". Only a lower-case "0x" is dropped, and neither text is checked for being
// hex.
bool equalHex(std::string_view a, std::string_view b) {
  if (a.starts_with("0x")) a.remove_prefix(2);
  if (b.starts_with("0x")) b.remove_prefix(2);
  return equalFold(a, b);
}

// Turns "0xAB01" into "ab01". Only ASCII capitals change; other characters are kept as they are.
std::string canonicalHex(std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

Result<v1::MsgBatchCommitResponse> BatchCommit(const Keeper& keeper, const chain::Context& ctx,
                                               const v1::MsgBatchCommit& msg) {
  auto owned = ownedIntent(keeper, ctx, msg.signer(), msg.intent_id());
  if (!owned) return fail(owned.error());
  const Bytes& signer = owned->signer;
  v1::Intent& intent = owned->intent;
  if (auto b = checkSessionBinding(intent, msg.session_id()); !b) return fail(b.error());
  if (!isUnfinalized(intent.status())) {
    return fail(chain::wrapf(ErrInvalidIntentState, "intent status {}", intent.status()));
  }
  // A deadline of zero or less never expires, and a batch at the very second of the deadline is
  // accepted.
  if (intent.deadline_unix() > 0 && intent.deadline_unix() < ctx.blockTimeUnix()) {
    return fail(Error::of(ErrIntentExpired));
  }
  auto params = keeper.GetParams(ctx);
  if (!params) return fail(params.error());
  // Refused ahead of payCommitFee, so an empty batch is not charged.
  if (msg.receipts().empty()) return fail(invalidReceipt("at least one receipt is required"));

  const v1::ErasurePolicy erasure = EffectiveErasure(intent);
  const int64_t data = erasure.data_shards();
  const int64_t parity = erasure.parity_shards();
  const ReceiptCapacity capacity = intentReceiptCapacity(data, parity, intent);
  // The layout is settled before the fee and before a receipt's size is worked out from the data
  // shard count.
  if (!capacity.ok) {
    return fail(chain::wrap(ErrInvalidIntentState, "intent has an invalid erasure/segment layout"));
  }
  if (auto f = payCommitFee(keeper, ctx, *params, signer, intent); !f) return fail(f.error());

  BatchState st;
  for (const auto& a : intent.assignments()) {
    // If two assignments name the same slot, the later one counts.
    st.assigned[{a.segment_index(), a.shard_index()}] = a.miner_address();
  }
  const Layout layout{data, data + parity, capacity.segments};
  // The intent as read is what the receipts are appended against.
  const v1::Intent before = intent;
  for (const auto& r : msg.receipts()) {
    if (auto c = commitReceipt(keeper, ctx, msg, before, layout, r, st); !c) {
      return fail(c.error());
    }
  }
  if (auto a = keeper.applyReceiptBatch(ctx, &st.receipts); !a) return fail(a.error());

  if (st.sum > 0) {
    // Compared by subtraction to avoid overflow; with 24 bytes of capacity and 20 uploaded, 4 more
    // pass and 5 fail.
    if (intent.uploaded_size() < 0 || st.sum > capacity.capacityBytes - intent.uploaded_size()) {
      return fail(invalidReceipt("cumulative upload exceeds intent capacity {} bytes",
                                 capacity.capacityBytes));
    }
    intent.set_uploaded_size(intent.uploaded_size() + st.sum);
  }
  // Capped at the segment count. With 3 segments, 2 committed and 1 newly covered, the result is 3
  // and the intent becomes uploaded. A segment counts from its first receipt, so this can happen
  // before every shard has one.
  const int64_t committed =
      std::min<int64_t>(intent.committed_segments() + st.newlyCovered, capacity.segments);
  intent.set_committed_segments(static_cast<int32_t>(committed));
  if (committed < capacity.segments) {
    intent.set_status(std::string(kIntentCommitting));
  } else {
    intent.set_status(std::string(kIntentUploaded));
    intent.set_storage_status(std::string(kStorageCommitted));
  }
  if (auto s = keeper.SetIntent(ctx, intent); !s) return fail(s.error());

  // The event carries what this batch added, while the response below carries the intent's totals.
  ctx.events().emit("korvel.storage.batch_commit", {{"intent_id", msg.intent_id()},
                                                    {"user", msg.signer()},
                                                    {"segments", std::to_string(st.newlyCovered)},
                                                    {"uploaded_size", std::to_string(st.sum)}});
  v1::MsgBatchCommitResponse out;
  out.set_intent_id(msg.intent_id());
  out.set_status(intent.status());
  out.set_committed_segments(intent.committed_segments());
  out.set_uploaded_size(intent.uploaded_size());
  return out;
}

Result<v1::MsgBatchCommitResponse> BatchCommitAs(const Keeper& keeper, const chain::Context& ctx,
                                                 const v1::MsgBatchCommit& msg) {
  // Adds no check of its own: ownership is still decided from the message's signer.
  return BatchCommit(keeper, ctx, msg);
}

}  // namespace korvel::storage
