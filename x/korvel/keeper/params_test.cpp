/*
 * Tests how moderation parameters are read, stored and guarded, through the message and query
 * servers over the fixture's open block. The read tests cover a chain with nothing stored and a
 * value that does not decode, both of which answer the defaults. The update tests check who may
 * change parameters, which committee and operator combinations are refused, and what is left
 * untouched by a change of operators. Error texts and codes are compared in full in many places,
 * so rewording a keeper message breaks these tests.
 */
#include <gtest/gtest.h>

#include "x/korvel/keeper/keeper_fixture.h"
#include "x/korvel/types/errors.h"

namespace korvel::moderation::testing {
namespace {

using ParamsTest = ModerationKeeperTest;

// Wraps the arguments without checking them, so tests can send a wrong authority or too long a
// list.
v1::MsgUpdateOperators updateOperators(const std::string& authority,
                                       std::vector<v1::Operator> ops) {
  v1::MsgUpdateOperators m;
  m.set_authority(authority);
  for (auto& o : ops) *m.add_operators() = o;
  return m;
}

// The authority here is the sender's claim and is independent of the authority field inside p.
v1::MsgUpdateParams updateParams(const std::string& authority, const v1::Params& p) {
  v1::MsgUpdateParams m;
  m.set_authority(authority);
  *m.mutable_params() = p;
  return m;
}

TEST_F(ParamsTest, FreshChainAnswersTheDefaults) {
  auto r = queries().Params(ctx(), {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->params().report_stake(), "10000000000000000000000");
  EXPECT_EQ(r->params().max_pending_reports(), 10u);
  // 604800 seconds are 7 days (7 * 86400), and the review window below, 259200 seconds, is 3 days.
  EXPECT_EQ(r->params().freeze_ttl_seconds(), 604800);
  EXPECT_EQ(r->params().review_window_seconds(), 259200);
  // Reading must not write: the defaults are computed for the answer and the key stays absent.
  EXPECT_FALSE(kv().has(SingletonKey(kParamsKey)));
}

TEST_F(ParamsTest, UndecodableStoredParamsReadAsTheDefaults) {
  // Each 0xff byte has its continuation bit set, so the first protobuf tag never ends and parsing
  // fails.
  kv().set(SingletonKey(kParamsKey), Bytes{0xff, 0xff, 0xff});
  // Comparing serialized bytes covers all fields at once, including ones added later.
  EXPECT_EQ(keeper_.GetParams(ctx()).SerializeAsString(), DefaultParams().SerializeAsString());
}

TEST_F(ParamsTest, UpdateOperatorsRefusals) {
  std::vector<v1::Operator> ops33;
  // 33 is one more than the limit of 32. Adding 1 to i gives the addresses the bytes 1 to 33, all
  // different, so duplicates are not what is refused.
  for (int i = 0; i < 33; ++i) ops33.push_back(operatorOf(bech(uint8_t(i + 1)), {"freeze"}));
  auto r = msgs().UpdateOperators(msgCtx(), updateOperators(kAuthority, ops33));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrInvalidRequest));
  EXPECT_EQ(chain::resultCodeOf(r.error()).code, 1400u);
  EXPECT_EQ(r.error().text(), "at most 32 operators may be listed, got 33: invalid request");

