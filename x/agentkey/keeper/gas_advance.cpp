/*
 * Lends an agent its transaction fee out of the master's account and takes back what is left over,
 * in three steps that must run in order: AdvanceGas, SettleGas, SettleGasRefund. The GasAdvance
 * value carries the state from one step to the next, and the caller fills in its GasLimit before
 * the last one. What came back is not reported by anyone; it is read off the agent's balance,
 * compared with the balance noted before the advance. In each step the bank transfer and the
 * allowance change share one branch, so they take effect together or not at all.
 */
#include "x/agentkey/keeper/gas_advance.h"

#include <algorithm>
#include <vector>

#include "chain/address.h"
#include "chain/coins.h"
#include "chain/errors.h"
#include "x/agentkey/keeper/allowances.h"
#include "x/agentkey/types/errors.h"
#include "x/agentkey/types/permissions.h"
#include "x/agentkey/types/records.h"
#include "x/agentkey/types/signer_binding.h"

namespace korvel::agentkey {

namespace {

Error noBank() { return chain::wrap(ErrInvalidRequest, "bank keeper is not configured"); }

// Uses the bank keeper without a null check, so the three entry points test it before they get
// here.
math::Int balanceOf(const Keeper& keeper, const chain::Context& ctx, BytesView account) {
  return keeper.platform().bank->GetBalance(ctx, account, keeper.FeeDenom()).amount;
}

// The agent's balance above what it held before the advance, never below 0.
math::Int gainSince(const Keeper& keeper, const chain::Context& ctx, const GasAdvance& a) {
  // With Before at 10 and a balance of 310 the gain is 300. With a balance of 4 it is 0, so a
  // sweep never reaches into what the agent held itself.
  math::Int gain = balanceOf(keeper, ctx, a.Agent) - a.Before;
  return gain.isNegative() ? math::Int() : gain;
}

// The bank's own error survives only as text inside ErrInvalidRequest, with the step's name in
// front.
Result<void> send(const Keeper& keeper, const chain::Context& ctx, BytesView from, BytesView to,
                  const math::Int& amount, std::string_view what) {
  auto r = keeper.platform().bank->SendCoins(ctx, from, to,
                                             chain::Coins::of(keeper.FeeDenom(), amount));
  if (!r) return fail(chain::wrapf(ErrInvalidRequest, "{}: {}", what, r.error().text()));
  return {};
}

// Runs fn on a branch of ctx, committed only on success.
template <class F>
auto onBranch(const chain::Context& ctx, F fn) -> decltype(fn(ctx)) {
  // An early return from fn leaves the branch uncommitted, which is how a failed step drops writes
  // already made. The test below looks at the Result itself, so a success that holds an empty
  // optional would still commit.
  chain::Branch branch = ctx.CacheContext();
  auto r = fn(branch.ctx());
  if (r) branch.commit();
  return r;
}

}  // namespace

// The scope of a permission is not compared, and one that SplitPermission marks as not valid never
// counts.
bool holdsPermission(std::span<const std::string> permissions, std::string_view tier) {
  return std::any_of(permissions.begin(), permissions.end(), [&](const std::string& p) {
    PermissionParts parts = SplitPermission(p);
    return parts.valid && parts.base == tier;
  });
}

Result<std::optional<GasAdvance>> AdvanceGas(const Keeper& keeper, const chain::Context& ctx,
                                             BytesView agent, const math::Int& amount) {
  if (!amount.isPositive()) return std::optional<GasAdvance>();
  auto key = keeper.GetKey(ctx, chain::accAddressToBech32(agent));
  // A failed lookup means no advance rather than an error, so an account without a key record
  // passes through unhindered.
  if (!key) return std::optional<GasAdvance>();
  const std::vector<std::string> permissions(key->permissions().begin(), key->permissions().end());
  // If master and agent were one account, the transfer would change no balance while the allowance
  // was still charged. Expiry is tested against the block time as well as the status, so a key
  // past its time is refused even while still marked active.
  if (SameAccount(key->address(), key->master()) || key->status() != kStatusActive ||
      !holdsPermission(permissions, kPermTransferFunds) ||
      expiredAt(key->expires_at_unix(), ctx.blockTimeUnix())) {
    return std::optional<GasAdvance>();
  }
  // Tested only after eligibility, so keys that get no advance do not fail for want of a bank
  // keeper.
  if (keeper.platform().bank == nullptr) return fail(noBank());
  auto master = chain::accAddressFromBech32(key->master());
  if (!master) {
    return fail(chain::wrapf(ErrInvalidRequest, "master address: {}", master.error().text()));
  }
  return onBranch(ctx, [&](const chain::Context& run) -> Result<std::optional<GasAdvance>> {
    // The allowance is charged first, so a limit refuses the advance before any coins move.
    if (auto r = SpendAllowance(keeper, run, key->address(), amount); !r) return fail(r.error());
    // Before has to be read ahead of the transfer below; read after it, the advance would count as
    // the agent's own money and nothing would be swept back.
    GasAdvance a{.KeyID = key->address(),
                 .Agent = Bytes(agent.begin(), agent.end()),
                 .Master = *master,
                 .Amount = amount,
                 .Before = balanceOf(keeper, run, agent),
                 .GasLimit = 0,
                 .Deducted = std::nullopt};
    if (auto r = send(keeper, run, a.Master, a.Agent, amount, "gas advance"); !r) {
      return fail(r.error());
    }
    return std::optional<GasAdvance>(std::move(a));
  });
}

Result<GasAdvance> SettleGas(const Keeper& keeper, const chain::Context& ctx,
                             const GasAdvance& advance) {
  if (keeper.platform().bank == nullptr) return fail(noBank());
  return onBranch(ctx, [&](const chain::Context& run) -> Result<GasAdvance> {
    // For an advance of 1000 with Before at 10, a fee of 700 leaves 310, so 300 is unspent. The
    // cap at Amount keeps the master from receiving more than it advanced when the agent was also
    // paid from elsewhere.
    const math::Int unspent = std::min(gainSince(keeper, run, advance), advance.Amount);
    if (unspent.isPositive()) {
      if (auto r = send(keeper, run, advance.Agent, advance.Master, unspent, "gas sweep"); !r) {
        return fail(r.error());
      }
    }
    if (auto r = RefundAllowance(keeper, run, advance.KeyID, unspent); !r) return fail(r.error());
    GasAdvance settled = advance;
    // The fee is inferred as whatever did not come back, here 1000 - 300 = 700, and lies between 0
    // and Amount. SettleGasRefund takes its share from this figure.
    settled.Deducted = advance.Amount - unspent;
    run.events().emit("korvel.agentkey.gas_advance",
                      {{"agent", chain::accAddressToBech32(advance.Agent)},
                       {"master", chain::accAddressToBech32(advance.Master)},
                       {"advance_wei", advance.Amount.toString()},
                       {"charged_wei", settled.Deducted->toString()},
                       {"unspent_wei", unspent.toString()}});
    return settled;
  });
}

Result<void> SettleGasRefund(const Keeper& keeper, const chain::Context& ctx,
                             const GasAdvance& advance, uint64_t gasUsed) {
  if (keeper.platform().bank == nullptr) return fail(noBank());
  return onBranch(ctx, [&](const chain::Context& run) -> Result<void> {
    // An advance that was never settled has no Deducted; it counts as 0 and yields no refund.
    const math::Int deducted = advance.Deducted.value_or(math::Int());
    math::Int refund;
    // These tests also guard the arithmetic below: a limit of 0 would divide by zero, and gas used
    // above the limit would wrap the unsigned subtraction.
    if (advance.GasLimit > 0 && gasUsed < advance.GasLimit && deducted.isPositive()) {
      // Multiplied before dividing, since the integer quotient of the gas figures alone would be
      // 0. A fee of 700 with 40000 of 100000 gas used gives 700 * 60000 / 100000 = 420.
      refund = deducted * math::Int(advance.GasLimit - gasUsed) / math::Int(advance.GasLimit);
    }
    // SettleGas has already swept the unspent part, so the gain now shows only what arrived since.
    // If the chain's refund has not reached the agent, the gain is 0 and nothing is taken.
    refund = std::min({refund, advance.Amount, gainSince(keeper, run, advance)});
    if (refund.isPositive()) {
      if (auto r = send(keeper, run, advance.Agent, advance.Master, refund, "gas refund sweep");
          !r) {
        return fail(r.error());
      }
    }
    if (auto r = RefundAllowance(keeper, run, advance.KeyID, refund); !r) return fail(r.error());
    run.events().emit("korvel.agentkey.gas_refund",
                      {{"agent", chain::accAddressToBech32(advance.Agent)},
                       {"master", chain::accAddressToBech32(advance.Master)},
                       {"gas_used", std::to_string(gasUsed)},
                       {"refunded_wei", refund.toString()}});
    return {};
  });
}

}  // namespace korvel::agentkey
