/*
 * Keeps a spending ledger per agent address in the chain store and charges amounts against its
 * total and daily limits. A spend or refund loads the record, parses its amount texts into
 * integers, works on those and writes the whole record back. The write comes last, so a refused
 * call leaves the stored ledger as it was. Spending also reads the agent key, since a key that is
 * missing, inactive or expired blocks it even when the limits would allow it.
 */
#include "x/agentkey/keeper/allowances.h"

#include "chain/codec.h"
#include "chain/errors.h"
#include "chain/store.h"
#include "x/agentkey/keeper/keys.h"
#include "x/agentkey/keeper/ledger_math.h"
#include "x/agentkey/keeper/record_io.h"
#include "x/agentkey/types/errors.h"
#include "x/agentkey/types/records.h"

namespace korvel::agentkey {
namespace {

constexpr std::string_view kNegativeLimit = "-1 is the only negative limit (unlimited)";

// The four amounts of a stored allowance, absent ones as 0.
struct Ledger {
  math::Int totalLimit, totalUsed, dailyLimit, dailyUsed;
};

Result<Ledger> ledgerOf(const v1::Allowance& a) {
  Ledger l;
  // Pairs each text field with its slot; the first one that cannot be read ends the loop, and its
  // error names the agent.
  for (auto [text, out] : {std::pair{&a.total_limit(), &l.totalLimit},
                           std::pair{&a.total_used(), &l.totalUsed},
                           std::pair{&a.daily_limit(), &l.dailyLimit},
                           std::pair{&a.daily_used(), &l.dailyUsed}}) {
    auto v = readAmount(*text);
    if (!v) {
      return fail(chain::wrapf(ErrInvalidRequest, "allowance {}: {}", a.agent_address(),
                               v.error().text()));
    }
    *out = *v;
  }
  return l;
}

// Leaves the limits alone, so a spend or refund cannot alter them.
void writeUsed(v1::Allowance& a, const Ledger& l) {
  a.set_total_used(l.totalUsed.toString());
  a.set_daily_used(l.dailyUsed.toString());
}

// Spending and refunding report a missing ledger as an exceeded limit; UpdateAllowanceLimits calls
// it an invalid request.
Error missingLedger() { return chain::wrap(ErrLimitExceeded, "allowance ledger is missing"); }

}  // namespace

std::optional<v1::Allowance> GetAllowance(const Keeper& keeper, const chain::Context& ctx,
                                          std::string_view agentAddress) {
  return decodedRecord<v1::Allowance>(keeper.store(ctx).get(AllowanceStoreKey(agentAddress)));
}

Result<void> SetAllowance(const Keeper& keeper, const chain::Context& ctx,
                          const v1::Allowance& allowance) {
  auto bytes = encodedRecord(allowance);
  if (!bytes) return fail(bytes.error());
  keeper.store(ctx).set(AllowanceStoreKey(allowance.agent_address()), *bytes);
  return {};
}

void IterateAllowances(const Keeper& keeper, const chain::Context& ctx,
                       const std::function<bool(const v1::Allowance&)>& fn) {
  const uint8_t prefix[] = {kAllowancePrefix};
  for (auto it = chain::prefixIterator(keeper.store(ctx), prefix); it->valid(); it->next()) {
    v1::Allowance a;
    // A record that does not decode is skipped, so it does not end the walk; fn ends it by
    // returning true.
    if (!chain::unmarshal(it->value(), a)) continue;
    if (fn(a)) return;
  }
}

Result<v1::Allowance> CreateAllowance(const Keeper& keeper, const chain::Context& ctx,
                                      const v1::AgentKey& key, const math::Int& totalLimit,
                                      const math::Int& dailyLimit) {
  if (!validLimit(totalLimit) || !validLimit(dailyLimit)) {
    return fail(chain::wrap(ErrInvalidRequest, kNegativeLimit));
  }
  v1::Allowance a;
  a.set_agent_address(key.address());
  a.set_total_limit(totalLimit.toString());
  a.set_total_used("0");
  a.set_daily_limit(dailyLimit.toString());
  a.set_daily_used("0");
  a.set_day_reset_at(key.day_reset_at());
  // An unlimited daily limit (-1) gets a window too. With 0 the reset time stays 0 until a spend
  // that passes sets it.
  if (a.day_reset_at() == 0 && !dailyLimit.isZero()) {
    a.set_day_reset_at(nextUTCMidnight(ctx.blockTimeUnix()));
  }
  a.set_status(std::string(kStatusActive));
  if (auto r = SetAllowance(keeper, ctx, a); !r) return fail(r.error());
  return a;
}

Result<void> SpendAllowance(const Keeper& keeper, const chain::Context& ctx,
                            std::string_view agentAddress, const math::Int& amount) {
  auto a = GetAllowance(keeper, ctx, agentAddress);
  if (!a) return fail(missingLedger());
  // Checked before the key, so a revoked allowance is reported as such even when the key is gone.
  if (a->status() == kStatusRevoked) {
    return fail(chain::wrap(ErrAgentKeyInactive, "allowance revoked"));
  }
  auto key = keeper.GetKey(ctx, agentAddress);
  if (!key) return fail(chain::wrap(ErrAgentKeyInactive, "agent key is missing"));
  if (key->status() != kStatusActive) {
    return fail(chain::wrapf(ErrAgentKeyInactive, "agent key is {}", key->status()));
  }
  // Block time, unlike a machine's clock, is the same wherever the block is executed.
  const int64_t now = ctx.blockTimeUnix();
  // Needed besides the status check, because a key can be past its expiry while its status still
  // says active.
  if (expiredAt(key->expires_at_unix(), now)) {
    return fail(chain::wrap(ErrAgentKeyInactive, "agent key expired"));
  }
  auto ledger = ledgerOf(*a);
  if (!ledger) return fail(ledger.error());
  // The comparison is strict, so a spend exactly at the reset time still counts in the old window.
  // The restart is stored only if the spend passes.
  if (a->day_reset_at() == 0 || a->day_reset_at() < now) {
    ledger->dailyUsed = 0;
    a->set_day_reset_at(nextUTCMidnight(now));
  }
  // Daily comes before total, so its error wins when both are exceeded. With limits of 100 total
  // and 60 daily, 60 passes and 1 more fails; the next day 40 passes and brings the total to 100.
  if (limitExceeded(ledger->dailyUsed, amount, ledger->dailyLimit)) {
    return fail(chain::wrap(ErrLimitExceeded, "daily limit exceeded"));
  }
  if (limitExceeded(ledger->totalUsed, amount, ledger->totalLimit)) {
    return fail(chain::wrap(ErrLimitExceeded, "total limit exceeded"));
  }
  // Both counters grow under unlimited limits too, so a limit set later is measured against real
  // use.
  ledger->dailyUsed += amount;
  ledger->totalUsed += amount;
  writeUsed(*a, *ledger);
  return SetAllowance(keeper, ctx, *a);
}

Result<void> RefundAllowance(const Keeper& keeper, const chain::Context& ctx,
                             std::string_view agentAddress, const math::Int& amount) {
  // Returning before the lookup lets a zero refund succeed without a ledger. A negative amount
  // would otherwise raise the counters.
  if (!amount.isPositive()) return {};
  auto a = GetAllowance(keeper, ctx, agentAddress);
  if (!a) return fail(missingLedger());
  auto ledger = ledgerOf(*a);
  if (!ledger) return fail(ledger.error());
  // Each counter is floored separately: with 100 total and 40 daily used, a refund of 60 leaves 40
  // and 0.
  auto lowered = [&](const math::Int& used) { return used > amount ? used - amount : math::Int(); };
  ledger->totalUsed = lowered(ledger->totalUsed);
  ledger->dailyUsed = lowered(ledger->dailyUsed);
  writeUsed(*a, *ledger);
  // Neither status nor window is consulted, so a revoked allowance can still be refunded.
  return SetAllowance(keeper, ctx, *a);
}

Result<v1::Allowance> UpdateAllowanceLimits(const Keeper& keeper, const chain::Context& ctx,
                                            std::string_view agentAddress, bool setTotal,
                                            bool setDaily, const math::Int& totalLimit,
                                            const math::Int& dailyLimit) {
  auto a = GetAllowance(keeper, ctx, agentAddress);
  if (!a) {
    // Tells a key that lacks its ledger from an address with no key at all.
    if (keeper.GetKey(ctx, agentAddress)) {
      return fail(chain::wrap(ErrInvalidRequest, "allowance ledger is missing"));
    }
    return fail(ErrAgentKeyNotFound);
  }
  auto ledger = ledgerOf(*a);
  if (!ledger) return fail(ledger.error());
  if (setTotal) {
    if (!validLimit(totalLimit)) return fail(chain::wrap(ErrInvalidRequest, kNegativeLimit));
    // Only positive limits are compared: 0 and -1 are accepted whatever was used, and so is a
    // limit equal to the use.
    if (totalLimit.isPositive() && totalLimit < ledger->totalUsed) {
      return fail(chain::wrap(ErrInvalidRequest, "total_limit below used_limit"));
    }
    a->set_total_limit(totalLimit.toString());
  }
  if (setDaily) {
    if (!validLimit(dailyLimit)) return fail(chain::wrap(ErrInvalidRequest, kNegativeLimit));
    // The stored daily use counts even when its window is over, since only a spend restarts it.
    if (dailyLimit.isPositive() && dailyLimit < ledger->dailyUsed) {
      return fail(chain::wrap(ErrInvalidRequest, "daily_limit below used_today"));
    }
    a->set_daily_limit(dailyLimit.toString());
  }
  // One write after both checks: a refused daily limit also discards a new total limit.
  if (auto r = SetAllowance(keeper, ctx, *a); !r) return fail(r.error());
  return *a;
}

Result<void> RevokeAllowance(const Keeper& keeper, const chain::Context& ctx,
                             std::string_view agentAddress) {
  auto a = GetAllowance(keeper, ctx, agentAddress);
  // Succeeding here lets callers revoke without first checking for a ledger.
  if (!a) return {};
  a->set_status(std::string(kStatusRevoked));
  return SetAllowance(keeper, ctx, *a);
}

}  // namespace korvel::agentkey
