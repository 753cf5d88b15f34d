/*
 * Adds up, for the solvency report, amounts that are spread over many records. Intents are reached
 * through the deadline index and then looked up one by one, while sessions and miners are walked
 * directly. The callbacks return false to go on to the next record.
 */
#include "x/storage/keeper/payments/solvency_liabilities.h"

#include <set>
#include <string>

#include "chain/address.h"
#include "chain/store.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/sessions/upload_session_store.h"
#include "x/storage/types/amount.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/economy_records.h"

namespace korvel::storage {

math::Int openIntentEscrow(const Keeper& keeper, const chain::Context& ctx) {
  math::Int total;
  std::set<std::string> seen;  // an intent may sit under more than one deadline
  const uint8_t prefix[] = {kUploadDeadlinePrefix};
  for (auto it = chain::prefixIterator(keeper.store(ctx), prefix); it->valid(); it->next()) {
    auto entry = parseTimeIndexKey(kUploadDeadlinePrefix, it->key());
    // The id is noted before the lookup, so an intent that is gone or finalized is not looked up
    // again for a second key.
    if (!entry || !seen.insert(entry->id).second) continue;
    auto intent = keeper.GetIntent(ctx, entry->id);
    if (!intent || !IntentUnfinalized(intent->status())) continue;
    total += amountOf(intent->locked_fee()).value();
    // A pending intent with 100 locked and no session, plus a committing one with 200 locked and
    // 20 reserved under a session, give 100 + 200 + 20 = 320.
    if (!intent->session_id().empty()) total += amountOf(intent->service_reserve()).value();
  }
  return total;
}

UploadSessionHoldings uploadSessionHoldings(const Keeper& keeper, const chain::Context& ctx) {
  UploadSessionHoldings out;
  // One walk serves both sides: a gas account's balance is owed (through the session's unspent
  // gas) and held outside "storage" alike, so it leaves the delta where it is.
  IterateUploadSessions(keeper, ctx, [&](const v1::UploadSession& session) {
    if (session.status() == kSessionClosed) return false;
    out.owed += amountOf(session.fee_remaining()).value();
    out.owed += sessionGasRemaining(keeper, ctx, session);
    if (!session.gas_account().empty()) {
      // An address that does not parse adds no balance, though the session's fee is already
      // counted as owed. With a fee of 30 and 50 of unspent gas, owed grows by 80 and gasAccounts
      // by 50.
      if (auto account = chain::accAddressFromBech32(session.gas_account())) {
        out.gasAccounts += keeper.Bank().GetBalance(ctx, *account, keeper.FeeDenom()).amount;
      }
    }
    return false;
  });
  return out;
}

MinerHoldings minerHoldings(const Keeper& keeper, const chain::Context& ctx) {
  MinerHoldings out;
  keeper.IterateMiners(ctx, [&](const v1::Miner& miner) {
    out.stakes += amountOf(miner.stake()).value();
    out.drainEscrow += amountOf(miner.drain().escrow()).value();
    return false;
  });
  return out;
}

}  // namespace korvel::storage
