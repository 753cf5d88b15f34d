/*
 * Tests the spend grant against a recording ledger, and the hook callers when nothing is wired.
 * Each grant test puts its ledger into the shared wiring, calls Accept, and then checks both the
 * answer and what the ledger was asked. The last test reads session ids from storage messages and
 * needs no wiring.
 */
#include "x/agentkey/types/authorization.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "korvel/storage/v1/tx.pb.h"
#include "x/agentkey/types/errors.h"
#include "x/agentkey/types/hooks.h"
#include "x/agentkey/types/wiring_fixture.h"

namespace korvel::agentkey {
namespace {

namespace st = ::korvel::storage::v1;
using testing::WiringTest;

// Stands in for the keeper's ledger and notes each request as "allowance type-url". The note is
// made before the refuse check, so refused requests are recorded too.
class RecordingLedger final : public AllowanceLedger {
 public:
  Result<void> SpendForAuthz(const chain::Context&, std::string_view allowanceId,
                             const google::protobuf::Message& msg) const override {
    calls.push_back(std::string(allowanceId) + " " + chain::typeUrlOf(msg));
    if (refuse) return fail(chain::wrap(ErrLimitExceeded, "daily limit exceeded"));
    return {};
  }
  // Mutable because the interface declares SpendForAuthz const, yet the call has to be recorded.
  mutable std::vector<std::string> calls;
  bool refuse = false;
};

// Builds a grant directly from its record, without the authorization keeper or the factory.
KorvelSpendAuthorization authOf(std::string allowance, std::string url) {
  v1::KorvelSpendAuthorization r;
  r.set_allowance_id(std::move(allowance));
  r.set_msg_type_url(std::move(url));
  return KorvelSpendAuthorization(r);
}

using AuthorizationTest = WiringTest;

// An accepted message leaves the grant untouched: neither removed nor replaced, because usage is
// counted in the allowance.
TEST_F(AuthorizationTest, AcceptAsksTheLedgerAndKeepsTheGrant) {
  RecordingLedger ledger;
  wiring().SetAllowanceLedger(&ledger);
  auto a = authOf("agent1", "/korvel.storage.v1.MsgRenewDeal");
  EXPECT_EQ(a.MsgTypeURL(), "/korvel.storage.v1.MsgRenewDeal");
  auto r = a.Accept(ctx(), st::MsgRenewDeal{});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->accept);
  EXPECT_FALSE(r->remove);
  EXPECT_EQ(r->updated, nullptr);

  // An empty type URL checks no type.
  ASSERT_TRUE(authOf("agent1", "").Accept(ctx(), st::MsgClaimMiningRewards{}));
  // One entry per accepted message, in call order; the second comes from the grant without a type
  // URL.
  EXPECT_EQ(ledger.calls, (std::vector<std::string>{
                              "agent1 /korvel.storage.v1.MsgRenewDeal",
                              "agent1 /korvel.storage.v1.MsgClaimMiningRewards"}));

  // The same grant now fails with the ledger's own error, passed through with no further text.
  ledger.refuse = true;
  auto refused = a.Accept(ctx(), st::MsgRenewDeal{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "daily limit exceeded: agent key limit exceeded");
}

// The two refusals that Accept makes itself, without any answer from a ledger.
TEST_F(AuthorizationTest, WrongTypeAndUnwiredLedger) {
  RecordingLedger ledger;
  wiring().SetAllowanceLedger(&ledger);
  auto wrong = authOf("agent1", "/korvel.storage.v1.MsgRenewDeal").Accept(ctx(), st::MsgTerminateDeal{});
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(chain::kErrUnknownAuthorizationType));
  EXPECT_EQ(wrong.error().text(),
            "/korvel.storage.v1.MsgTerminateDeal: unknown authorization type");
  // The type mismatch was found before the ledger was asked, so nothing could be charged.
  EXPECT_TRUE(ledger.calls.empty());

  // Clears the hook; the grant has an empty URL, so the type check passes and the missing ledger
  // is what fails.
  wiring().SetAllowanceLedger(nullptr);
  auto unwired = authOf("agent1", "").Accept(ctx(), st::MsgRenewDeal{});
  ASSERT_FALSE(unwired);
  EXPECT_TRUE(unwired.error().is(ErrInvalidRequest));
  EXPECT_EQ(unwired.error().text(), "allowance ledger is not wired: invalid request");
}

TEST_F(AuthorizationTest, ValidateBasicNeedsTheAllowance) {
  EXPECT_TRUE(authOf("a", "").ValidateBasic());
  auto r = authOf("", "/x").ValidateBasic();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "allowance_id is required: invalid request");
}

// With no hook set, the two permission questions fail with 1205 instead of letting the session
// through, while revoking reports zero grants and no error.
TEST_F(AuthorizationTest, SessionHookCallersWithEmptySlots) {
  auto authorize = AuthorizeUploadSession(ctx(), "session_1", "m", "a");
  ASSERT_FALSE(authorize);
  EXPECT_TRUE(authorize.error().is(ErrPermissionDenied));
  EXPECT_EQ(authorize.error().text(),
            "upload session authorizer is not wired: agent key lacks permission");
  auto charges = UploadSessionChargesAllowance(ctx(), "session_1");
  ASSERT_FALSE(charges);
  EXPECT_TRUE(charges.error().is(ErrPermissionDenied));
  auto revoked = RevokeSessionGasGrantsForAgent(ctx(), "a");
  EXPECT_EQ(revoked.count, 0u);
  EXPECT_FALSE(revoked.error);
}

TEST(UploadSessionIDOf, TypesWithASessionField) {
  st::MsgFinalizeDeal finalize;
  finalize.set_session_id("session_3");
  EXPECT_EQ(UploadSessionIDOf(finalize), "session_3");
  st::MsgCloseUploadSession close;
  close.set_session_id("session_4");
  EXPECT_EQ(UploadSessionIDOf(close), "session_4");
  // Messages without an upload session give an empty string, not an error.
  EXPECT_EQ(UploadSessionIDOf(st::MsgRevokeShare{}), "");
  EXPECT_EQ(UploadSessionIDOf(st::MsgRenewDeal{}), "");
}

}  // namespace
}  // namespace korvel::agentkey
