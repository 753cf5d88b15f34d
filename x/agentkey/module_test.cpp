// The agent-key module in the chain test host: messages through the router, queries over the
// query path, genesis validation, import and export, and the limit migration.

#include "x/agentkey/module.h"

#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/address.h"
#include "chain/coins.h"
#include "cosmos/authz/v1beta1/tx.pb.h"
#include "crypto/eth_address.h"
#include "korvel/agentkey/v1/query.pb.h"
#include "korvel/agentkey/v1/tx.pb.h"
#include "testing/chain_host/chain_host.h"
#include "x/agentkey/keeper/allowances.h"
#include "x/agentkey/keeper/genesis.h"
#include "x/agentkey/keeper/msg_server_fixture.h"
#include "x/agentkey/types/authorization.h"
#include "x/agentkey/types/genesis.h"
#include "x/agentkey/types/public_keys.h"
#include "x/agentkey/types/spend_registry.h"

namespace korvel::agentkey::testing {
namespace {

using ::korvel::testing::Tx;
using ::korvel::testing::TxResult;
using ::testing::HasSubstr;

// Fixture that builds a keeper over the host's platform keepers and mounts the module only when
// start runs, so a test can set up the wiring first. Messages then go through deliver and reads
// through query.
class AgentKeyModuleTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so host_ exists before storeKey_ and keeper_ borrow
  // from it. Moving host_ below them would hand out references to an object that is not yet built.
  AgentKeyModuleTest()
      : storeKey_(host_.storeKey("agentkey")),
        keeper_(storeKey_,
                PlatformKeepers{.accounts = &host_.accounts(),
                                .bank = &host_.bank(),
                                .authz = &host_.authz(),
                                .feeGrant = &host_.feeGrant(),
                                .router = &host_.router(),
                                .evm = &host_.evm()},
                bech(0xa0), "akvl") {
    // The wiring is shared by the whole process, so a hook left by an earlier test is cleared
    // before this one begins.
    AgentKeyWiring::ResetProcess();
    host_.accounts().addModuleAccount("feepool");
    // Gives the authorization keeper the factory for this record type; the agent's grants are
    // stored as such records and need it to become objects with an Accept method.
    host_.authz().registerAuthorizationType(v1::KorvelSpendAuthorization::default_instance(),
                                            MakeKorvelSpendAuthorization);
  }
  // Clears the wiring again because a test may have stored a pointer to keeper_, which dies with
  // this fixture.
  ~AgentKeyModuleTest() override { AgentKeyWiring::ResetProcess(); }

  // Mounts a copy of keeper_, initialises the chain and funds the master. The genesis argument is
  // the module's own JSON, wrapped here under its module name; empty means none is passed. A
  // failed ASSERT leaves only this helper, and the calling test goes on.
  void start(const std::string& genesis = {}) {
    host_.addModule(std::make_shared<AppModule>(keeper_));
    auto r = host_.initChain(genesis.empty() ? "" : "{\"agentkey\":" + genesis + "}");
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(host_.fund(master_, chain::Coins::of("akvl", *math::Int::fromString(
                                                                 "1000000000000000000000"))));
  }
  // Runs one message in a block of its own, signed by master_ unless a signer is given. Every
  // block carries the time kT0, so successive deliveries share one day and daily usage adds up.
  template <class M>
  TxResult deliver(const M& msg, const Bytes& signer = {}) {
    auto block = host_.runBlock({Tx::of({signer.empty() ? master_ : signer}, msg)},
                                {.timeUnix = kT0});
    // A block that fails marks the test as failed and yields a default result, so the error is
    // never dereferenced as a block.
    EXPECT_TRUE(block) << block.error().text();
    return block ? block->txs.at(0) : TxResult{};
  }
  // Resp stands first because it cannot be deduced and callers must name it; Req follows from the
  // argument.
  template <class Resp, class Req>
  Result<Resp> query(const std::string& name, const Req& req) {
    return host_.query<Resp>("/korvel.agentkey.v1.Query/" + name, req);
  }

