/*
 * Fixes the default values, the meaning of a zero fee set, the filling of stored parameters and
 * the order of the validation rules. The expected numbers are written out instead of taken from
 * the constants, so a changed default makes a test fail.
 */
#include "x/agentkey/types/params.h"

#include <gtest/gtest.h>

namespace korvel::agentkey {
namespace {

// Arguments follow the order register, revoke, update; an empty string stands for an absent fee.
v1::ServiceFees fees(std::string reg, std::string revoke, std::string update) {
  v1::ServiceFees f;
  f.set_register_(reg);
  f.set_revoke(revoke);
  f.set_update(update);
  return f;
}

TEST(AgentKeyParams, Defaults) {
  v1::Params p = DefaultParams();
  EXPECT_EQ(p.authority(), "");
  EXPECT_EQ(p.max_permissions(), 10u);
  EXPECT_EQ(p.max_keys_per_master(), 128u);
  EXPECT_EQ(p.max_tokens_per_key(), 128u);
  EXPECT_EQ(p.max_token_entries_per_master(), 2048u);
  EXPECT_EQ(p.service_fees().register_(), "100000000000000000");
  EXPECT_EQ(p.service_fees().revoke(), "0");
  EXPECT_EQ(p.service_fees().update(), "20000000000000000");
  // The defaults must satisfy the module's own rules, including 128 tokens per key against 2048
  // entries per master.
  EXPECT_TRUE(Validate(p));
}

TEST(AgentKeyParams, IsZeroCountsAbsentAndZeroButNotNegative) {
  EXPECT_TRUE(IsZero(fees("", "", "")));
  EXPECT_TRUE(IsZero(fees("0", "", "0")));
  EXPECT_FALSE(IsZero(fees("0", "5", "0")));
  EXPECT_FALSE(IsZero(fees("-1", "0", "0")));
}

TEST(AgentKeyParams, WithDefaultsFillsLimitsAndAllZeroFeesOnly) {
  // Only the authority and the fees are set, so the limits read as zero and show which ones
  // WithDefaults fills.
  v1::Params stored;
  stored.set_authority("gov");
  *stored.mutable_service_fees() = fees("0", "5", "0");
  v1::Params p = WithDefaults(stored);
  EXPECT_EQ(p.authority(), "gov");
  EXPECT_EQ(p.max_permissions(), 0u);  // kept
  EXPECT_EQ(p.max_keys_per_master(), 128u);
  EXPECT_EQ(p.max_tokens_per_key(), 128u);
  EXPECT_EQ(p.max_token_entries_per_master(), 2048u);
  // One nonzero fee protects the whole set, so the zero register fee is not raised to its default.
  EXPECT_EQ(p.service_fees().register_(), "0");
  EXPECT_EQ(p.service_fees().revoke(), "5");

  *stored.mutable_service_fees() = fees("0", "0", "0");
  // The same stored value is used again: WithDefaults works on a copy and leaves its argument as
  // it was.
  EXPECT_EQ(WithDefaults(stored).service_fees().update(), "20000000000000000");
}

// The first four rows break the later positive-value rules as well, so each expected text also
// proves which rule is tested first.
TEST(AgentKeyParams, ValidateRulesInOrder) {
  struct Case {
    uint32_t perms, keys, tokens, entries;
    const char* want;  // nullptr: valid
  } cases[] = {
      {0, 0, 0, 0, "max_permissions must be positive"},
      {1, 0, 0, 0, "max_keys_per_master must be positive"},
      {1, 1, 0, 0, "max_tokens_per_key must be positive"},
      {1, 1, 1, 0, "max_token_entries_per_master must be positive"},
      {1, 1, 200, 100, "max_tokens_per_key must not exceed max_token_entries_per_master"},
      {1, 1, 100, 100, nullptr},
  };
  for (const auto& c : cases) {
    v1::Params p;
    p.set_max_permissions(c.perms);
    p.set_max_keys_per_master(c.keys);
    p.set_max_tokens_per_key(c.tokens);
    p.set_max_token_entries_per_master(c.entries);
    auto r = Validate(p);
    if (c.want == nullptr) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      // Stops the test before the error is read, since a successful result has none.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.want);
      // A null code marks a plain error, without one of the module's registered codes.
      EXPECT_EQ(r.error().code(), nullptr);
    }
  }
}

}  // namespace
}  // namespace korvel::agentkey
