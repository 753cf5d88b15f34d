/*
 * Exercises the defaults, each validation step, the committee wallet demands and the operator
 * rule. The validation cases start from the defaults and change only what they test, so the
 * expected text can come only from that change. Addresses are generated from a fill byte, which
 * gives distinct valid accounts without literals.
 */
#include "x/korvel/types/params.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include <gtest/gtest.h>

#include "chain/address.h"

namespace korvel::moderation {
namespace {

// Equal fill bytes give equal addresses and different ones give different accounts, which the
// duplicate cases depend on.
std::string bech(uint8_t fill) { return chain::accAddressToBech32(Bytes(20, fill)); }

// Sets address and permissions unchecked, so the cases can also build invalid operators.
v1::Operator op(const std::string& address, std::vector<std::string> perms, bool enabled = true) {
  v1::Operator o;
  o.set_address(address);
  for (auto& p : perms) o.add_permissions(p);
  o.set_enabled(enabled);
  return o;
}

TEST(ModerationParams, Defaults) {
  auto p = DefaultParams();
  // 10000 times 10^18, written as a 1 followed by 22 zeros.
  EXPECT_EQ(p.report_stake(), "10000000000000000000000");
  EXPECT_EQ(p.freeze_ttl_seconds(), 604800);
  EXPECT_EQ(p.review_window_seconds(), 259200);
  EXPECT_EQ(p.max_pending_reports(), 10u);
  EXPECT_EQ(p.report_payload_ttl_seconds(), 2592000);
  EXPECT_EQ(p.max_report_reason_bytes(), 4096u);
  EXPECT_TRUE(p.authority().empty());
  EXPECT_TRUE(p.committee().empty());
  EXPECT_TRUE(Validate(p));
}

// Each case names its change and the start of the error expected from it. The order of checks
// matters to callers who see only the first failure, so one case breaks two fields at once.
TEST(ModerationParams, ValidateStepsInOrder) {
  struct Case {
    std::string name;
    std::function<void(v1::Params&)> change;
    std::string want;  // empty: passes
  } cases[] = {
      {"ttl", [](v1::Params& p) { p.set_freeze_ttl_seconds(0); },
       "freeze_ttl_seconds must be positive"},
      // The first failure wins.
      {"ttl before window",
       [](v1::Params& p) {
         // Both fields are invalid here, yet only the freeze message may appear, because that
         // check runs first.
         p.set_freeze_ttl_seconds(-1);
         p.set_review_window_seconds(-1);
       },
       "freeze_ttl_seconds must be positive"},
      {"window", [](v1::Params& p) { p.set_review_window_seconds(-1); },
       "review_window_seconds must not be negative"},
      {"window zero", [](v1::Params& p) { p.set_review_window_seconds(0); }, ""},
      {"stake absent", [](v1::Params& p) { p.clear_report_stake(); },
       "report_stake is required (0 disables reports)"},
      {"stake negative", [](v1::Params& p) { p.set_report_stake("-1"); },
       "report_stake must not be negative"},
      {"stake zero", [](v1::Params& p) { p.set_report_stake("0"); }, ""},
      {"max pending", [](v1::Params& p) { p.set_max_pending_reports(0); },
       "max_pending_reports must be positive"},
      {"payload ttl", [](v1::Params& p) { p.set_report_payload_ttl_seconds(0); },
       "report_payload_ttl_seconds must be positive"},
      {"reason bytes", [](v1::Params& p) { p.set_max_report_reason_bytes(0); },
       "max_report_reason_bytes must be positive"},
      {"committee", [](v1::Params& p) { p.set_committee("nope"); },
       "committee \"nope\" is not a chain account: "},
      {"32 operators",
       [](v1::Params& p) {
         // Fill bytes 1 to 32 make every address distinct, so the list reaches the limit without
         // tripping the duplicate check.
         for (int i = 0; i < 32; ++i) *p.add_operators() = op(bech(uint8_t(i + 1)), {"freeze"});
       },
       ""},
      {"33 operators",
       [](v1::Params& p) {
         // All 33 entries are valid and distinct, which leaves the count as the only fault.
         for (int i = 0; i < 33; ++i) *p.add_operators() = op(bech(uint8_t(i + 1)), {"freeze"});
       },
       "at most 32 operators may be listed, got 33"},
      {"empty address", [](v1::Params& p) { *p.add_operators() = op("", {"freeze"}); },
       "operator address is required"},
      {"bad address", [](v1::Params& p) { *p.add_operators() = op("x1", {"freeze"}); },
       "operator \"x1\" is not a chain account: "},
      {"twice, one disabled",
       [](v1::Params& p) {
         *p.add_operators() = op(bech(1), {"freeze"});
         *p.add_operators() = op(bech(1), {"all"}, false);
       },
       "operator \"" + bech(1) + "\" is listed more than once"},
      {"no permissions", [](v1::Params& p) { *p.add_operators() = op(bech(1), {}); },
       "operator \"" + bech(1) + "\" has no permissions"},
      {"capital F", [](v1::Params& p) { *p.add_operators() = op(bech(1), {"Freeze"}); },
       "operator \"" + bech(1) + "\" has permission \"Freeze\", want freeze or all"},
      {"freeze and all", [](v1::Params& p) { *p.add_operators() = op(bech(1), {"freeze", "all"}); },
       ""},
  };
  for (const auto& c : cases) {
    // Fresh defaults for each case keep one change from leaking into the next.
    auto p = DefaultParams();
    c.change(p);
    auto r = Validate(p);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      // Only the beginning is compared, because for a bad address Validate appends the decoder's
      // own explanation, which these cases leave open.
      EXPECT_EQ(r.error().text().substr(0, c.want.size()), c.want) << c.name;
      // Validate returns plain text with no registered error attached; adding one is left to the
      // caller.
      EXPECT_EQ(r.error().code(), nullptr) << c.name;
    }
  }
}

TEST(ModerationParams, CommitteeWalletProblem) {
  // Builds n distinct valid members, so each wallet below fails only for its size or threshold.
  auto members = [](size_t n) {
    std::vector<std::string> m;
    for (size_t i = 0; i < n; ++i) m.push_back(bech(uint8_t(i + 1)));
    return m;
  };
  // A threshold of 2 also exceeds the single member, but the member count is checked first and is
  // what gets reported.
  EXPECT_EQ(CommitteeWalletProblem(members(1), 2), "a committee wallet needs at least 2 keys, got 1");
  EXPECT_EQ(CommitteeWalletProblem(members(3), 1),
            "a committee wallet needs a threshold of at least 2, got 1");
  EXPECT_EQ(CommitteeWalletProblem(members(3), 4), "threshold 4 exceeds the 3 members");
  // Five members need at least 3, half rounded up; the accepted cases below sit exactly on that
  // limit for 3, 4 and 5 members.
  EXPECT_EQ(CommitteeWalletProblem(members(5), 2),
            "a threshold of 2 cannot cover half of the 5 members");
  EXPECT_EQ(CommitteeWalletProblem(members(3), 2), "");
  EXPECT_EQ(CommitteeWalletProblem(members(4), 2), "");
  EXPECT_EQ(CommitteeWalletProblem(members(5), 3), "");
  EXPECT_EQ(CommitteeWalletProblem({bech(1), ""}, 2), "a committee wallet lists an empty member");
  EXPECT_EQ(CommitteeWalletProblem({bech(1), bech(1)}, 2),
            "member " + bech(1) + " is listed more than once");
  // The upper-case spelling names the same key.
  std::string shout = bech(1);
  // The lambda takes unsigned char because std::toupper is undefined for negative values.
  std::transform(shout.begin(), shout.end(), shout.begin(),
                 [](unsigned char c) { return std::toupper(c); });
  // The message shows the second member as it was spelled, not the first one it collides with.
  EXPECT_EQ(CommitteeWalletProblem({bech(1), shout}, 2),
            "member " + shout + " is listed more than once");
  // Neither text decodes, so they are compared as plain text and still count as duplicates.
  EXPECT_EQ(CommitteeWalletProblem({"not an address", "not an address"}, 2),
            "member not an address is listed more than once");
}

TEST(ModerationParams, OperatorAllowed) {
  auto p = DefaultParams();
  *p.add_operators() = op(bech(1), {"all"}, false);
  *p.add_operators() = op(bech(2), {"all"});
  *p.add_operators() = op(bech(3), {"freeze"});
  // Disabled, so even "all" doesn't help.
  EXPECT_FALSE(OperatorAllowed(p, bech(1), "freeze"));
  EXPECT_TRUE(OperatorAllowed(p, bech(2), "freeze"));
  // "all" matches any permission asked for, including names that Validate would refuse in an
  // operator entry.
  EXPECT_TRUE(OperatorAllowed(p, bech(2), "anything"));
  EXPECT_TRUE(OperatorAllowed(p, bech(3), "freeze"));
  EXPECT_FALSE(OperatorAllowed(p, bech(3), "block"));
  // An address that isn't listed holds no permission.
  EXPECT_FALSE(OperatorAllowed(p, bech(4), "freeze"));
}

}  // namespace
}  // namespace korvel::moderation
