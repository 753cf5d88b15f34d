/*
 * Keeps a small per-signer counter in the store: reserving reads the count, refuses at the limit
 * and otherwise writes the count plus one.
 */
#include "x/storage/keeper/core/duty_reservations.h"

#include "chain/errors.h"
#include "util/endian.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {

uint32_t pendingFreeDutyTxs(const Keeper& keeper, const chain::Context& ctx,
                            std::string_view signer) {
  auto raw = keeper.store(ctx).get(pendingDutyTxKey(signer));
  if (!raw || raw->size() != 4) return 0;
  return loadBE32(raw->data());
}

Result<void> ReservePendingFreeDutyTx(const Keeper& keeper, const chain::Context& ctx,
                                      std::string_view signer) {
  // The signer's text completes the key, so an empty one would leave only the bare prefix.
  if (signer.empty()) return fail(chain::wrap(ErrTooManyPendingDutyTxs, "empty signer"));
  const uint32_t count = pendingFreeDutyTxs(keeper, ctx, signer);
  // Checked before the write: stored counts 0 and 1 become 1 and 2, and a call that finds 2 is
  // refused. The limit also keeps the addition far from overflow.
  if (count >= kMaxPendingFreeDutyTxs) {
    return fail(chain::wrapf(ErrTooManyPendingDutyTxs,
                             "signer {} already has {} fee-free duty transactions pending", signer,
                             count));
  }
  Bytes value;
  putBE32(value, count + 1);
  keeper.store(ctx).set(pendingDutyTxKey(signer), value);
  return {};
}

}  // namespace korvel::storage
