/*
 * Checks upload sessions one after another and hands back the set of their ids, which the caller
 * uses to resolve references to sessions. One checker object lives for the whole list, because
 * duplicate ids and duplicate client references show only against the sessions before. Within a
 * session the id comes first, then status, accounts and client reference, and the amounts last, so
 * a session with several defects reports the earliest in that order. The first failure ends the
 * run and no id set is returned.
 */
#include "x/storage/keeper/genesis/genesis_session_checks.h"

#include <array>
#include <cstdint>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "chain/address.h"
#include "util/quote.h"
#include "x/storage/keeper/genesis/genesis_amount.h"
#include "x/storage/keeper/genesis/genesis_session_number.h"
#include "x/storage/keeper/sessions/session_create.h"
#include "x/storage/keeper/sessions/session_gas.h"
#include "x/storage/types/economy_records.h"

namespace korvel::storage {
namespace {

constexpr std::array<std::string_view, 4> kSessionStatuses = {kSessionActive, kSessionClosed,
                                                              kSessionExpired, kSessionCancelled};

// Compares exact bytes, so "Active" is not a known status although "active" is.
bool knownStatus(std::string_view status) {
  for (auto s : kSessionStatuses) {
    if (s == status) return true;
  }
  return false;
}

class SessionCheck {
 public:
  // The position alone names a session without an id; later messages use a label with both the
  // position and the quoted id.
  Result<void> check(size_t i, const v1::UploadSession& s) {
    if (s.session_id().empty()) return failf("upload_sessions[{}]: no session_id", i);
    const std::string label = fmt::format("upload_sessions[{}] ({})", i, quote(s.session_id()));
    const auto number = parseGenesisSessionNumber(s.session_id());
    if (!number || *number == 0) {
      return failf("{}: session_id must be session_<positive integer>", label);
    }
    // The number 18446744073709551614 still passes, since one more id fits after it.
    if (*number == std::numeric_limits<uint64_t>::max()) {
      return failf("{}: session_id is at the uint64 ceiling; the next create would wrap", label);
    }
    // Uniqueness is of the text and not of the parsed number: session_1 and session_01 can stand
    // in one document.
    if (!ids_.insert(s.session_id()).second) return failf("{}: duplicate session_id", label);
    if (!knownStatus(s.status())) return failf("{}: invalid status {}", label, quote(s.status()));
    if (s.user().empty()) return failf("{}: no user", label);
    if (auto r = checkAccount(label, "user", s.user()); !r) return fail(r.error());
    if (!s.client_ref().empty()) {
      if (auto r = checkClientRef(label, s); !r) return r;
    }
    if (!s.agent().empty()) {
      if (auto r = checkAccount(label, "agent", s.agent()); !r) return fail(r.error());
    }
    return checkAmounts(label, s);
  }

  // Moves the set out of the checker, so it must be the last call, after the whole list has been
  // checked.
  GenesisIdSet takeIds() { return std::move(ids_); }

 private:
  // Answers the decoded address bytes. The user and agent checks need only the success, while the
  // gas account check compares the bytes. On failure the decoder's error is wrapped, so its kind
  // and text stay available to the caller.
  static Result<Bytes> checkAccount(std::string_view label, std::string_view field,
                                    std::string_view text) {
    auto parsed = chain::accAddressFromBech32(text);
    if (!parsed) {
      return fail(wrapf(std::move(parsed.error()), "{}: invalid {} {}", label, field, quote(text)));
    }
    return parsed;
  }

  // The two budgets must add up to total_locked exactly: 6 and 4 go with 10 and not with 11. The
  // reference is recorded only after that match.
  Result<void> checkClientRef(std::string_view label, const v1::UploadSession& s) {
    if (!clientRefValid(s.client_ref())) {
      return failf("{}: invalid client_ref {}", label, quote(s.client_ref()));
    }
    auto fee = genesisAmount(label, "client_ref_fee_budget", s.client_ref_fee_budget());
    if (!fee) return fail(fee.error());
    auto gas = genesisAmount(label, "client_ref_gas_budget", s.client_ref_gas_budget());
    if (!gas) return fail(gas.error());
    auto locked = genesisAmount(label, "total_locked", s.total_locked());
    if (!locked) return fail(locked.error());
    // Signs are tested before the sum, since -1 and 11 would otherwise match a total of 10. A
    // negative budget falls through to the mismatch message.
    if (!fee->isNegative() && !gas->isNegative()) {
      const auto sum = sumWithin256Bits(*fee, *gas);
      if (!sum) {
        return failf("{}: client_ref_fee_budget {} + client_ref_gas_budget {} overflows 256 bits",
                     label, fee->toString(), gas->toString());
      }
      if (*sum == *locked) return recordClientRef(label, s);
    }
    return failf("{}: client_ref budgets {}/{} do not match total_locked {}", label,
                 fee->toString(), gas->toString(), locked->toString());
  }

