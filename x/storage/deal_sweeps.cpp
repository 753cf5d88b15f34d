/*
 * Forwards each sweep to the free function of the same name; the storage:: qualifier is needed
 * because the member would hide it.
 */
#include "x/storage/deal_sweeps.h"

#include "x/storage/keeper/deals/intent_expiry.h"
#include "x/storage/keeper/deals/purge_queue.h"

namespace korvel::storage {

Result<void> ModuleDealSweeps::SweepExpiredIntents(const chain::Context& ctx, int64_t now) {
  return storage::SweepExpiredIntents(keeper_, ctx, now);
}

Result<void> ModuleDealSweeps::SweepIntentPurges(const chain::Context& ctx) {
  return storage::SweepIntentPurges(keeper_, ctx);
}

}  // namespace korvel::storage