  // Authority compared exactly, before anything else.
  auto wrong = msgs().UpdateOperators(msgCtx(), updateOperators(bech(0xa1), {}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(chain::resultCodeOf(wrong.error()).code, 1402u);
  EXPECT_EQ(wrong.error().text(), "authority mismatch: not authorized");
  // The added space shows that the authority is not trimmed before it is compared.
  auto wrongParams = msgs().UpdateParams(msgCtx(), updateParams(kAuthority + " ", DefaultParams()));
  ASSERT_FALSE(wrongParams);
  EXPECT_EQ(wrongParams.error().text(), "authority mismatch: not authorized");
}

TEST_F(ParamsTest, UpdateOperatorsOnAFreshChainStoresTheDefaultsWithTheList) {
  ASSERT_TRUE(msgs().UpdateOperators(msgCtx(), updateOperators(kAuthority, {operatorOf(bech(1), {"all"})})));
  auto stored = keeper_.GetParams(ctx());
  ASSERT_EQ(stored.operators_size(), 1);
  EXPECT_EQ(stored.operators(0).address(), bech(1));
  // With the list removed, the rest must equal the defaults. The authority also stays as the
  // defaults have it, whereas UpdateParams fills in an empty one.
  stored.clear_operators();
  EXPECT_EQ(stored.SerializeAsString(), DefaultParams().SerializeAsString());
  EXPECT_TRUE(kv().has(SingletonKey(kParamsKey)));
}

// Only the operator list changes: every other stored parameter stays as it was.
TEST_F(ParamsTest, UpdateOperatorsKeepsEveryOtherParameter) {
  v1::Params p;
  p.set_authority(bech(0xa7));
  p.set_committee(putWallet("committee", {bech(0x21), bech(0x22), bech(0x23)}, 2));
  // This and the next three values differ from the defaults checked in the first test, so a reset
  // to the defaults would be noticed.
  p.set_freeze_ttl_seconds(1000);
  p.set_review_window_seconds(50);
  p.set_report_stake("4000");
  p.set_max_pending_reports(4);
  p.set_report_payload_ttl_seconds(77);
  p.set_max_report_reason_bytes(100);
  *p.add_operators() = operatorOf(bech(0x31), {"freeze"});
  ASSERT_TRUE(keeper_.SetParams(ctx(), p));
  auto r = msgs().UpdateOperators(
      msgCtx(), updateOperators(kAuthority, {operatorOf(bech(0x32), {"all"}, false)}));
  ASSERT_TRUE(r) << r.error().text();
  auto want = p;
  want.clear_operators();
  *want.add_operators() = operatorOf(bech(0x32), {"all"}, false);
  EXPECT_EQ(keeper_.GetParams(ctx()).SerializeAsString(), want.SerializeAsString());
}

TEST_F(ParamsTest, UpdateParamsChecksTheCommitteeWallet) {
  std::vector<std::string> five = {bech(1), bech(2), bech(3), bech(4), bech(5)};
  // Twice the threshold is 4, less than the 5 members, so this wallet is too weak. The later one
  // passes with 2 of 3, as 4 covers 3. putWallet stores both, which leaves the refusal to
  // UpdateParams.
  const std::string weak = putWallet("weak", five, 2);
  auto p = DefaultParams();
  p.set_committee(weak);
  auto r = msgs().UpdateParams(msgCtx(), updateParams(kAuthority, p));
  ASSERT_FALSE(r);
  EXPECT_EQ(chain::resultCodeOf(r.error()).code, 1400u);
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("a threshold of 2 cannot cover half of the 5 members"));
  EXPECT_EQ(r.error().text(), "committee \"" + weak +
                                  "\": a threshold of 2 cannot cover half of the 5 members: "
                                  "invalid request");

  // A valid account that is no wallet.
  p.set_committee(bech(9));
  r = msgs().UpdateParams(msgCtx(), updateParams(kAuthority, p));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "committee \"" + bech(9) + "\" is not a multisig wallet: invalid request");

  // A disabled operator that signs for the committee still fails.
  const std::string good = putWallet("good", {bech(1), bech(2), bech(3)}, 2);
  // From here the committee is valid, so the operator is the sole remaining reason for a refusal.
  // The same p is carried on and changed one step at a time.
  p.set_committee(good);
  *p.add_operators() = operatorOf(bech(2), {"freeze"}, false);
  r = msgs().UpdateParams(msgCtx(), updateParams(kAuthority, p));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "operator \"" + bech(2) + "\" is a signer of committee wallet \"" +
                                  good +
                                  "\"; the freeze duty and the committee must be different keys: "
                                  "invalid request");
  // The operator is now the wallet itself rather than one of its members, which is a separate
  // refusal.
  p.mutable_operators(0)->set_address(good);
  r = msgs().UpdateParams(msgCtx(), updateParams(kAuthority, p));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), ::testing::HasSubstr("is the committee wallet"));

  // An empty authority in the parameters becomes the keeper's.
  p.mutable_operators(0)->set_address(bech(7));
  ASSERT_TRUE(msgs().UpdateParams(msgCtx(), updateParams(kAuthority, p)));
  EXPECT_EQ(keeper_.GetParams(ctx()).authority(), kAuthority);
  EXPECT_EQ(keeper_.GetParams(ctx()).committee(), good);
}

}  // namespace
}  // namespace korvel::moderation::testing
