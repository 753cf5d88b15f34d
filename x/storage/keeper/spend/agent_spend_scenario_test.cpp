// Agent keys acting for their master through the chain test host: the storage module, the
// agent-key keeper behind the allowance-ledger hook, the storage hooks and spend rules wired as
// a host would, and messages run by the agent through the authorization module's exec.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/address.h"
#include "chain/codec.h"
#include "cosmos/authz/v1beta1/tx.pb.h"
#include "korvel/agentkey/v1/authz.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "testing/chain_host/chain_host.h"
#include "x/agentkey/keeper/allowances.h"
#include "x/agentkey/keeper/keeper.h"
#include "x/agentkey/types/authorization.h"
#include "x/agentkey/types/spend_registry.h"
#include "x/storage/keeper/spend/agent_key_hooks.h"
#include "x/storage/keeper/spend/spend_rules.h"
#include "x/storage/keeper/supervision/miner_fixture.h"
#include "x/storage/module_fixture.h"
#include "x/storage/types/fees.h"
#include "x/storage/types/params.h"

namespace korvel::storage::testing {
namespace {

using agentkey::AgentKeyWiring;
using ::korvel::testing::Tx;
using ::korvel::testing::TxResult;
using ::testing::HasSubstr;
namespace ak = ::korvel::agentkey;

// The miner registers at this time and agent messages run five seconds later, so block times keep
// rising.
constexpr int64_t kT0 = kGenesisTime + 10;

// A root of 32 equal bytes as 64 hex digits: a fill of 0x01 gives "01" repeated 32 times.
std::string rootHex(uint8_t fill) { return hexEncode(Bytes(32, fill)); }

// Each test starts the chain, and those that run messages as the agent then call registerAgent and
// execByAgent. The charge passes through the authorization grant, the spend rule and the allowance
// ledger, and the tests read the outcome from committed state.
class AgentSpendScenario : public StorageHostTest<ModuleServices> {
 protected:
  AgentSpendScenario()
      : agentStore_(host_.storeKey("agentkey")),
        agentKeys_(agentStore_, ak::PlatformKeepers{.bank = &host_.bank()}, "", std::string(kDenom)),
        hooks_(keeper_) {
    // Rules and slots left by an earlier test would point to that test's keepers, so the reset
    // comes before any wiring.
    AgentKeyWiring::ResetProcess();
    // Two registrations are needed: the interface registry lets the record be unpacked from an
    // Any, and the authorization module gets the function that turns the record into a working
    // authorization.
    host_.registry().registerImplementation<ak::v1::KorvelSpendAuthorization>(
        chain::kAuthorizationInterface);
    host_.authz().registerAuthorizationType(ak::v1::KorvelSpendAuthorization::default_instance(),
                                            ak::MakeKorvelSpendAuthorization);
    // The slots hold plain pointers to members of this fixture. The destructor's body clears them
    // before those members are destroyed.
    AgentKeyWiring& w = AgentKeyWiring::Process();
    w.SetAllowanceLedger(&agentKeys_);
    w.SetDataScopeResolver(&hooks_);
    w.SetUploadSessionAuthorizer(&hooks_);
    // This must follow the reset, which would drop the rules again.
    RebindSpendExtractors(keeper_);
  }
  ~AgentSpendScenario() override { AgentKeyWiring::ResetProcess(); }

  // Prices are small enough to add up by hand. With nothing charged per byte and day, size and
  // duration drop out of the quote and leave the fixed fee of 5.
  void startChain() {
    v1::GenesisState g;
    v1::Params& p = *g.mutable_params();
    p = DefaultParams();
    p.set_min_miner_stake("5000");
    p.set_min_miner_capacity_bytes(1000);
    p.set_miner_cooldown_seconds(0);
    p.set_reward_capacity_bytes_per_kvl(0);
    p.set_base_fee_per_byte_per_day("0");
    p.set_fixed_fee_per_intent("5");  // a quote of 5, below the locked fee the agent offers
    p.set_create_intent_fee_per_gib("7");
    *p.mutable_service_fees() = v1::ServiceFees{};
    // The service fees were just replaced by an empty message, so this is the one that is set. It
    // acts as a floor: one started GiB costs 7, which is more than 3, so 7 is charged.
    p.mutable_service_fees()->set_create_intent("3");
    start(*host_.codec().toJson(g));

    // The miner stakes exactly the minimum of 5000. Only the miner and the master receive funds;
    // the agent's own account gets none.
    const auto minerKey = keyOf("miner-1");
    const Bytes miner = accountOf(minerKey);
    ASSERT_TRUE(host_.fund(miner, chain::Coins::of(std::string(kDenom), 1'000'000)));
    v1::MsgRegisterMiner reg;
    reg.set_signer(chain::accAddressToBech32(miner));
    reg.set_endpoint("https://miner-1.example.net");
    reg.set_capacity_bytes(1ull << 40);
    reg.set_stake("5000");
    reg.set_public_key(compressedHex(minerKey));
    TxResult r = deliver(Tx::of({miner}, reg), kT0);
    ASSERT_TRUE(r.ok()) << r.log;
    ASSERT_TRUE(host_.fund(master_, chain::Coins::of(std::string(kDenom), 1'000'000)));
  }

