/*
 * Tallies receipts per miner in memory, then writes both totals over those in the stored miner
 * records. Those records must already be in the store, since an address without one is passed
 * over. Miners that no receipt names keep their totals.
 */
#include "x/storage/keeper/genesis/miner_byte_recount.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <tuple>

#include "x/storage/keeper/core/indexes.h"

namespace korvel::storage {

namespace {

struct MinerBytes {
  uint64_t used = 0;
  uint64_t stored = 0;
};

using RefKey = std::tuple<std::string, std::string, std::string>;  // miner, intent, hash

}  // namespace

Result<void> recomputeMinerByteAggregates(
    const Keeper& keeper, const chain::Context& ctx,
    const google::protobuf::RepeatedPtrField<v1::MinerReceipt>& receipts) {
  // std::map keeps the addresses in byte order, the order the totals are written in.
  std::map<std::string, MinerBytes> totals;
  std::set<RefKey> counted;
  for (const v1::MinerReceipt& receipt : receipts) {
    if (receipt.miner_address().empty()) continue;
    // The entry is made before the size check, so a miner whose receipts all have sizes of zero or
    // less is still written, with zeros.
    MinerBytes& bytes = totals[receipt.miner_address()];
    if (receipt.shard_size() <= 0) continue;
    const auto size = static_cast<uint64_t>(receipt.shard_size());
    bytes.used += size;
    if (!keeper.receiptCountsForRewards(ctx, receipt)) continue;
    // Two counting receipts of size 100 with the same miner, intent and normalized hash give used
    // 200 but stored 100.
    if (counted
            .emplace(receipt.miner_address(), receipt.intent_id(),
                     normalizeShardHash(receipt.shard_hash()))
            .second) {
      bytes.stored += size;
    }
  }
  for (const auto& [address, bytes] : totals) {
    auto miner = keeper.GetMiner(ctx, address);
    if (!miner) continue;
    miner->set_used_bytes(bytes.used);
    miner->set_stored_bytes(bytes.stored);
    if (auto r = keeper.SetMiner(ctx, *miner); !r) return r;
  }
  return {};
}

}  // namespace korvel::storage
