/*
 * Adds up what the sessions in the genesis state owe, then compares the sum with the module
 * account's balance in the fee denomination. The balance is read through the bank keeper, so bank
 * balances must be in place before this runs.
 */
#include "x/storage/keeper/genesis/session_solvency.h"

#include "chain/address.h"
#include "math/int.h"
#include "x/storage/keeper/genesis/genesis_amount.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/economy_records.h"

namespace korvel::storage {

namespace {

Result<math::Int> sessionDebts(const v1::GenesisState& state) {
  math::Int owed;
  auto add = [&](std::string_view text) -> Result<void> {
    auto amount = decodeAmount(text);
    if (!amount) return fail(amount.error());
    auto sum = sumWithin256Bits(owed, amount->value());
    if (!sum) return fail(Error("upload sessions owe more than a 256-bit amount can hold"));
    owed = *sum;
    return {};
  };
  for (const v1::UploadSession& session : state.upload_sessions()) {
    // Closed sessions owe nothing, and their amounts are not even decoded.
    if (session.status() == kSessionClosed) continue;
    if (auto r = add(session.fee_remaining()); !r) return fail(r.error());
    // Gas counts only when no gas account is named: fee 70 and gas 30 owe 100 without one, 70 with
    // one.
    if (!session.gas_account().empty()) continue;
    if (auto r = add(session.gas_budget()); !r) return fail(r.error());
  }
  return owed;
}

}  // namespace

Result<void> validateGenesisSessionSolvency(const Keeper& keeper, const chain::Context& ctx,
                                            const v1::GenesisState& state) {
  auto owed = sessionDebts(state);
  if (!owed) return fail(owed.error());
  // With nothing owed, the balance is not read.
  if (!owed->isPositive()) return {};
  const math::Int held =
      keeper.Bank().GetBalance(ctx, chain::moduleAddress("storage"), keeper.FeeDenom()).amount;
  // A balance equal to the debt passes, and so does a surplus.
  if (held < *owed) {
    return fail(Error(fmt::format(
        "upload sessions owe {} {} (unspent fees plus legacy gas) but the module account holds {}",
        owed->toString(), keeper.FeeDenom(), held.toString())));
  }
  return {};
}

}  // namespace korvel::storage
