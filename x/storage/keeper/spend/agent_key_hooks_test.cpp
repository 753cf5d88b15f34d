// The agent-key module reaching the storage keeper's session gas revocation through its slot.

#include "x/storage/keeper/spend/agent_key_hooks.h"

#include <gtest/gtest.h>

#include "chain/address.h"
#include "cosmos/feegrant/v1beta1/feegrant.pb.h"
#include "x/agentkey/types/spend_registry.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/sessions/session_gas.h"
#include "x/storage/keeper/sessions/upload_session_store.h"

namespace korvel::storage {
namespace {

using testing::account;
using testing::bech;

class AgentKeyHooksTest : public testing::KeeperTest {
 protected:
  // The wiring is one object for the whole process, so it is cleared before and after the test.
  // The keeper also needs the fee-grant keeper, because the revocation works on grants held there.
  AgentKeyHooksTest() {
    agentkey::AgentKeyWiring::ResetProcess();
    keeper_.SetFeeGrantKeeper(host_.feeGrant());
  }
  ~AgentKeyHooksTest() override { agentkey::AgentKeyWiring::ResetProcess(); }
};

// The agent-key side passes only the agent's address. The hook has to find the session through the
// stored record, then remove the grant that runs from its gas account to the agent. The same call
// gives 0 before the slot is filled and 1 after.
TEST_F(AgentKeyHooksTest, RevokerSlotEndsTheAgentsSessionGrants) {
  v1::UploadSession s;
  s.set_session_id("session_1");
  s.set_user(bech(1));
  s.set_agent(bech(2));
  s.set_status("active");
  s.set_gas_budget("50");
  const Bytes gasAccount = sessionGasAccountFor("session_1");
  s.set_gas_account(chain::accAddressToBech32(gasAccount));
  ASSERT_TRUE(SetUploadSession(keeper_, ctx(), s));
  cosmos::feegrant::v1beta1::BasicAllowance allowance;
  auto* limit = allowance.add_spend_limit();
  limit->set_denom(std::string(testing::kDenom));
  limit->set_amount("50");
  ASSERT_TRUE(host_.feeGrant().GrantAllowance(ctx(), gasAccount, account(2), allowance));

  // Without the slot the agent-key module revokes nothing.
  EXPECT_EQ(agentkey::RevokeSessionGasGrantsForAgent(ctx(), bech(2)).count, 0u);
  AgentKeyHooks hooks(keeper_);
  // The slot keeps a pointer to a local object, which dies with the test body. Nothing may call
  // the slot between then and the reset in the fixture's destructor.
  agentkey::AgentKeyWiring::Process().SetSessionGasGrantRevoker(&hooks);
  auto answer = agentkey::RevokeSessionGasGrantsForAgent(ctx(), bech(2));
  ASSERT_FALSE(answer.error) << answer.error->text();
  EXPECT_EQ(answer.count, 1u);
  EXPECT_FALSE(host_.feeGrant().GetAllowance(ctx(), gasAccount, account(2)));
  EXPECT_TRUE(keysUnder(0x5e).empty());
}

}  // namespace
}  // namespace korvel::storage
