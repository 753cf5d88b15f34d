/*
 * Supplies the default moderation parameters, checks a parameter set without any chain state, and
 * answers two questions about who may act: whether an operator holds a permission, and whether a
 * wallet is fit to be the committee. Validate and CommitteeWalletProblem both stop at the first
 * fault and return its text. OperatorAllowed only reads the operator list, whose form Validate
 * checks.
 */
#include "x/korvel/types/params.h"

#include <algorithm>

#include <fmt/format.h>

#include "chain/address.h"
#include "util/quote.h"
#include "x/korvel/types/amount_text.h"

namespace korvel::moderation {

// The product is 10^22, too large for 64 bits, so the multiplication is done in math::Int.
math::Int DefaultReportStakeWei() {
  return math::Int(10000) * math::Int(1'000'000'000'000'000'000ull);
}

// The times are 7 days to freeze, 3 days to review and 30 days for report payloads. The empty
// committee passes Validate, which checks that address only when one is set.
v1::Params DefaultParams() {
  v1::Params p;
  p.set_authority("");
  p.set_committee("");
  p.set_freeze_ttl_seconds(604800);
  p.set_review_window_seconds(259200);
  p.set_report_stake(DefaultReportStakeWei().toString());
  p.set_max_pending_reports(10);
  p.set_report_payload_ttl_seconds(2592000);
  p.set_max_report_reason_bytes(4096);
  return p;
}

Result<void> Validate(const v1::Params& p) {
  if (p.freeze_ttl_seconds() <= 0) return fail("freeze_ttl_seconds must be positive");
  if (p.review_window_seconds() < 0) return fail("review_window_seconds must not be negative");
  // Text that is no integer counts as no value at all.
  auto stake = parseAmount(p.report_stake());
  // Absent and zero differ: "0" parses and passes, while an empty or unreadable text stops here.
  if (!stake) return fail("report_stake is required (0 disables reports)");
  if (stake->isNegative()) return fail("report_stake must not be negative");
  if (p.max_pending_reports() == 0) return fail("max_pending_reports must be positive");
  if (p.report_payload_ttl_seconds() <= 0) {
    return fail("report_payload_ttl_seconds must be positive");
  }
  if (p.max_report_reason_bytes() == 0) return fail("max_report_reason_bytes must be positive");
  if (!p.committee().empty()) {
    if (auto a = chain::accAddressFromBech32(p.committee()); !a) {
      return failf("committee {} is not a chain account: {}", quote(p.committee()),
                   a.error().text());
    }
  }
  // Checked before the loop, so the pairwise duplicate search below handles at most 32 entries.
  if (static_cast<size_t>(p.operators_size()) > kMaxOperators) {
    return failf("at most {} operators may be listed, got {}", kMaxOperators, p.operators_size());
  }
  // Views into the strings owned by p, which stays unchanged during the loop.
  std::vector<std::string_view> seen;
  for (const auto& op : p.operators()) {
    const std::string& addr = op.address();
    if (addr.empty()) return fail("operator address is required");
    if (auto a = chain::accAddressFromBech32(addr); !a) {
      return failf("operator {} is not a chain account: {}", quote(addr), a.error().text());
    }
    // The enabled flag plays no part: a disabled entry still occupies its address.
    if (std::find(seen.begin(), seen.end(), addr) != seen.end()) {
      return failf("operator {} is listed more than once", quote(addr));
    }
    seen.push_back(addr);
    if (op.permissions().empty()) return failf("operator {} has no permissions", quote(addr));
    for (const auto& perm : op.permissions()) {
      if (perm != kPermissionFreeze && perm != kPermissionAll) {
        return failf("operator {} has permission {}, want {} or {}", quote(addr), quote(perm),
                     kPermissionFreeze, kPermissionAll);
      }
    }
  }
  return {};
}

bool OperatorAllowed(const v1::Params& params, std::string_view address,
                     std::string_view permission) {
  for (const auto& op : params.operators()) {
    // A disabled entry grants nothing, even with "all".
    if (!op.enabled() || op.address() != address) continue;
    for (const auto& perm : op.permissions()) {
      if (perm == permission || perm == kPermissionAll) return true;
    }
  }
  return false;
}

std::string CommitteeWalletProblem(const std::vector<std::string>& members, uint32_t threshold) {
  const size_t n = members.size();
  if (n < 2) return fmt::format("a committee wallet needs at least 2 keys, got {}", n);
  if (threshold < 2) {
    return fmt::format("a committee wallet needs a threshold of at least 2, got {}", threshold);
  }
  if (threshold > n) return fmt::format("threshold {} exceeds the {} members", threshold, n);
  // (n + 1) / 2 is half rounded up: 5 members need 3, so 2 fails, while 4 members accept 2.
  if (threshold < (n + 1) / 2) {
    return fmt::format("a threshold of {} cannot cover half of the {} members", threshold, n);
  }
  // Members are compared as the accounts they name: the upper-case spelling of a member is the
  // same key. A text that is no address is compared as text.
  std::vector<std::pair<bool, std::string>> seen;
  for (const auto& member : members) {
    if (member.empty()) return "a committee wallet lists an empty member";
    auto account = chain::accAddressFromBech32(member);
    // The flag keeps decoded accounts and plain texts apart, so a text can't match an account that
    // happens to have the same bytes.
    std::pair<bool, std::string> key =
        account ? std::pair{true, std::string(account->begin(), account->end())}
                : std::pair{false, member};
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
      return fmt::format("member {} is listed more than once", member);
    }
    seen.push_back(std::move(key));
  }
  return {};
}

}  // namespace korvel::moderation
