// Upload sessions through the chain test host: opening and closing by message, the expiry
// sweep in the end-block, a close that fails part-way and is retried, and the slash-policy
// migration as the end-block's first step.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "chain/address.h"
#include "chain/codec.h"
#include "cosmos/feegrant/v1beta1/feegrant.pb.h"
#include "korvel/storage/v1/query.pb.h"
#include "korvel/storage/v1/tx.pb.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/sessions/fake_agent_keys.h"
#include "x/storage/keeper/sessions/session_create.h"
#include "x/storage/keeper/sessions/upload_session_store.h"
#include "x/storage/module_fixture.h"
#include "x/storage/types/economy_records.h"
#include "x/storage/types/params.h"

namespace korvel::storage::testing {
namespace session_scenario_test {

using ::korvel::testing::Tx;
using ::korvel::testing::TxResult;
using ::testing::ElementsAre;
using ::testing::Pair;

// SetUp commits its block at this time, 100 seconds past genesis, and the tests measure their
// expiries and later blocks from it.
constexpr int64_t kT0 = kGenesisTime + 100;

std::vector<std::pair<std::string, std::string>> attrsOf(const chain::Event& e) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : e.attributes) out.emplace_back(a.key, a.value);
  return out;
}

std::vector<chain::Event> eventsOfType(const std::vector<chain::Event>& all, std::string_view t) {
  std::vector<chain::Event> out;
  for (const auto& e : all) {
    if (e.type == t) out.push_back(e);
  }
  return out;
}

// Constructed before the host fixture, which wires it into the keeper.
struct AgentKeysHolder {
  FakeAgentKeys agentKeys_;
};

// The key holder is a base and not a member because bases are built in the order they are listed
// and members only after them. As a member, agentKeys_ would not exist yet while the
// StorageHostTest constructor runs with a hook that refers to it.
class SessionScenario : private AgentKeysHolder, public StorageHostTest<ModuleServices> {
 protected:
  SessionScenario()
      : StorageHostTest([this](Keeper& k, ::korvel::testing::ChainHost& host) {
          k.SetFeeGrantKeeper(host.feeGrant());
          k.SetAgentKeyLookup(agentKeys_);
        }) {}

  // start() comes first, since the funding and the block act on a running chain. The 1,000,000
  // given here is the starting figure behind the absolute balance checks, such as 1,000,000 - 1250
  // after the first session.
  void SetUp() override {
    start();
    ASSERT_TRUE(host_.fund(user_, coins(1'000'000)));
    auto b = block(kT0);
    ASSERT_TRUE(b) << b.error().text();
  }

  chain::Coins coins(int64_t n) { return chain::Coins::of(std::string(kDenom), n); }
  math::Int balance(BytesView who) {
    auto view = host_.queryView();
    return host_.bank().GetBalance(view.ctx, who, kDenom).amount;
  }

  // The entry is keyed by the agent's bech32 text, the form in which messages carry the agent. It
  // lives only in this fixture's fake, so a second chain does not see it unless it is wired there
  // too.
  void registerAgent(const Bytes& agent, const Bytes& master) {
    agentkey::v1::AgentKey key;
    key.set_master(chain::accAddressToBech32(master));
    key.set_status("active");
    agentKeys_.keys[chain::accAddressToBech32(agent)] = key;
  }

  // The defaults describe a session with a fee budget of 1000, no gas budget and no agent. The
  // user is always user_, which is also the only signer deliver() sets.
  v1::MsgCreateUploadSession createMsg(int64_t expires, std::string fee = "1000",
                                       std::string gas = "0", std::string agent = "") {
    v1::MsgCreateUploadSession m;
    m.set_user(chain::accAddressToBech32(user_));
    m.set_agent(std::move(agent));
    m.set_fee_budget(std::move(fee));
    m.set_gas_budget(std::move(gas));
    m.set_expires_unix(expires);
    m.set_planned_intents(1);
    return m;
  }