  ::korvel::testing::ChainHost host_;
  // A reference into host_, valid only as long as the host lives.
  const chain::StoreKey& storeKey_;
  Keeper keeper_;
  Bytes master_ = account(0x11);
};

// Follows one key from registration to the queries that show it, with a duplicate registration and
// two failing queries along the way.
TEST_F(AgentKeyModuleTest, RegistrationThroughTheRouterAndQueries) {
  start();
  v1::MsgRegisterAgentKey m;
  m.set_master(chain::accAddressToBech32(master_));
  m.set_public_key(agentPublicKey(1));
  m.add_permissions("write_data");
  m.set_total_limit("1000000000000000000");
  m.set_daily_limit("-1");
  TxResult r = deliver(m);
  ASSERT_TRUE(r.ok()) << r.log;
  // The message carries only the public key; the agent's address is derived from it, and later
  // queries use that address.
  const std::string agent = *AddressFromPublicKey(m.public_key());

  v1::QueryAgentKeyRequest q;
  q.set_address(agent);
  auto key = query<v1::QueryAgentKeyResponse>("AgentKey", q);
  ASSERT_TRUE(key) << key.error().text();
  EXPECT_EQ(key->key().ordinal(), 1u);
  EXPECT_EQ(key->key().status(), "active");
  auto view = host_.queryView();
  // The single permission write_data produces seven separate grants from the master to the agent.
  EXPECT_EQ(host_.authz().GetAuthorizations(view.ctx, *chain::accAddressFromBech32(agent), master_)
                ->size(),
            7u);

  // The same key spelled with an extra 0x prefix must still be found as a duplicate, so uniqueness
  // does not depend on the spelling.
  m.set_public_key("0x" + m.public_key());
  r = deliver(m);
  EXPECT_EQ(r.code, 1201u);
  EXPECT_EQ(r.codespace, "agentkey");
  EXPECT_THAT(r.log, HasSubstr("this agent key is already registered: invalid request"));

  v1::QueryAgentKeysRequest keys;
  auto none = query<v1::QueryAgentKeysResponse>("AgentKeys", keys);
  ASSERT_FALSE(none);
  EXPECT_THAT(none.error().text(), HasSubstr("master is required"));
  keys.set_master(chain::accAddressToBech32(master_));
  // Still one key: the refused duplicate left no second record.
  EXPECT_EQ(query<v1::QueryAgentKeysResponse>("AgentKeys", keys)->keys_size(), 1);

  v1::QueryAllowanceRequest unknown;
  unknown.set_agent_address(bech(0x77));
  auto missing = query<v1::QueryAllowanceResponse>("Allowance", unknown);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), HasSubstr(bech(0x77) + ": agent allowance not found"));

  v1::QueryTokenPoliciesRequest tp;
  tp.set_agent_address(agent);
  auto policies = query<v1::QueryTokenPoliciesResponse>("TokenPolicies", tp);
  ASSERT_TRUE(policies);
  // The registration set no token mode, and the query reports whitelist for such a key.
  EXPECT_EQ(policies->mode(), v1::TOKEN_MODE_WHITELIST);
}

