/*
 * Three independent one-time repairs, each guarded by its own marker: the first copies shard
 * hashes into receipts, the second copies receipt content into assignment slots, and the third has
 * the keeper rebuild its reservations. Each returns early when its marker exists and sets it after
 * its last record write, so an error leaves the marker unset. The two backfills fill empty fields
 * only, so a repeated run passes over what an earlier one filled.
 */
#include "x/storage/keeper/migrations/record_migrations.h"

#include <string>
#include <utility>
#include <vector>

#include "chain/store.h"
#include "korvel/storage/v1/storage.pb.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/migrations/migration_markers.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage {
namespace {

// Pairs held before they are written, so memory stays bounded whatever the receipt count.
constexpr size_t kReceiptBatch = 1000;

// Empties the list after writing so the caller can go on filling it; an empty list writes nothing.
void writePairs(const Keeper& keeper, const chain::Context& ctx,
                std::vector<std::pair<Bytes, Bytes>>& pending) {
  for (const auto& [key, value] : pending) keeper.store(ctx).set(key, value);
  pending.clear();
}

}  // namespace

Result<void> MigrateReceiptCommitmentsV1(const Keeper& keeper, const chain::Context& ctx) {
  if (HasMigrationMarker(keeper, ctx, kReceiptCommitmentMigrationKey)) return {};
  uint64_t scanned = 0, patched = 0;
  int64_t patchedBytes = 0;
  std::vector<std::pair<Bytes, Bytes>> pending;
  {
    const Bytes prefix{kReceiptPrefix};
    // The scan reads a snapshot; the batches only change values of keys already passed.
    for (auto it = chain::prefixIterator(keeper.store(ctx), prefix); it->valid(); it->next()) {
      v1::MinerReceipt receipt;
      // A value that does not decode is left as it is and does not stop the run or enter the
      // scanned count.
      if (!decodeRecord(it->value(), receipt)) continue;
      ++scanned;
      // Counted as scanned but left alone: a commitment already present is not replaced, and
      // without a shard hash there is nothing to copy.
      if (!receipt.sector_commitment().empty() || receipt.shard_hash().empty()) continue;
      receipt.set_sector_commitment(receipt.shard_hash());
      auto encoded = encodeStored(receipt);
      if (!encoded) return fail(wrap(encoded.error(), "receipt-commitment-v1"));
      pending.emplace_back(Bytes(it->key().begin(), it->key().end()), std::move(*encoded));
      // With 2500 receipts to patch, this writes after the 1000th and the 2000th, and the call
      // after the loop writes the other 500.
      if (pending.size() >= kReceiptBatch) writePairs(keeper, ctx, pending);
      ++patched;
      patchedBytes += receipt.shard_size();
    }
  }
  writePairs(keeper, ctx, pending);
  SetMigrationMarker(keeper, ctx, kReceiptCommitmentMigrationKey);
  keeper.Logger(ctx).Info("receipt-commitment-v1: migration complete", "receipts_scanned",
                          scanned, "receipts_patched", patched, "shard_bytes_patched",
                          patchedBytes);
  ctx.events().emit("korvel.storage.receipt_commitment_v1",
                    {{"receipts_scanned", std::to_string(scanned)},
                     {"receipts_patched", std::to_string(patched)},
                     {"shard_bytes_patched", std::to_string(patchedBytes)}});
  return {};
}

Result<uint64_t> MigrateAssignmentContentPinningV1(const Keeper& keeper,
                                                   const chain::Context& ctx) {
  // A finished migration gives the same zero as a run that found nothing to fill.
  if (HasMigrationMarker(keeper, ctx, kContentPinningMigrationKey)) return uint64_t{0};
  uint64_t count = 0;
  // Changed intents are held until the iteration is over, so no intent is written while the scan
  // is still reading them.
  std::vector<v1::Intent> changed;
  keeper.IterateIntents(ctx, [&](const v1::Intent& intent) {
    v1::Intent copy = intent;
    bool any = false;
    for (auto& slot : *copy.mutable_assignments()) {
      if (!slot.shard_hash().empty()) continue;
      // The receipt is found by the slot's own position within the intent. A missing receipt and
      // one without a hash both leave the slot empty, and the slot is not counted.
      auto receipt =
          keeper.GetReceipt(ctx, copy.intent_id(), slot.segment_index(), slot.shard_index());
      if (!receipt || receipt->shard_hash().empty()) continue;
      slot.set_shard_hash(receipt->shard_hash());
      slot.set_shard_size(receipt->shard_size());
      ++count;
      any = true;
    }
    // Intents with no filled slot are not written back, so their stored bytes stay the same.
    if (any) changed.push_back(std::move(copy));
    return false;
  });
  for (const auto& intent : changed) {
    if (auto r = keeper.SetIntent(ctx, intent); !r) {
      return fail(wrapf(r.error(), "assignment-content-pinning-v1: set intent {}",
                        intent.intent_id()));
    }
  }
  SetMigrationMarker(keeper, ctx, kContentPinningMigrationKey);
  keeper.Logger(ctx).Info("assignment-content-pinning-v1: backfilled", "assignments", count);
  // Counts slots, not intents: one intent with three filled slots adds 3.
  return count;
}

Result<void> MigrateReservedAssignmentsV1(const Keeper& keeper, const chain::Context& ctx) {
  if (HasMigrationMarker(keeper, ctx, kReservedAssignmentsMigrationKey)) return {};
  // The rebuild changes both the miners' reserved bytes and the index of reserving intents. Its
  // error is passed on before the marker is set.
  if (auto r = keeper.rebuildIntentReservations(ctx); !r) {
    return fail(wrap(r.error(), "reserved-assignments-v1"));
  }
  SetMigrationMarker(keeper, ctx, kReservedAssignmentsMigrationKey);
  keeper.Logger(ctx).Info("reserved-assignments-v1: pending assignment reservations rebuilt");
  ctx.events().emit("korvel.storage.reserved_assignments_v1", {});
  return {};
}

}  // namespace korvel::storage
