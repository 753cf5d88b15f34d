#pragma once
// Per-miner, per-epoch counters of fee-free proof attempts (0x50) and announcements (0x5d). The
// host's admission layer budgets and consumes them; no handler of the module does. A record
// counts only for the epoch it names, so the first consume of a new epoch starts over at 1.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "chain/context.h"
#include "chain/errors.h"
#include "korvel/storage/v1/params.pb.h"
#include "korvel/storage/v1/storage.pb.h"
#include "util/bytes.h"
#include "util/error.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

struct FreeQuotaBudget {
  uint32_t used = 0;
  uint32_t limit = 0;
  bool operator==(const FreeQuotaBudget&) const = default;
};

struct FreeAttemptRecord {
  std::string epochId;
  uint32_t count = 0;
};

// The open epoch's id, or "epoch_1" before any epoch record names one.
std::string currentFreeQuotaEpoch(const Keeper& keeper, const chain::Context& ctx);

// The per-epoch attempt record of type Record under key; absent or undecodable: nothing.
template <class Record>
std::optional<FreeAttemptRecord> readFreeAttempt(const Keeper& keeper, const chain::Context& ctx,
                                                 const Bytes& key) {
  auto raw = keeper.store(ctx).get(key);
  if (!raw) return std::nullopt;
  Record record;
  if (!record.ParseFromArray(raw->data(), static_cast<int>(raw->size()))) return std::nullopt;
  return FreeAttemptRecord{record.epoch_id(), record.count()};
}

template <class Record>
Result<void> writeFreeAttempt(const Keeper& keeper, const chain::Context& ctx, const Bytes& key,
                              std::string_view epochId, uint32_t count) {
  Record record;
  record.set_epoch_id(std::string(epochId));
  record.set_count(count);
  auto bytes = encodeStored(record);
  if (!bytes) return fail(bytes.error());
  keeper.store(ctx).set(key, *bytes);
  return {};
}

// One more attempt in the open epoch, below limit; past it the registered refusal reads
// "miner <m> used <n> of <limit> free <what> in epoch <id>".
template <class Record>
Result<void> consumeFreeAttempt(const Keeper& keeper, const chain::Context& ctx, const Bytes& key,
                                std::string_view miner, uint32_t limit,
                                const RegisteredError& exhausted, std::string_view what) {
  const std::string epoch = currentFreeQuotaEpoch(keeper, ctx);
  auto record = readFreeAttempt<Record>(keeper, ctx, key);
  if (record && record->epochId == epoch) {
    if (record->count >= limit) {
      return fail(chain::wrapf(exhausted, "miner {} used {} of {} free {} in epoch {}", miner,
                               record->count, limit, what, epoch));
    }
    return writeFreeAttempt<Record>(keeper, ctx, key, epoch, record->count + 1);
  }
  return writeFreeAttempt<Record>(keeper, ctx, key, epoch, 1);
}

// min(max_free_announces_per_epoch, floor(stake-capped capacity / free weight) + 1); 0 when the
// maximum is 0, and q + 1 counts as 1 when the free weight is 0.
uint32_t freeAnnounceLimit(const v1::Miner& miner, const v1::Params& params);

// Absent or undecodable: nothing.
std::optional<FreeAttemptRecord> getFreeProofAttempt(const Keeper& keeper,
                                                     const chain::Context& ctx,
                                                     std::string_view miner);
std::optional<FreeAttemptRecord> getFreeAnnounceAttempt(const Keeper& keeper,
                                                        const chain::Context& ctx,
                                                        std::string_view miner);
Result<void> setFreeProofAttempt(const Keeper& keeper, const chain::Context& ctx,
                                 std::string_view miner, std::string_view epochId, uint32_t count);
Result<void> setFreeAnnounceAttempt(const Keeper& keeper, const chain::Context& ctx,
                                    std::string_view miner, std::string_view epochId,
                                    uint32_t count);

// Both count under the canonical bech32 text of a bech32 account address, whatever its case
// as sent. Never fails: a parameter read error gives {0, 0}.
FreeQuotaBudget FreeProofAttemptBudget(const Keeper& keeper, const chain::Context& ctx,
                                       std::string_view miner);
// 1116 once the epoch's limit is used; a limit of 0 or an empty address counts nothing.
Result<void> ConsumeFreeProofAttempt(const Keeper& keeper, const chain::Context& ctx,
                                     std::string_view miner);

// Never fails: a parameter read error or a missing miner gives {0, 0}.
FreeQuotaBudget FreeAnnounceAttemptBudget(const Keeper& keeper, const chain::Context& ctx,
                                          std::string_view miner);
// 1106 for an unknown miner, 1121 once its limit is used; a maximum of 0 or an empty address
// counts nothing.
Result<void> ConsumeFreeAnnounceAttempt(const Keeper& keeper, const chain::Context& ctx,
                                        std::string_view miner);

}  // namespace korvel::storage