// Covers the whole spending path: the agent signs a MsgExec, its grant asks the ledger, the ledger
// applies the token policy, and the transfer then calls the token contract.
TEST_F(AgentKeyModuleTest, AgentTransfersTokensUnderItsGrantWithinThePolicy) {
  // Without this hook Accept refuses each message with 1201. The ledger is the fixture's keeper
  // while the module holds a copy; both work on the same store key.
  AgentKeyWiring::Process().SetAllowanceLedger(&keeper_);
  start();
  const std::string master = chain::accAddressToBech32(master_);
  v1::MsgRegisterAgentKey reg;
  reg.set_master(master);
  reg.set_public_key(agentPublicKey(3));
  reg.add_permissions("transfer_funds");
  // Both allowance limits are unlimited, so a refusal below can only come from the token policy.
  reg.set_total_limit("-1");
  reg.set_daily_limit("-1");
  ASSERT_TRUE(deliver(reg).ok());
  const std::string agent = *AddressFromPublicKey(reg.public_key());
  const Bytes agentBytes = *chain::accAddressFromBech32(agent);

  const std::string token = "0x00000000000000000000000000000000000000aa";
  const EthAddress tokenAddress = *parseEthAddress(token);
  host_.evm().setCode(tokenAddress, asBytes("code"));
  host_.evm().script(tokenAddress, [](const chain::Context&, const chain::FakeEvm::Call&) {
    // A 32-byte word ending in 1 is the ABI encoding of true, which an ERC-20 transfer returns on
    // success.
    Bytes ok(32, 0);
    ok[31] = 1;
    return Result<chain::EvmCallResult>(chain::EvmCallResult{ok, 0});
  });
  v1::MsgSetTokenPolicy policy;
  policy.set_master(master);
  policy.set_agent_address(agent);
  policy.set_token(token);
  // With 100 per action and 150 per day, a transfer of 100 passes at exactly the first limit, 50
  // more brings the day to exactly 150, and a further 1 would make 151 and is refused. Both limits
  // are inclusive.
  policy.set_per_action_limit("100");
  policy.set_daily_limit("150");
  ASSERT_TRUE(deliver(policy).ok());

  auto execTransfer = [&](const char* amount) {
    v1::MsgTransferToken t;
    t.set_from(master);
    t.set_token(token);
    t.set_to("0x00000000000000000000000000000000000000bb");
    t.set_amount(amount);
    cosmos::authz::v1beta1::MsgExec exec;
    exec.set_grantee(agent);
    *exec.add_msgs() = chain::packAny(t);
    // The outer message is signed by the agent, although the inner transfer names the master as
    // sender; the grant bridges the two.
    return deliver(exec, agentBytes);
  };
  TxResult r = execTransfer("100");
  ASSERT_TRUE(r.ok()) << r.log;
  ASSERT_TRUE(execTransfer("50").ok());
  r = execTransfer("1");
  EXPECT_EQ(r.code, 1213u);
  EXPECT_THAT(r.log, HasSubstr("daily limit exceeded: agent key token limit exceeded"));
  // Two calls for three attempts: the refused transfer never reached the contract.
  ASSERT_EQ(host_.evm().calls().size(), 2u);
  // The call data is a 4-byte selector and two 32-byte arguments, recipient and amount: 4 + 64 =
  // 68.
  EXPECT_EQ(host_.evm().calls()[0].data.size(), 68u);
}

// A valid genesis with one active key and neither allowance nor token policy. The address is
// derived from the public key because validation compares the two.
v1::GenesisState genesisWithOneKey() {
  v1::GenesisState g = DefaultGenesis();
  v1::AgentKey* k = g.add_keys();
  k->set_public_key(agentPublicKey(2));
  k->set_address(*AddressFromPublicKey(k->public_key()));
  k->set_master(bech(0x11));
  k->set_status("active");
  k->set_ordinal(1);
  return g;
}

// A key imported without an allowance must not end up able to spend: it receives one with both
// limits at zero, which means nothing may be spent, whereas -1 means unlimited.
TEST_F(AgentKeyModuleTest, GenesisKeyWithoutAllowanceIsFrozenAndExported) {
  v1::GenesisState g = genesisWithOneKey();
  // With the authority left empty, import falls back to the address given to the keeper's
  // constructor, bech(0xa0), as the Params query below shows.
  g.mutable_params()->clear_authority();
  start(*host_.codec().toJson(g));
  v1::QueryAllowanceRequest q;
  q.set_agent_address(g.keys(0).address());
  auto a = query<v1::QueryAllowanceResponse>("Allowance", q);
  ASSERT_TRUE(a) << a.error().text();
  EXPECT_EQ(a->allowance().total_limit(), "0");
  EXPECT_EQ(a->allowance().daily_limit(), "0");
  EXPECT_EQ(a->allowance().status(), "active");

  auto params = query<v1::QueryParamsResponse>("Params", v1::QueryParamsRequest{});
  ASSERT_TRUE(params);
  EXPECT_EQ(params->params().authority(), bech(0xa0));

  auto view = host_.queryView();
  v1::GenesisState exported = ExportGenesis(keeper_, view.ctx);
  // The imported genesis held no allowance, so the exported one proves that the zero row was
  // written to the store and not just made up for the query.
  ASSERT_EQ(exported.allowances_size(), 1);
  EXPECT_EQ(exported.keys_size(), 1);
}