  // A key of the master as registration leaves it, with its allowance and one grant per type.
  void registerAgent(std::vector<std::string> permissions, std::vector<std::string> grantedUrls) {
    // The key, its allowance and its grants are written in one step, and the first error ends it.
    // The limits of -1 do not stop the charge of 14 made in a later test.
    write([&](chain::Context& ctx) -> Result<void> {
      ak::v1::AgentKey key;
      key.set_address(chain::accAddressToBech32(agent_));
      key.set_master(chain::accAddressToBech32(master_));
      key.set_status("active");
      key.set_ordinal(1);
      for (auto& p : permissions) key.add_permissions(p);
      if (auto r = agentKeys_.SetKey(ctx, key); !r) return r;
      if (auto a = ak::CreateAllowance(agentKeys_, ctx, key, -1, -1); !a) return fail(a.error());
      for (const auto& url : grantedUrls) {
        ak::v1::KorvelSpendAuthorization record;
        // The allowance is found by the agent's address, so all grants of this key draw on the
        // same allowance.
        record.set_allowance_id(key.address());
        record.set_msg_type_url(url);
        // The grantee comes before the granter: the agent may act for the master. The empty last
        // argument means that the grant has no expiry.
        if (auto r = host_.authz().SaveGrant(ctx, agent_, master_,
                                             ak::KorvelSpendAuthorization(record), std::nullopt);
            !r) {
          return r;
        }
      }
      return {};
    });
  }

  // Runs one block holding one transaction. A refused transaction is not a block error; it shows
  // in the returned code and log, which the tests check themselves.
  TxResult deliver(const Tx& tx, int64_t timeUnix) {
    auto b = host_.runBlock({tx}, {.timeUnix = timeUnix});
    EXPECT_TRUE(b) << b.error().text();
    return b ? b->txs.at(0) : TxResult{};
  }
  // The agent signs the outer transaction while the inner message names the master as signer. That
  // difference is what makes the authorization module look for a grant from master to agent.
  TxResult execByAgent(const google::protobuf::Message& msg, int64_t timeUnix) {
    cosmos::authz::v1beta1::MsgExec exec;
    exec.set_grantee(chain::accAddressToBech32(agent_));
    *exec.add_msgs() = chain::packAny(msg);
    return deliver(Tx::of({agent_}, exec), timeUnix);
  }
  // Opens a new query view on each call, so it shows the usage after the latest block.
  ak::v1::Allowance allowance() {
    auto view = host_.queryView();
    return ak::GetAllowance(agentKeys_, view.ctx, chain::accAddressToBech32(agent_)).value();
  }

  // File size and segment size are both 1000, so there is one segment and one root. The locked fee
  // stays empty for the test to set.
  v1::MsgCreateIntent createIntent() {
    v1::MsgCreateIntent m;
    m.set_signer(chain::accAddressToBech32(master_));
    m.set_file_size(1000);
    m.set_segment_size(1000);
    m.set_file_root(rootHex(0xee));
    m.add_segment_roots(rootHex(0x01));
    m.mutable_policy()->set_duration_seconds(86400);
    return m;
  }