  // Runs one block holding one transaction with this single message. The message is cloned through
  // New() and CopyFrom because the transaction keeps shared ownership while the caller passes only
  // a reference. A refused message does not fail the block: it comes back in the result's code and
  // log. If the block itself fails, the expectation is recorded and an empty result is returned,
  // so callers still check ok() or the code.
  TxResult deliver(const google::protobuf::Message& msg, int64_t timeUnix) {
    Tx tx;
    tx.signers = {user_};
    std::shared_ptr<google::protobuf::Message> copy(msg.New());
    copy->CopyFrom(msg);
    tx.msgs.push_back(copy);
    auto b = block(timeUnix, {tx});
    EXPECT_TRUE(b) << b.error().text();
    lastEnd_ = b ? b->endEvents : std::vector<chain::Event>{};
    return b ? b->txs.at(0) : TxResult{};
  }

  // Reads the session through the query route and not from the store, so the checks cover what a
  // client would get. A failed query records a failure and yields an empty record, whose status
  // then matches neither "active" nor "closed".
  v1::UploadSession session(const std::string& id) {
    v1::QueryUploadSessionRequest req;
    req.set_session_id(id);
    auto r = host_.query<v1::QueryUploadSessionResponse>("/korvel.storage.v1.Query/UploadSession",
                                                         req);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->session() : v1::UploadSession{};
  }

  // A record written straight into the store, as genesis import could leave it.
  void putRaw(const v1::UploadSession& s) {
    write([&](chain::Context& ctx) { return SetUploadSession(keeper_, ctx, s); });
  }

  Bytes user_ = account(0x11);
  Bytes agent_ = account(0x22);
  std::vector<chain::Event> lastEnd_;
};

// Follows the money of a sponsored session: 1250 leaves the user, of which 1000 goes to the module
// account as the fee budget and 250 to the session's own gas account. The agent can spend that gas
// only through a fee allowance, which is checked last.
TEST_F(SessionScenario, FirstSessionWithSponsoredAgent) {
  registerAgent(agent_, user_);
  const int64_t expires = kT0 + 3600;
  TxResult r = deliver(createMsg(expires, "1000", "250", chain::accAddressToBech32(agent_)), kT0);
  ASSERT_TRUE(r.ok()) << r.log;
  auto resp = r.response<v1::MsgCreateUploadSessionResponse>(0);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->session_id(), "session_1");
  EXPECT_EQ(resp->status(), "active");
  // The counter is kept as eight big-endian bytes, so one created session reads as fifteen zero
  // digits and a 1.
  EXPECT_EQ(hexEncode(*stored(Bytes{kSessionCounterKey})), "0000000000000001");

  // Written out as a literal instead of being taken from the response, so a change in how the gas
  // account is derived fails here.
  const std::string gasAccount = "korvel1t2eq8kj24g8xcn57mcrpe2eur542fst6v8ptsd";
  auto created = eventsOfType(r.events, "korvel.storage.upload_session_created");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_THAT(attrsOf(created[0]),
              ElementsAre(Pair("session_id", "session_1"),
                          Pair("user", chain::accAddressToBech32(user_)),
                          Pair("agent", chain::accAddressToBech32(agent_)),
                          Pair("gas_account", gasAccount), Pair("fee_budget", "1000"),
                          Pair("gas_budget", "250")));
  const Bytes gasBytes = *chain::accAddressFromBech32(gasAccount);
  EXPECT_EQ(balance(gasBytes), math::Int(250));
  EXPECT_EQ(balance(chain::moduleAddress("storage")), math::Int(1000));
  EXPECT_EQ(balance(user_), math::Int(1'000'000 - 1250));

  auto view = host_.queryView();
  auto allowance = host_.feeGrant().GetAllowance(view.ctx, gasBytes, agent_);
  ASSERT_TRUE(allowance) << allowance.error().text();
  // The pointer form of the cast gives null for another kind of allowance, which the next
  // assertion reports before any field is read.
  const auto* basic =
      dynamic_cast<const cosmos::feegrant::v1beta1::BasicAllowance*>(allowance->get());
  ASSERT_NE(basic, nullptr);
  ASSERT_EQ(basic->spend_limit_size(), 1);
  EXPECT_EQ(basic->spend_limit(0).amount(), "250");
  EXPECT_EQ(basic->spend_limit(0).denom(), kDenom);
  // The allowance outlives the session by 86400 seconds, one day.
  EXPECT_EQ(basic->expiration().seconds(), expires + 86400);

  v1::UploadSession s = session("session_1");
  EXPECT_EQ(s.gas_account(), gasAccount);
  // The locked total covers both budgets, 1000 + 250, though they sit in two different accounts.
  EXPECT_EQ(s.total_locked(), "1250");
  EXPECT_EQ(s.fee_snapshot().permanent_reserve_bps(), 2000u);
}

