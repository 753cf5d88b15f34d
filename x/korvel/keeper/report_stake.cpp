// The report-stake ledger: deposits into the module account, the lock per filed report, and
// the refund or burn of a report's stake when it ends.
#include <fmt/format.h>

#include "chain/address.h"
#include "x/korvel/keeper/keeper.h"
#include "x/korvel/types/amount_text.h"
#include "x/korvel/types/errors.h"
#include "x/korvel/types/keys.h"

namespace korvel::moderation {

namespace {

// Takes the amounts as integers and writes them out as text, so ledgers read from or written to
// the store have one form whatever text they came from.
v1::ReportDeposit ledgerOf(std::string_view reporter, const math::Int& available,
                           const math::Int& locked) {
  v1::ReportDeposit d;
  d.set_reporter(std::string(reporter));
  d.set_available(available.toString());
  d.set_locked(locked.toString());
  return d;
}

}  // namespace

// Adds up the stake recorded on each pending report, not today's lock amount, so a later change of
// params does not alter the sum. Pending stakes of 1000 and 500 give 1500.
math::Int Keeper::pendingLockedByReporter(const chain::Context& ctx,
                                          std::string_view reporter) const {
  math::Int sum;
  for (const auto& r : pendingByReporter(ctx, reporter)) sum += amountOrZero(r.stake());
  return sum;
}

// The found flag tells a stored ledger from one worked out on the spot. A record that does not
// decode is treated like a missing one: available is zero and locked is the sum over pending
// reports. Reading stores nothing, so found stays false until SetDeposit runs.
DepositRead Keeper::GetDeposit(const chain::Context& ctx, std::string_view reporter) const {
  auto raw = store(ctx).get(DepositKey(reporter));
  v1::ReportDeposit stored;
  if (raw && chain::unmarshal(*raw, stored)) {
    return {ledgerOf(stored.reporter(), amountOrZero(stored.available()),
                     amountOrZero(stored.locked())),
            true};
  }
  return {ledgerOf(reporter, math::Int(), pendingLockedByReporter(ctx, reporter)), false};
}

// The key comes from the reporter text inside the ledger, so two spellings of one address have
// separate entries.
Result<void> Keeper::SetDeposit(const chain::Context& ctx, const v1::ReportDeposit& d) const {
  const auto written =
      ledgerOf(d.reporter(), amountOrZero(d.available()), amountOrZero(d.locked()));
  store(ctx).set(DepositKey(d.reporter()), cdc_->marshal(written));
  return {};
}

chain::Coins Keeper::stakeCoins(const math::Int& amount) const {
  return chain::Coins::of(denom_, amount);
}

// All refusals come before the coins move, and the coins move before the ledger is credited, so
// available never grows for a payment the bank turned down.
Result<v1::ReportDeposit> Keeper::DepositReportStake(const chain::Context& ctx,
                                                     std::string_view reporter,
                                                     std::string_view amountText) const {
  auto account = chain::accAddressFromBech32(reporter);
  if (!account) return fail(chain::wrap(ErrInvalidRequest, "invalid reporter"));
  auto amount = parseAmount(amountText);
  if (!amount || !amount->isPositive()) {
    return fail(chain::wrap(ErrInvalidRequest, "amount must be positive"));
  }
  const auto params = GetParams(ctx);
  auto stake = parseAmount(params.report_stake());
  // A stake of zero, or one that does not parse, means reporting is off. The test also keeps the
  // remainder below from dividing by zero.
  if (!stake || stake->isZero()) return fail(ErrReportingDisabled);
  // With a stake of 10000, a deposit of 20000 passes and one of 5000 is refused.
  if (!(*amount % *stake).isZero()) {
    return fail(chain::wrapf(ErrInvalidRequest, "stake must be a multiple of {}, got {}",
                             stake->toString(), amount->toString()));
  }
  if (auto r = bank_->SendCoinsFromAccountToModule(ctx, *account, kModuleAccount,
                                                   stakeCoins(*amount));
      !r) {
    return fail(r.error());
  }
  // On a first deposit this is the worked-out ledger, so the stakes of reports already pending are
  // stored as locked along with the new available amount. Settling those reports then goes through
  // the ledger.
  auto ledger = GetDeposit(ctx, reporter).deposit;
  ledger.set_available((amountOrZero(ledger.available()) + *amount).toString());
  if (auto r = SetDeposit(ctx, ledger); !r) return fail(r.error());
  ctx.events().emit("korvel.moderation.stake_deposited",
                    {{"reporter", std::string(reporter)}, {"amount", amount->toString()}});
  return ledger;
}

// Params are not read here, so stake can be redeemed while reporting is off.
Result<v1::ReportDeposit> Keeper::WithdrawReportStake(const chain::Context& ctx,
                                                      std::string_view reporter,
                                                      std::string_view amountText) const {
  auto account = chain::accAddressFromBech32(reporter);
  if (!account) return fail(chain::wrap(ErrInvalidRequest, "invalid reporter"));
  auto amount = parseAmount(amountText);
  if (!amount || !amount->isPositive()) {
    return fail(chain::wrap(ErrInvalidRequest, "amount must be positive"));
  }
  // Comes before the amount is compared, so a reporter with open reports gets this answer whatever
  // sum they ask for.
  if (const auto pending = pendingByReporter(ctx, reporter).size(); pending >= 1) {
    return fail(chain::wrapf(ErrInvalidRequest,
                             "{} pending reports must be resolved before the stake can be "
                             "redeemed",
                             pending));
  }
  auto ledger = GetDeposit(ctx, reporter).deposit;
  const math::Int available = amountOrZero(ledger.available());
  // All or nothing: one unit less than the available amount is refused. Past this point the
  // subtraction below leaves exactly zero, and the entry stays in the store with that zero.
  if (*amount != available) {
    return fail(chain::wrapf(ErrInvalidRequest, "redeem the whole stake: available {}, requested {}",
                             available.toString(), amount->toString()));
  }
  ledger.set_available((available - *amount).toString());
  if (auto r = SetDeposit(ctx, ledger); !r) return fail(r.error());
  if (auto r = bank_->SendCoinsFromModuleToAccount(ctx, kModuleAccount, *account,
                                                   stakeCoins(*amount));
      !r) {
    return fail(r.error());
  }
  ctx.events().emit("korvel.moderation.stake_withdrawn",
                    {{"reporter", std::string(reporter)}, {"amount", amount->toString()}});
  return ledger;
}

// Splits one stake evenly over the reports it may back: 10000 over 10 locks 1000 per report, and
// over 4 it locks 2500.
Result<math::Int> Keeper::reportLockAmount(const v1::Params& params) const {
  auto stake = parseAmount(params.report_stake());
  if (!stake || stake->isZero()) return fail(ErrReportingDisabled);
  // Zero counts as 10 here, while Report reads the same zero as no cap on pending reports.
  const uint32_t n = params.max_pending_reports() == 0 ? 10 : params.max_pending_reports();
  // A split with a remainder is refused, so n locks add up to exactly one stake; 10000 over 3
  // fails.
  if (!(*stake % math::Int(n)).isZero()) {
    return fail(chain::wrapf(ErrInvalidRequest, "report_stake {} is not divisible by {} reports per stake",
                             stake->toString(), n));
  }
  return *stake / math::Int(n);
}

// Moves the amount from available to locked. Their sum stays the same and no coins move, since the
// deposit already sits in the module account. Two locks of 1000 turn 10000 and 0 into 8000 and
// 2000.
Result<void> Keeper::lockStake(const chain::Context& ctx, std::string_view reporter,
                               const math::Int& lock) const {
  auto ledger = GetDeposit(ctx, reporter).deposit;
  const math::Int available = amountOrZero(ledger.available());
  if (available < lock) {
    return fail(chain::wrapf(ErrInsufficientStake, "available {}, required {}; deposit stake first",
                             available.toString(), lock.toString()));
  }
  ledger.set_available((available - lock).toString());
  ledger.set_locked((amountOrZero(ledger.locked()) + lock).toString());
  return SetDeposit(ctx, ledger);
}

// Ends the lock of one report by the stake written on it. With a ledger entry, a refund only moves
// locked back to available, while a forfeit lowers locked and burns the coins. The caller must
// check that the report is still pending, as nothing here remembers that it was settled.
Result<void> Keeper::settleStake(const chain::Context& ctx, bool refund,
                                 const v1::Report& report) const {
  const math::Int stake = amountOrZero(report.stake());
  auto read = GetDeposit(ctx, report.reporter());
  // Without an entry there is no balance to adjust, so the report's own stake is paid to the
  // reporter or burned directly.
  if (!read.found) return refund ? refundStake(ctx, report) : burnStake(ctx, report);
  auto& ledger = read.deposit;
  const math::Int locked = amountOrZero(ledger.locked());
  // A mismatch between ledger and report is an internal error, not a refusal of user input, so it
  // carries no registered code. Stopping here keeps locked from going below zero.
  if (locked < stake) {
    return failf("stake ledger underflow for {}: locked {}, report {}", report.reporter(),
                 locked.toString(), stake.toString());
  }
  ledger.set_locked((locked - stake).toString());
  if (refund) ledger.set_available((amountOrZero(ledger.available()) + stake).toString());
  if (auto r = SetDeposit(ctx, ledger); !r) return r;
  // A refund with a ledger entry stays in the module account as available stake.
  if (refund) return {};
  return burnStake(ctx, report);
}

Result<void> Keeper::refundStake(const chain::Context& ctx, const v1::Report& report) const {
  auto account = chain::accAddressFromBech32(report.reporter());
  if (!account) return fail(account.error());
  return bank_->SendCoinsFromModuleToAccount(ctx, kModuleAccount, *account,
                                             stakeCoins(amountOrZero(report.stake())));
}

// Serves both paths of settleStake; where a ledger exists, its locked amount has already been
// lowered by the same stake.
Result<void> Keeper::burnStake(const chain::Context& ctx, const v1::Report& report) const {
  return bank_->BurnCoins(ctx, kModuleAccount, stakeCoins(amountOrZero(report.stake())));
}

}  // namespace korvel::moderation