  // Members are built in this order: the agent keeper takes the store key in its constructor, so
  // the key must be declared first.
  const chain::StoreKey& agentStore_;
  ak::Keeper agentKeys_;
  AgentKeyHooks hooks_;
  const Bytes master_ = account(0x55);
  const Bytes agent_ = account(0x0a);
};

// The grant for the message type exists, so the refusal comes from the permission's scope:
// write_data is held for intent-A, and the message names intent-B.
TEST_F(AgentSpendScenario, AnIntentLimitedKeyCannotFinalizeAnotherIntent) {
  startChain();
  registerAgent({"write_data:intent-A"}, {"/korvel.storage.v1.MsgFinalizeDeal"});
  v1::MsgFinalizeDeal finalize;
  finalize.set_signer(chain::accAddressToBech32(master_));
  finalize.set_intent_id("intent-B");
  TxResult r = execByAgent(finalize, kT0 + 5);
  EXPECT_EQ(r.codespace, "agentkey");
  EXPECT_EQ(r.code, 1205u);
  EXPECT_THAT(r.log, HasSubstr("missing write_data for /korvel.storage.v1.MsgFinalizeDeal: agent "
                               "key lacks permission"));
}

// The locked fee of 7 is charged in place of the quote of 5. With the creation fee of 7 the
// allowance is charged 14, in both the total and the daily count.
TEST_F(AgentSpendScenario, ACreatedIntentChargesTheLockedFeeAndTheCreationFee) {
  startChain();
  registerAgent({"write_data"}, {"/korvel.storage.v1.MsgCreateIntent"});
  v1::MsgCreateIntent m = createIntent();
  m.set_locked_fee("7");
  TxResult r = execByAgent(m, kT0 + 5);
  ASSERT_TRUE(r.ok()) << r.log;

  auto view = host_.queryView();
  const v1::Params params = *keeper_.GetParams(view.ctx);
  const math::Int creation = CreateIntentFee(params, 1000);
  EXPECT_EQ(creation, math::Int(7));  // one started GiB at 7, above the floor of 3
  EXPECT_EQ(allowance().total_used(), (7 + creation).toString());
  EXPECT_EQ(allowance().daily_used(), "14");
}

// The total limit of 13 is one below the 14 that this message costs. The charge is refused as a
// whole: usage stays at 0 and no intent is stored.
TEST_F(AgentSpendScenario, ARefusedChargeLeavesNoTrace) {
  startChain();
  registerAgent({"write_data"}, {"/korvel.storage.v1.MsgCreateIntent"});
  write([&](chain::Context& ctx) -> Result<void> {
    auto a = ak::UpdateAllowanceLimits(agentKeys_, ctx, chain::accAddressToBech32(agent_), true,
                                       false, 13, 0);
    if (!a) return fail(a.error());
    return {};
  });
  v1::MsgCreateIntent m = createIntent();
  m.set_locked_fee("7");
  TxResult r = execByAgent(m, kT0 + 5);
  EXPECT_EQ(r.code, 1206u);
  EXPECT_THAT(r.log, HasSubstr("total limit exceeded: agent key limit exceeded"));
  EXPECT_EQ(allowance().total_used(), "0");
  EXPECT_TRUE(keysUnder(kIntentPrefix).empty());
}

// Calls the hooks directly, without a transaction. Unknown ids are answered in different ways: an
// intent gives found = false, a share gives an empty list without an error, and an upload session
// gives an error.
TEST_F(AgentSpendScenario, TheHooksAnswerFromTheStorageStore) {
  startChain();
  write([&](chain::Context& ctx) -> Result<void> {
    // The intent is written through the keeper and not by a message, so no fee or allowance is
    // involved.
    v1::Intent intent = paidIntent("intent_1", chain::accAddressToBech32(master_));
    intent.set_collection_id("col-1");
    return keeper_.SetIntent(ctx, intent);
  });
  auto view = host_.queryView();
  auto scope = hooks_.IntentScope(view.ctx, "intent_1");
  EXPECT_TRUE(scope.found);
  EXPECT_EQ(scope.owner, chain::accAddressToBech32(master_));
  EXPECT_EQ(scope.collectionId, "col-1");
  EXPECT_FALSE(hooks_.IntentScope(view.ctx, "intent_9").found);
  auto share = hooks_.ShareIntents(view.ctx, "share_1");
  EXPECT_TRUE(share.intentIds.empty());
  EXPECT_FALSE(share.error);
  auto session = hooks_.AuthorizeUploadSession(view.ctx, "session_1", "m", "a");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().text(), "upload session session_1 not found: intent not found");
}

}  // namespace
}  // namespace korvel::storage::testing