// The agent's right to spend must travel in the exported genesis. The restarted chain imports the
// state, the agent pays 100 of the 250, and 150 must be left on the allowance.
TEST_F(SessionScenario, ASponsoredSessionsGasAccountStillPaysItsAgentAfterARestart) {
  registerAgent(agent_, user_);
  TxResult r = deliver(createMsg(kT0 + 3600, "1000", "250", chain::accAddressToBech32(agent_)), kT0);
  ASSERT_TRUE(r.ok()) << r.log;
  const Bytes gas = *chain::accAddressFromBech32(session("session_1").gas_account());
  auto exported = host_.exportGenesis();
  ASSERT_TRUE(exported) << exported.error().text();

  // Only the fee grant keeper is wired here, with no agent key lookup, so the payment below rests
  // on the imported grant and balance alone.
  StorageChain<ModuleServices> restarted(
      [](Keeper& k, ::korvel::testing::ChainHost& host) { k.SetFeeGrantKeeper(host.feeGrant()); });
  auto started = restarted.host.initChain(*exported);
  ASSERT_TRUE(started) << started.error().text();
  auto paid = restarted.host.write([&](chain::Context& ctx) {
    return restarted.host.feeGrant().UseGrantedFees(ctx, gas, agent_, coins(100));
  });
  ASSERT_TRUE(paid) << paid.error().text();
  auto view = restarted.host.queryView();
  auto left = restarted.host.feeGrant().GetAllowance(view.ctx, gas, agent_);
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_EQ(dynamic_cast<const cosmos::feegrant::v1beta1::BasicAllowance&>(**left)
                .spend_limit(0)
                .amount(),
            "150");
}

// The expiry must lie after the block time and at most 30 days ahead, that is 30 * 86400 =
// 2,592,000 seconds. The cases sit on both edges: 0 is refused, 2,592,000 passes and one second
// more is refused.
TEST_F(SessionScenario, ExpiryWindowAndSecondClose) {
  struct Case {
    int64_t offset;
    std::string log;  // empty: accepted
  } cases[] = {
      {0, "session expiry is not in the future: invalid request"},
      {2'592'000, ""},
      {2'592'001, "session expiry is more than 30 days away: invalid request"},
  };
  int64_t t = kT0;
  for (const auto& c : cases) {
    // Each case gets its own block one second later, and the expiry is counted from that same t,
    // so the offset is exactly the distance the handler sees.
    ++t;
    TxResult r = deliver(createMsg(t + c.offset), t);
    if (c.log.empty()) {
      EXPECT_TRUE(r.ok()) << r.log;
    } else {
      EXPECT_EQ(r.code, 1101u) << c.offset;
      EXPECT_EQ(r.codespace, "storage");
      EXPECT_EQ(r.log, c.log);
    }
  }
  v1::MsgCloseUploadSession close;
  close.set_user(chain::accAddressToBech32(user_));
  // The one accepted case is session_1 although a refused create came before it: a failed
  // transaction leaves the counter as it was.
  close.set_session_id("session_1");
  TxResult first = deliver(close, ++t);
  ASSERT_TRUE(first.ok()) << first.log;
  EXPECT_EQ(first.response<v1::MsgCloseUploadSessionResponse>(0)->refunded_fee(), "1000");
  // Nothing was spent from the session, so closing it brings the user back to the full starting
  // amount.
  EXPECT_EQ(balance(user_), math::Int(1'000'000));
  TxResult second = deliver(close, ++t);
  EXPECT_EQ(second.code, 1103u);
  EXPECT_EQ(second.log,
            "upload session is already closed: intent is not in a valid state for this operation");
}

