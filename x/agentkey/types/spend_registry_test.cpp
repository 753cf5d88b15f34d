/*
 * Exercises the process-wide registry through the free functions: ownership of a type, malformed
 * registrations, a missing rule, sealing, and a rule that calls back into the registry. The
 * fixture empties the shared object around each test, so rules registered in one test do not reach
 * the next. Distinct constants serve as rules, which lets the extracted amount show which
 * registration is in force.
 */
#include "x/agentkey/types/spend_registry.h"

#include <gtest/gtest.h>

#include "korvel/storage/v1/tx.pb.h"
#include "x/agentkey/types/errors.h"
#include "x/agentkey/types/wiring_fixture.h"

namespace korvel::agentkey {
namespace {

namespace st = ::korvel::storage::v1;
using testing::WiringTest;

constexpr std::string_view kFinalizeUrl = "/korvel.storage.v1.MsgFinalizeDeal";

// A rule that ignores the context and the message and answers v.
SpendExtractor constant(int64_t v) {
  return [v](const chain::Context&, const google::protobuf::Message&) -> Result<math::Int> {
    return math::Int(v);
  };
}

using SpendRegistryTest = WiringTest;

TEST_F(SpendRegistryTest, SameOwnerReplacesAnotherOwnerIsRefused) {
  ASSERT_TRUE(RegisterSpendExtractor("storage", kFinalizeUrl, constant(5)));
  ASSERT_TRUE(RegisterSpendExtractor("storage", kFinalizeUrl, constant(6)));
  // 6 and not 5 shows that the second registration by the same owner replaced the first.
  EXPECT_EQ(ExtractSpend(ctx(), st::MsgFinalizeDeal{}), math::Int(6));

  auto taken = RegisterSpendExtractor("multisig", kFinalizeUrl, constant(7));
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is(ErrSpendRuleOwned));
  EXPECT_EQ(taken.error().text(),
            "/korvel.storage.v1.MsgFinalizeDeal is owned by storage, not multisig: spend rule is "
            "owned by another module");
  // The refused registration must leave the old rule working, so the answer is still 6 and not 7.
  EXPECT_EQ(ExtractSpend(ctx(), st::MsgFinalizeDeal{}), math::Int(6));
}

TEST_F(SpendRegistryTest, MalformedRegistrations) {
  auto noOwner = RegisterSpendExtractor("", kFinalizeUrl, constant(1));
  ASSERT_FALSE(noOwner);
  EXPECT_TRUE(noOwner.error().is(ErrInvalidRequest));
  EXPECT_EQ(noOwner.error().text(),
            "spend rule for /korvel.storage.v1.MsgFinalizeDeal has no owner: invalid request");
  // nullptr becomes an empty std::function, which the registry reports as nil.
  auto nil = RegisterSpendExtractor("storage", kFinalizeUrl, nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().text(),
            "spend rule for /korvel.storage.v1.MsgFinalizeDeal is nil: invalid request");
  // An empty owner shows that neither refused call left an entry behind.
  EXPECT_EQ(wiring().registry().OwnerOf(kFinalizeUrl), "");
}

TEST_F(SpendRegistryTest, MissingRuleAndSealedRegistry) {
  auto none = ExtractSpend(ctx(), st::MsgClaimMiningRewards{});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrNoSpendRule));
  EXPECT_EQ(none.error().text(),
            "/korvel.storage.v1.MsgClaimMiningRewards: no spend rule registered for this message "
            "type");

  ASSERT_TRUE(RegisterSpendExtractor("storage", kFinalizeUrl, constant(2)));
  wiring().registry().Seal();
  // The owner matches, so only the seal can cause this refusal.
  auto sealed = RegisterSpendExtractor("storage", kFinalizeUrl, constant(3));
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(sealed.error().is(ErrSpendRegistrySealed));
  EXPECT_EQ(sealed.error().text(),
            "/korvel.storage.v1.MsgFinalizeDeal: spend rule registry is sealed");
  // Sealing stops registration but not lookup, and the rule from before the seal still answers 2.
  EXPECT_EQ(ExtractSpend(ctx(), st::MsgFinalizeDeal{}), math::Int(2));
}

// The outer rule looks up a second rule while it runs; this would lock the mutex twice if Extract
// held it during the call.
TEST_F(SpendRegistryTest, AnExtractorMayUseTheRegistry) {
  ASSERT_TRUE(RegisterSpendExtractor("storage", "/korvel.storage.v1.MsgBatchCommit", constant(4)));
  ASSERT_TRUE(RegisterSpendExtractor(
      "storage", kFinalizeUrl,
      [](const chain::Context& c, const google::protobuf::Message&) -> Result<math::Int> {
        auto inner = ExtractSpend(c, st::MsgBatchCommit{});
        if (!inner) return fail(inner.error());
        return *inner + 1;
      }));
  // The inner rule gives 4 and the outer one adds 1.
  EXPECT_EQ(ExtractSpend(ctx(), st::MsgFinalizeDeal{}), math::Int(5));
}

}  // namespace
}  // namespace korvel::agentkey