  Result<void> recordClientRef(std::string_view label, const v1::UploadSession& s) {
    // The key includes the user, so two users may hold the same client_ref.
    auto [at, added] = clientRefs_.try_emplace(s.user() + "|" + s.client_ref(), s.session_id());
    if (!added) {
      return failf("{}: duplicate client_ref {} (already on {})", label, quote(s.client_ref()),
                   at->second);
    }
    return {};
  }

  static Result<void> checkAmounts(std::string_view label, const v1::UploadSession& s) {
    const std::array<std::pair<std::string_view, const std::string*>, 5> fields = {{
        {"fee_remaining", &s.fee_remaining()},
        {"gas_budget", &s.gas_budget()},
        {"total_locked", &s.total_locked()},
        {"refunded_fee", &s.refunded_fee()},
        {"refunded_gas", &s.refunded_gas()},
    }};
    // The five amounts are decoded before any sign is judged, because the message on a negative
    // amount prints them together. Text that does not decode is therefore reported ahead of a
    // negative amount in an earlier field.
    std::array<math::Int, 5> v;
    bool negative = false;
    for (size_t k = 0; k < fields.size(); ++k) {
      auto amount = genesisAmount(label, fields[k].first, *fields[k].second);
      if (!amount) return fail(amount.error());
      v[k] = std::move(*amount);
      negative = negative || v[k].isNegative();
    }
    const auto& [feeRemaining, gasBudget, totalLocked, refundedFee, refundedGas] = v;
    if (negative) {
      return failf(
          "{}: negative amount (fee_remaining {} gas_budget {} total_locked {} refunded_fee {} "
          "refunded_gas {})",
          label, feeRemaining.toString(), gasBudget.toString(), totalLocked.toString(),
          refundedFee.toString(), refundedGas.toString());
    }
    // Only the fee has to be used up on closing; a closed session may still have a gas budget.
    if (s.status() == kSessionClosed && !feeRemaining.isZero()) {
      return failf("{}: closed session still carries fee_remaining {}", label,
                   feeRemaining.toString());
    }
    if (!s.gas_account().empty()) {
      auto gasAccount = checkAccount(label, "gas_account", s.gas_account());
      if (!gasAccount) return fail(gasAccount.error());
      // Compared as decoded bytes, so the message is about a different account and not about a
      // different spelling.
      if (*gasAccount != sessionGasAccountFor(s.session_id())) {
        return failf("{}: gas_account {} is not the account derived from the session id", label,
                     quote(s.gas_account()));
      }
    }
    if (s.agent().empty() && gasBudget.isPositive()) {
      return failf("{}: gas_budget {} needs an agent", label, gasBudget.toString());
    }
    // Relies on the sign check above: a fee of -5 with gas of 15 would otherwise pass under a
    // total of 10. What remains and what was refunded are each held against total_locked
    // separately, not added together.
    if (auto r = sumAtMostLocked(label, "fee_remaining", feeRemaining, "gas_budget", gasBudget,
                                 totalLocked);
        !r) {
      return r;
    }
    return sumAtMostLocked(label, "refunded_fee", refundedFee, "refunded_gas", refundedGas,
                           totalLocked);
  }

  static Result<void> sumAtMostLocked(std::string_view label, std::string_view aName,
                                      const math::Int& a, std::string_view bName,
                                      const math::Int& b, const math::Int& totalLocked) {
    const auto sum = sumWithin256Bits(a, b);
    if (!sum) {
      return failf("{}: {} {} + {} {} overflows 256 bits", label, aName, a.toString(), bName,
                   b.toString());
    }
    if (*sum > totalLocked) {
      return failf("{}: {} {} + {} {} exceeds total_locked {}", label, aName, a.toString(), bName,
                   b.toString(), totalLocked.toString());
    }
    return {};
  }

  GenesisIdSet ids_;
  // user + "|" + client_ref -> the session that holds it.
  std::map<std::string, std::string, std::less<>> clientRefs_;
};

}  // namespace

Result<GenesisIdSet> checkGenesisUploadSessions(
    const google::protobuf::RepeatedPtrField<v1::UploadSession>& sessions) {
  SessionCheck check;
  for (int i = 0; i < sessions.size(); ++i) {
    if (auto r = check.check(static_cast<size_t>(i), sessions[i]); !r) return fail(r.error());
  }
  return check.takeIds();
}

}  // namespace korvel::storage