// Opens 65 sessions of 10 each that expire together, one more than a single end-block closes. The
// surplus session must wait in the expiry index and be closed by the next block without a message.
TEST_F(SessionScenario, SweepClosesAtMost64PerBlock) {
  const int64_t expires = kT0 + 10;
  // Calls the create function directly inside one write, which spares 65 transactions. An error
  // from any of them is returned and ends the loop.
  write([&](chain::Context& ctx) -> Result<void> {
    for (int i = 0; i < 65; ++i) {
      auto s = CreateUploadSession(keeper_, ctx, chain::accAddressToBech32(user_), "",
                                   Amount(10), Amount(0), expires, 1);
      if (!s) return fail(s.error());
    }
    return {};
  });
  // The block time equals the expiry here, so a session is due at that second and not only after
  // it.
  auto b1 = block(expires);
  ASSERT_TRUE(b1) << b1.error().text();
  EXPECT_EQ(eventsOfType(b1->endEvents, "korvel.storage.upload_session_closed").size(), 64u);
  // Closing a session also removes its key from the expiry index, so 65 - 64 = 1 key is left.
  EXPECT_EQ(keysUnder(kSessionExpiryPrefix).size(), 1u);
  // Equal times order by id bytes, so session_9 comes last of the 65.
  EXPECT_EQ(session("session_9").status(), "active");
  auto b2 = block(expires + 1);
  ASSERT_TRUE(b2) << b2.error().text();
  auto closed = eventsOfType(b2->endEvents, "korvel.storage.upload_session_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].attributes.at(0).value, "session_9");
  EXPECT_TRUE(keysUnder(kSessionExpiryPrefix).empty());
  // All 65 * 10 = 650 have come back, across both blocks.
  EXPECT_EQ(balance(user_), math::Int(1'000'000));
}

// A legacy-gas session whose gas refund fails after its fee refund: each retry must start
// from nothing paid.
TEST_F(SessionScenario, FailedCloseIsRetriedWithoutPayingTwice) {
  const int64_t expires = kT0 + 10;
  v1::UploadSession s;
  s.set_session_id("session_7");
  s.set_user(chain::accAddressToBech32(user_));
  s.set_agent(chain::accAddressToBech32(agent_));
  s.set_status("active");
  // The total is the remaining fee of 400 plus the gas budget of 300. No gas account is set, so
  // both refunds must come out of the module account.
  s.set_total_locked("700");
  s.set_fee_remaining("400");
  s.set_gas_budget("300");
  s.set_expires_unix(expires);
  s.set_created_at_unix(kT0);
  s.set_planned_intents(1);
  // No expiry entry is added by hand: storing the record through SetUploadSession is enough for
  // the sweep to find it.
  putRaw(s);
  const Bytes storage = chain::moduleAddress("storage");
  ASSERT_TRUE(host_.fund(storage, coins(400)));  // the fee, not the gas
  // The module account itself is the granter here, whereas a sponsored session grants from its own
  // gas account.
  write([&](chain::Context& ctx) -> Result<void> {
    cosmos::feegrant::v1beta1::BasicAllowance allowance;
    auto* limit = allowance.add_spend_limit();
    limit->set_denom(std::string(kDenom));
    limit->set_amount("300");
    return host_.feeGrant().GrantAllowance(ctx, storage, agent_, allowance);
  });
  const math::Int before = balance(user_);

  // Each block tries the close again and must report exactly one failure, which shows that a
  // failed close keeps its place in the sweep.
  for (int i = 0; i < 3; ++i) {
    auto b = block(expires + i);
    ASSERT_TRUE(b) << b.error().text();
    auto failed = eventsOfType(b->endEvents, "korvel.storage.upload_session_close_failed");
    ASSERT_EQ(failed.size(), 1u) << i;
    // Only the step's prefix is pinned, since the rest of the text comes from the failing
    // transfer.
    EXPECT_THAT(attrsOf(failed[0]),
                ElementsAre(Pair("session_id", "session_7"),
                            Pair("error", ::testing::HasSubstr("refund upload session gas: "))));
    // If the fee refund outlived the failed gas refund, the user would be 400 up after the first
    // pass and the module account empty. Unchanged balances show that the whole close is undone.
    EXPECT_EQ(balance(user_), before) << i;
    EXPECT_EQ(balance(storage), math::Int(400)) << i;
    EXPECT_EQ(session("session_7").status(), "active");
  }
  // The account now holds 400 + 300 = 700, exactly enough for both refunds, so the next sweep goes
  // through and leaves it at zero.
  ASSERT_TRUE(host_.fund(storage, coins(300)));
  auto b = block(expires + 3);
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_TRUE(eventsOfType(b->endEvents, "korvel.storage.upload_session_close_failed").empty());
  auto closed = eventsOfType(b->endEvents, "korvel.storage.upload_session_closed");
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_THAT(attrsOf(closed[0]),
              ElementsAre(Pair("session_id", "session_7"), Pair("user", s.user()),
                          Pair("refunded_fee", "400"), Pair("refunded_gas", "300")));
  EXPECT_EQ(balance(user_), before + math::Int(700));
  EXPECT_EQ(balance(storage), math::Int(0));
  v1::UploadSession done = session("session_7");
  EXPECT_EQ(done.status(), "closed");
  EXPECT_EQ(done.refunded_fee(), "400");
  EXPECT_EQ(done.refunded_gas(), "300");
  // One more block past the close shows that the session has left the sweep: no second event and
  // no second payment.
  auto next = block(expires + 4);
  ASSERT_TRUE(next);
  EXPECT_TRUE(eventsOfType(next->endEvents, "korvel.storage.upload_session_closed").empty());
  EXPECT_EQ(balance(user_), before + math::Int(700));
}

// The migration must rewrite two fields of the stored parameters, 3 to 720 and 1000 to 10000 basis
// points (100%), and leave the rest of the record as it was, fields unknown to this schema
// included.
TEST_F(SessionScenario, SlashPolicyMigratesRawParamsOnce) {
  v1::Params raw;
  raw.set_degrade_after_failed_epochs(3);
  raw.set_proof_failure_slash_cap_bps(1000);
  raw.set_fixed_fee_per_intent("77");
  // Field 9999 is set as an unknown field, so it is lost if the migration rebuilds the record from
  // known fields only.
  raw.GetReflection()->MutableUnknownFields(&raw)->AddVarint(9999, 5);
  // The bytes are set directly in the store instead of through the keeper's parameter setter.
  // Removing the marker key is what makes the next end-block migrate.
  write([&](chain::Context& ctx) -> Result<void> {
    keeper_.store(ctx).set(Bytes{kParamsKey}, chain::marshal(raw));
    keeper_.store(ctx).remove(Bytes{kSlashPolicyMigrationKey});
    return {};
  });
  auto b1 = block(kT0 + 1);
  ASSERT_TRUE(b1) << b1.error().text();
  auto migrated = eventsOfType(b1->endEvents, "korvel.storage.slash_policy_v1");
  ASSERT_EQ(migrated.size(), 1u);
  EXPECT_THAT(attrsOf(migrated[0]), ElementsAre(Pair("degrade_after_failed_epochs", "720"),
                                                Pair("proof_failure_slash_cap_bps", "10000")));
  v1::Params after;
  ASSERT_TRUE(chain::unmarshal(*stored(Bytes{kParamsKey}), after));
  // Starts from the raw record and changes just the two migrated fields, so the byte comparison
  // also covers the fixed fee of "77" and the unknown field.
  v1::Params expected = raw;
  expected.set_degrade_after_failed_epochs(720);
  expected.set_proof_failure_slash_cap_bps(10000);
  EXPECT_EQ(hexEncode(chain::marshal(after)), hexEncode(chain::marshal(expected)));
  EXPECT_TRUE(after.base_fee_per_byte_per_day().empty());  // absent stays absent
  EXPECT_EQ(hexEncode(*stored(Bytes{kSlashPolicyMigrationKey})), "01");
  // With the marker back at 01 the next end-block must leave the parameters alone and emit
  // nothing.
  auto b2 = block(kT0 + 2);
  ASSERT_TRUE(b2);
  EXPECT_TRUE(eventsOfType(b2->endEvents, "korvel.storage.slash_policy_v1").empty());
}

}  // namespace
}  // namespace korvel::storage::testing
