/*
 * Covers the agent-key side of upload sessions: reading records, authorizing an agent, deciding
 * whether the allowance is charged, and working out the sponsored gas that is left. Session
 * records are written straight into the store, so a test can also hold states such as malformed
 * addresses or undecodable bytes. The expected errors are checked by registered code and by the
 * start of their text.
 */
#include "x/storage/keeper/sessions/session_agent_auth.h"

#include <gtest/gtest.h>

#include <cctype>

#include "cosmos/feegrant/v1beta1/feegrant.pb.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/sessions/upload_session_store.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

using testing::account;
using testing::bech;
using testing::KeeperTest;

class SessionAgentTest : public KeeperTest {
 protected:
  // By default the session is active and belongs to account 1, which is why bech(1) is the
  // accepted master throughout.
  v1::UploadSession sessionOf(const std::string& id, const std::string& agent,
                              std::string status = "active") {
    v1::UploadSession s;
    s.set_session_id(id);
    s.set_user(bech(1));
    s.set_agent(agent);
    s.set_status(std::move(status));
    s.set_created_at_unix(testing::kGenesisTime);
    return s;
  }
  // Encodes and stores the record as given, with no check of its fields, which the malformed cases
  // below depend on.
  void put(const v1::UploadSession& s) {
    keeper_.store(ctx()).set(UploadSessionKey(s.session_id()), encodeRecord(s));
  }
  Result<void> authorize(std::string_view id, std::string_view master, std::string_view agent) {
    return AuthorizeUploadSession(keeper_, ctx(), id, master, agent);
  }
};

// An empty id, an absent record and undecodable bytes all read as no session. In a valid record
// the amounts that were never set come back as "0", so callers can parse them as numbers.
TEST_F(SessionAgentTest, ReadsTheRecordNormalised) {
  EXPECT_FALSE(GetUploadSession(keeper_, ctx(), ""));
  EXPECT_FALSE(GetUploadSession(keeper_, ctx(), "session_1"));
  keeper_.store(ctx()).set(UploadSessionKey("session_2"), asBytes("\xff"));
  EXPECT_FALSE(GetUploadSession(keeper_, ctx(), "session_2"));
  put(sessionOf("session_1", bech(2)));
  auto s = GetUploadSession(keeper_, ctx(), "session_1");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->fee_remaining(), "0");
  EXPECT_EQ(s->gas_budget(), "0");
  EXPECT_EQ(s->total_locked(), "0");
}

TEST_F(SessionAgentTest, AuthorizeChecksInOrder) {
  const std::string agent = bech(2);
  put(sessionOf("session_1", agent));
  put(sessionOf("session_closed", agent, "closed"));
  put(sessionOf("session_cancelled", agent, "cancelled"));
  put(sessionOf("session_owner", ""));
  put(sessionOf("session_other", bech(3)));
  auto badUser = sessionOf("session_baduser", agent);
  badUser.set_user("nonsense");
  put(badUser);
  auto badAgent = sessionOf("session_badagent", "nonsense");
  put(badAgent);

  // The same agent is accepted as bech32 and as hex behind either "0x" or "0X".
  EXPECT_TRUE(authorize("session_1", bech(1), agent));
  EXPECT_TRUE(authorize("session_1", bech(1), "0x" + hexEncode(account(2))));
  EXPECT_TRUE(authorize("session_1", bech(1), "0X" + hexEncode(account(2))));
  put(sessionOf("session_expired", agent, "expired"));
  EXPECT_TRUE(authorize("session_expired", bech(1), agent));

  // The rows follow the order of the checks: existence, master, stored user, ownership, status,
  // delegated agent, the agent argument, the stored agent and last the match. Each row passes the
  // checks before its own, so a reordering that affects it shows up as another error.
  struct Case {
    std::string id, master, agent;
    const RegisteredError* code;
    std::string prefix;  // of the error text
  } cases[] = {
      {"session_9", bech(1), agent, &ErrIntentNotFound,
       "upload session session_9 not found: intent not found"},
      {"session_1", "nonsense", agent, &ErrInvalidRequest, "invalid master address: "},
      {"session_baduser", bech(1), agent, &ErrInvalidRequest, "invalid session user: "},
      {"session_1", bech(4), agent, &ErrInvalidRequest,
       "upload session belongs to another user: invalid request"},
      {"session_closed", bech(1), agent, &ErrInvalidIntentState,
       "upload session is closed: intent is not in a valid state for this operation"},
      // Work on existing intents goes on under a cancelled session, but not its agent's.
      {"session_cancelled", bech(1), agent, &ErrInvalidIntentState,
       "upload session is cancelled: intent is not in a valid state for this operation"},
      {"session_owner", bech(1), agent, &ErrInvalidRequest,
       "upload session is owner-only: invalid request"},
      {"session_1", bech(1), "0xzz", &ErrInvalidRequest, "invalid agent address: "},
      {"session_1", bech(1), "nonsense", &ErrInvalidRequest, "invalid agent address: "},
      {"session_badagent", bech(1), agent, &ErrInvalidRequest, "invalid session agent: "},
      {"session_other", bech(1), agent, &ErrInvalidRequest,
       "upload session names another agent key: invalid request"},
  };
  for (const auto& c : cases) {
    auto r = authorize(c.id, c.master, c.agent);
    ASSERT_FALSE(r) << c.id << " " << c.agent;
    EXPECT_TRUE(r.error().is(*c.code)) << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << r.error().text();
  }

  // A bech32 text is taken as sent, so one in mixed case fails; a bad hex text is quoted as sent.
  std::string mixed = agent;
  mixed[mixed.size() - 1] =
      static_cast<char>(std::toupper(static_cast<unsigned char>(mixed.back())));
  // A digit at the end has no upper case, so the text would be unchanged; the first letter is
  // raised instead. Either way the result mixes cases, which bech32 does not allow.
  if (mixed == agent)
    mixed[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(mixed[0])));
  auto r = authorize("session_1", bech(1), mixed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("invalid agent address: ")) << r.error().text();
  r = authorize("session_1", bech(1), "0XZZ");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("0XZZ"), std::string::npos) << r.error().text();
}

