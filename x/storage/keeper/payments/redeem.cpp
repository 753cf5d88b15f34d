/*
 * Pays exiting miners their stake back from a queue in the store that is ordered by due time.
 * indexMinerRedeem writes an entry; the sweep first reads the due ones into memory, then hands
 * them one by one to redeemMinerStake, which checks the miner's own record. The record decides,
 * not the entry: an entry may be a duplicate, too early or left over, and then pays nothing.
 */
#include "x/storage/keeper/payments/redeem.h"

#include <string>
#include <vector>

#include "chain/address.h"
#include "chain/store.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/economy/token_release.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/miner_records.h"

namespace korvel::storage {

namespace {

constexpr int64_t kDefaultRedemptionsPerSweep = 128;

// A redeem time of 0 means none is set; without that check such a miner would count as due for any
// entry time from 0 up.
bool dueForRedemption(const v1::Miner& miner, int64_t entryTime) {
  return miner.status() == kMinerExiting && miner.redeem_at_unix() != 0 &&
         entryTime >= miner.redeem_at_unix();
}

}  // namespace

Result<void> indexMinerRedeem(const Keeper& keeper, const chain::Context& ctx, int64_t redeemAt,
                              std::string_view miner) {
  keeper.store(ctx).set(minerRedeemKey(redeemAt, miner), Bytes{0x01});
  return {};
}

Result<int64_t> SweepMinerRedemptions(const Keeper& keeper, const chain::Context& ctx, int64_t now,
                                      int64_t limit) {
  if (limit <= 0) limit = kDefaultRedemptionsPerSweep;
  chain::KVStore& store = keeper.store(ctx);
  struct Due {
    Bytes key;
    std::string miner;
    int64_t time;
  };
  std::vector<Due> due;
  std::vector<Bytes> malformed;
  {
    const uint8_t prefix[] = {kMinerRedeemPrefix};
    // Keys sort by time, so the first entry later than now ends the scan. Removals wait until the
    // iterator is gone, and malformed keys do not count toward limit.
    for (auto it = chain::prefixIterator(store, prefix);
         it->valid() && static_cast<int64_t>(due.size()) < limit; it->next()) {
      auto parsed = parseTimeTailKey(kMinerRedeemPrefix, it->key());
      if (!parsed) {
        malformed.emplace_back(it->key().begin(), it->key().end());
        continue;
      }
      if (parsed->dueUnix > now) break;
      due.push_back({Bytes(it->key().begin(), it->key().end()), parsed->id, parsed->dueUnix});
    }
  }
  for (const auto& key : malformed) store.remove(key);
  int64_t count = 0;
  for (const auto& entry : due) {
    auto paid = redeemMinerStake(keeper, ctx, entry.miner, entry.time);
    // Redemptions made earlier in this call are not undone here; the caller gets the error and no
    // count.
    if (!paid) return fail(paid.error());
    if (*paid) {
      store.remove(entry.key);
      ++count;
      continue;
    }
    // An entry filed before the miner's current redeem time waits for it; every other unpaid
    // entry is stale.
    auto miner = keeper.GetMiner(ctx, entry.miner);
    // With entries at 100 and 110 and the miner's time at 110, the entry at 100 is kept while the
    // one at 110 pays; the next sweep finds the miner exited and drops it.
    const bool waits = miner && miner->status() == kMinerExiting && miner->redeem_at_unix() != 0 &&
                       entry.time < miner->redeem_at_unix();
    if (!waits) store.remove(entry.key);
  }
  return count;
}

Result<bool> redeemMinerStake(const Keeper& keeper, const chain::Context& ctx,
                              std::string_view miner, int64_t entryTime) {
  auto record = keeper.GetMiner(ctx, miner);
  if (!record || !dueForRedemption(*record, entryTime)) return false;
  auto account = chain::accAddressFromBech32(record->miner_address());
  if (!account) return fail(account.error());
  const math::Int stake = amountOf(record->stake()).value();
  // A zero stake skips the transfer but still moves the miner to exited and emits the event.
  if (stake.isPositive()) {
    if (auto r = payOutInt(keeper, ctx, *account, stake); !r) return fail(r.error());
  }
  // The record changes after the transfer has succeeded, so a failed payout leaves the miner
  // exiting with its stake. Once it is exited, a second entry cannot pay again.
  record->set_status(std::string(kMinerExited));
  record->set_stake("0");
  record->set_redeem_at_unix(0);
  if (auto w = keeper.SetMiner(ctx, *record); !w) return fail(w.error());
  ctx.events().emit("korvel.storage.redeem_miner",
                    {{"miner", std::string(miner)}, {"stake_wei", stake.toString()}});
  return true;
}

}  // namespace korvel::storage