// Each case edits a fresh copy of the valid genesis and names a part of the expected error, so one
// case's edit cannot affect the next.
TEST_F(AgentKeyModuleTest, GenesisValidation) {
  struct Case {
    std::string name;
    std::function<void(v1::GenesisState&)> edit;
    std::string error;  // empty: valid
  };
  const std::vector<Case> cases = {
      {"valid", [](auto&) {}, ""},
      {"upper-case address",
       [](auto& g) {
         // The first seven characters keep their case and the rest are raised; the result no
         // longer matches the address derived from the key.
         std::string a = g.keys(0).address();
         for (size_t i = 7; i < a.size(); ++i) a[i] = static_cast<char>(std::toupper(a[i]));
         g.mutable_keys(0)->set_address(a);
       },
       "address does not derive from public key (want "},
      {"unlimited allowance",
       [](auto& g) {
         // Only the total limit is set; the unset daily limit and usage fields are accepted as
         // well.
         auto* a = g.add_allowances();
         a->set_agent_address(g.keys(0).address());
         a->set_total_limit("-1");
       },
       ""},
      {"limit -2",
       [](auto& g) {
         // The first value below -1, so it marks the lower bound for limits.
         auto* a = g.add_allowances();
         a->set_agent_address(g.keys(0).address());
         a->set_total_limit("-2");
       },
       "limits must be -1 (unlimited) or above, usage must not be negative"},
      {"negative usage",
       [](auto& g) {
         auto* a = g.add_allowances();
         a->set_agent_address(g.keys(0).address());
         a->set_daily_used("-1");
       },
       "usage must not be negative"},
      {"tokens differing in case",
       [](auto& g) {
         // Two policies of one key whose token addresses differ only in letter case pass
         // validation.
         for (const char* t : {"0x00000000000000000000000000000000000000aa",
                               "0x00000000000000000000000000000000000000AA"}) {
           auto* p = g.add_token_policies();
           p->set_agent_address(g.keys(0).address());
           p->set_token(t);
         }
       },
       ""},
      {"policy of unknown key",
       [](auto& g) {
         auto* p = g.add_token_policies();
         p->set_agent_address(bech(0x55));
         p->set_token("0x00000000000000000000000000000000000000aa");
       },
       "key not present in genesis"},
      {"token mode", [](auto& g) { g.mutable_keys(0)->set_token_mode(static_cast<v1::TokenMode>(3)); },
       "agent key 0: unknown token mode 3"},
      {"non-canonical master", [](auto& g) {
         // Bech32 allows a string wholly in upper case, but a master has to be in the canonical
         // lower-case form.
         std::string upper = bech(0x11);
         for (char& c : upper) c = static_cast<char>(std::toupper(c));
         g.mutable_keys(0)->set_master(upper);
       },
       "is not canonical bech32"},
  };
  for (const Case& c : cases) {
    v1::GenesisState g = genesisWithOneKey();
    c.edit(g);
    auto r = Validate(g);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      // ASSERT ends the whole test here, since reading the error of a valid result would make no
      // sense; the cases after it do not run.
      ASSERT_FALSE(r) << c.name;
      EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.name;
    }
  }
}

// Two rows go through the migration: one with a zero total that must become -1, and one without
// zeros that must stay as it is.
TEST_F(AgentKeyModuleTest, MigrationMovesZeroLimitsToUnlimited) {
  start();
  ASSERT_TRUE(host_.write([&](chain::Context& ctx) -> Result<void> {
    struct Row {
      uint8_t fill;
      const char* total;
      const char* daily;
    };
    for (Row row : {Row{0x21, "0", "5"}, Row{0x22, "3", "4"}}) {
      v1::Allowance a;
      a.set_agent_address(bech(row.fill));
      a.set_total_limit(row.total);
      a.set_daily_limit(row.daily);
      if (auto r = SetAllowance(keeper_, ctx, a); !r) return r;
    }
    auto count = MigrateUnlimitedLimits(keeper_, ctx);
    // EXPECT is used inside this lambda because ASSERT returns void, which does not fit a function
    // returning Result.
    EXPECT_FALSE(count.error);
    EXPECT_EQ(count.written, 1u);
    auto moved = GetAllowance(keeper_, ctx, bech(0x21));
    EXPECT_EQ(moved->total_limit(), "-1");
    EXPECT_EQ(moved->daily_limit(), "5");
    EXPECT_EQ(GetAllowance(keeper_, ctx, bech(0x22))->total_limit(), "3");
    // A second run writes nothing, since the first left no zero limit behind; repeating the
    // migration is harmless for these rows.
    EXPECT_EQ(MigrateUnlimitedLimits(keeper_, ctx).written, 0u);
    return {};
  }));
}

}  // namespace
}  // namespace korvel::agentkey::testing