// Two sessions sit on either side of the marker value 1000, one second apart, to fix the
// comparison as inclusive. Before the marker is set it reads as 0 and even the early session is
// charged.
TEST_F(SessionAgentTest, ChargesFromTheMarker) {
  auto early = sessionOf("session_early", bech(2));
  early.set_created_at_unix(999);
  put(early);
  auto onTime = sessionOf("session_on", bech(2));
  onTime.set_created_at_unix(1000);
  put(onTime);
  EXPECT_EQ(UploadSessionAllowanceFrom(keeper_, ctx()), 0);
  EXPECT_EQ(UploadSessionChargesAllowance(keeper_, ctx(), "session_early"), true);

  SetUploadSessionAllowanceFrom(keeper_, ctx(), 1000);
  // The marker is stored under the single-byte key 0x58 as eight big-endian bytes: 1000 is 0x3e8.
  EXPECT_EQ(hexEncode(*keeper_.store(ctx()).get(Bytes{0x58})), "00000000000003e8");
  EXPECT_EQ(UploadSessionChargesAllowance(keeper_, ctx(), "session_early"), false);
  EXPECT_EQ(UploadSessionChargesAllowance(keeper_, ctx(), "session_on"), true);
  auto missing = UploadSessionChargesAllowance(keeper_, ctx(), "session_9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "upload session session_9 not found: intent not found");

  // A value shorter than 8 bytes is no marker.
  keeper_.store(ctx()).set(Bytes{0x58}, Bytes{0x01});
  EXPECT_EQ(UploadSessionAllowanceFrom(keeper_, ctx()), 0);
}

TEST_F(SessionAgentTest, SponsoredGasRemaining) {
  auto withAccount = sessionOf("s1", bech(2));
  withAccount.set_gas_account(bech(9));
  withAccount.set_gas_budget("500");
  // A session with a gas account is limited by that account's balance: a budget of 500 with 120 in
  // the account leaves 120.
  ASSERT_TRUE(host_.fund(account(9), chain::Coins::of(std::string(testing::kDenom), 120)));
  EXPECT_EQ(sessionGasRemaining(keeper_, ctx(), withAccount), math::Int(120));

  // Without a gas account the limit is the fee grant from the storage module to the session's
  // agent. The result is the smaller of budget and grant, and with no fee-grant keeper wired the
  // budget stands alone.
  auto legacy = sessionOf("s2", bech(2));
  legacy.set_gas_budget("300");
  EXPECT_EQ(sessionGasRemaining(keeper_, ctx(), legacy), math::Int(300));  // no fee-grant keeper
  keeper_.SetFeeGrantKeeper(host_.feeGrant());
  // Once the keeper is wired, a missing grant means nothing can be spent, whatever the budget
  // says.
  EXPECT_EQ(sessionGasRemaining(keeper_, ctx(), legacy), math::Int(0));  // no allowance
  cosmos::feegrant::v1beta1::BasicAllowance basic;
  auto* coin = basic.add_spend_limit();
  coin->set_denom(std::string(testing::kDenom));
  coin->set_amount("450");
  ASSERT_TRUE(
      host_.feeGrant().GrantAllowance(ctx(), chain::moduleAddress("storage"), account(2), basic));
  EXPECT_EQ(sessionGasRemaining(keeper_, ctx(), legacy), math::Int(300));  // capped by the budget
  legacy.set_gas_budget("1000");
  // The grant of 450 is now below the budget of 1000, so it becomes the limit.
  EXPECT_EQ(sessionGasRemaining(keeper_, ctx(), legacy), math::Int(450));
  // With no agent there is no grantee to look up, so nothing is left even though budget and grant
  // are unchanged.
  legacy.set_agent("");
  EXPECT_EQ(sessionGasRemaining(keeper_, ctx(), legacy), math::Int(0));
}

}  // namespace
}  // namespace korvel::storage
