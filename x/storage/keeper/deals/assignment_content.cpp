/*
 * Checks the shard hashes declared in an intent's segment plans against its committed roots, and
 * copies hashes and computed shard sizes onto its assignments. The check only reads; the pinning
 * step writes and repeats none of the hash or root checks. Both pass over a plan without hashes.
 */
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "chain/errors.h"
#include "x/storage/keeper/deals/placement.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::storage {
namespace {

// A 32-bit index times a 64-bit segment size can exceed 64 bits.
__extension__ using Int128 = __int128;

bool isHashText(const std::string& text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

// Stops at the first failing plan in list order. Within a plan the order is count, hash form,
// committed root, computed root, plan root.
Result<void> validateSegmentShardHashes(int64_t shards, const v1::Intent& intent) {
  for (const v1::SegmentPlan& plan : intent.segments()) {
    if (plan.shard_hashes().empty()) continue;
    const int32_t index = plan.index();
    if (plan.shard_hashes_size() != shards) {
      return fail(chain::wrapf(ErrInvalidRequest, "segment {} shard_hashes has {} entries, want {}",
                               index, plan.shard_hashes_size(), shards));
    }
    for (int pos = 0; pos < plan.shard_hashes_size(); ++pos) {
      if (!isHashText(plan.shard_hashes(pos))) {
        return fail(chain::wrapf(ErrInvalidRequest,
                                 "segment {} shard_hashes[{}] is not a 32-byte hex hash", index,
                                 pos));
      }
    }
    // The bounds tests must come first, as they guard the indexed read.
    if (index < 0 || index >= intent.segment_roots_size() || intent.segment_roots(index).empty()) {
      return fail(chain::wrapf(ErrInvalidRequest, "segment {} has no committed root", index));
    }
    const std::string& committed = intent.segment_roots(index);
    const std::vector<std::string> hashes(plan.shard_hashes().begin(), plan.shard_hashes().end());
    if (MerkleRoot(hashes) != committed) {
      return fail(chain::wrapf(ErrInvalidRequest,
                               "segment {} shard_hashes do not match the segment root", index));
    }
    if (!plan.root().empty() && plan.root() != committed) {
      return fail(chain::wrapf(ErrInvalidRequest,
                               "segment {} plan root disagrees with segment_roots", index));
    }
  }
  return {};
}

void pinAssignmentContent(v1::Intent& intent, int64_t data) {
  std::map<int32_t, const v1::SegmentPlan*> plans;
  // A later plan with the same index replaces the earlier one. The pointers stay good because only
  // assignments are changed below.
  for (const v1::SegmentPlan& plan : intent.segments()) plans[plan.index()] = &plan;
  for (v1::StorageAssignment& a : *intent.mutable_assignments()) {
    auto found = plans.find(a.segment_index());
    if (found == plans.end() || found->second->shard_hashes().empty()) continue;
    const auto& hashes = found->second->shard_hashes();
    // A shard index outside the list keeps the hash it had but still gets a size.
    if (a.shard_index() >= 0 && a.shard_index() < hashes.size()) {
      a.set_shard_hash(hashes.Get(a.shard_index()));
    }
    int64_t size = 0;
    if (data >= 1 && a.segment_index() >= 0) {
      const Int128 left =
          Int128(intent.file_size()) - Int128(a.segment_index()) * intent.segment_size();
      const auto bytes = static_cast<int64_t>(std::min<Int128>(left, intent.segment_size()));
      // Rounds up: 1000 bytes in segments of 300 leave 100 for segment 3, and over 3 data shards
      // that is 33 + 1 = 34. Segment 4 has -200 left and keeps size 0.
      if (bytes > 0) size = bytes / data + (bytes % data != 0);
    }
    a.set_shard_size(size);
  }
}

}  // namespace korvel::storage
