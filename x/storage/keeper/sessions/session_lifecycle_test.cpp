// Opening, closing and the intent hooks of upload sessions, on the keeper directly.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "chain/address.h"
#include "cosmos/feegrant/v1beta1/feegrant.pb.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/sessions/fake_agent_keys.h"
#include "x/storage/keeper/sessions/session_close.h"
#include "x/storage/keeper/sessions/session_create.h"
#include "x/storage/keeper/sessions/session_gas.h"
#include "x/storage/keeper/sessions/session_intent_fees.h"
#include "x/storage/keeper/sessions/upload_session_store.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace {

using testing::account;
using testing::bech;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::KeeperTest;

using testing::FakeAgentKeys;

// Bech32 text may be written wholly in upper case, so this gives a second spelling of the same
// address, which shows where text is compared exactly and where in canonical form.
std::string upperCase(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// User 1 starts with 100000 coins, and now_ keeps the time of the start while the block clock
// moves on. The agent key lookup and the fee-grant keeper are left out until a test installs them,
// so their absence can be tested too.
class SessionLifecycleTest : public KeeperTest {
 protected:
  SessionLifecycleTest() {
    EXPECT_TRUE(host_.fund(account(1), chain::Coins::of(std::string(testing::kDenom), 100'000)));
    now_ = ctx().blockTimeUnix();
  }
  void withAgentKeys() {
    keeper_.SetAgentKeyLookup(agents_);
    keeper_.SetFeeGrantKeeper(host_.feeGrant());
  }
  // Registers an active key for the address made from fill and returns it for further changes.
  // Keys added after withAgentKeys are found as well.
  agentkey::v1::AgentKey& key(uint8_t fill, const std::string& master = bech(1)) {
    auto& k = agents_.keys[bech(fill)];
    k.set_master(master);
    k.set_status("active");
    return k;
  }
  // The defaults form a request that is accepted as it stands: fee 100, no gas, no agent, one
  // hour, one planned intent. A test changes just the field it is about.
  struct Req {
    std::string user_ = bech(1);
    std::string agent_;
    Amount fee_ = Amount(100);
    Amount gas_ = Amount(0);
    int64_t expiresIn_ = 3600;
    uint32_t planned_ = 1;
    std::string ref_;
    // clang-format off
    Req& user(std::string v) { user_ = std::move(v); return *this; }
    Req& agent(std::string v) { agent_ = std::move(v); return *this; }
    Req& fee(Amount v) { fee_ = std::move(v); return *this; }
    Req& gas(Amount v) { gas_ = std::move(v); return *this; }
    Req& expiresIn(int64_t v) { expiresIn_ = v; return *this; }
    Req& planned(uint32_t v) { planned_ = v; return *this; }
    Req& ref(std::string v) { ref_ = std::move(v); return *this; }
    // clang-format on
  };
  // The expiry counts from now_, not from the current block time, so the same Req sent after
  // advanceTo is still the same request.
  Result<v1::UploadSession> create(const Req& r) {
    return CreateUploadSessionWithRef(keeper_, ctx(), r.user_, r.agent_, r.fee_, r.gas_,
                                      now_ + r.expiresIn_, r.planned_, r.ref_);
  }
  math::Int balance(uint8_t fill) { return balanceOf(account(fill)); }
  math::Int balanceOf(BytesView who) {
    return host_.bank().GetBalance(ctx(), who, testing::kDenom).amount;
  }
  static chain::Coins coins(int64_t n) { return chain::Coins::of(std::string(testing::kDenom), n); }

  FakeAgentKeys agents_;
  int64_t now_ = 0;
};

TEST_F(SessionLifecycleTest, CreateChecksInOrder) {
  withAgentKeys();
  // One key for each way the agent check can end: 2 is good, 3 has another master, 4 is revoked, 5
  // expired a second ago, 6 expires now, and 7 has a master that does not parse.
  key(2);
  key(3, bech(9));
  key(4).set_status("revoked");
  key(5).set_expires_at_unix(now_ - 1);
  key(6).set_expires_at_unix(now_);  // expiring this second still passes
  key(7).set_master("nonsense");
  // One character over the limit of 64; the accepted case below uses exactly 64.
  const std::string ref65(65, 'a');
  // The text is the expected start of the error. The accepted cases really open sessions on the
  // shared keeper and lock 100 each, which the starting balance covers easily.
  struct Case {
    const char* name;
    Req req;
    std::string text;  // empty: accepted
  } cases[] = {
      {"user", Req().user("nonsense"), "invalid user: "},
      {"ref too long", Req().ref(ref65), "client_ref must be 1..64 chars from [A-Za-z0-9._:-]"},
      {"ref slash", Req().ref("a/b"), "client_ref must be 1..64"},
      {"ref blank", Req().ref("a b"), "client_ref must be 1..64"},
      {"agent text", Req().agent("nonsense"), "invalid agent: nonsense"},
      {"fee absent", Req().fee(Amount::absent()), "fee budget must be positive"},
      {"fee zero", Req().fee(Amount(0)), "fee budget must be positive"},
      {"planned 0", Req().planned(0), "planned intents 0 out of range [1, 10000]"},
      {"planned 10001", Req().planned(10001), "planned intents 10001 out of range [1, 10000]"},
      {"gas absent", Req().gas(Amount::absent()), "gas budget must be zero or positive"},
      {"gas negative", Req().gas(Amount(-1)), "gas budget must be zero or positive"},
      // The expiry is reported before the gas needing an agent.
      {"expiry first", Req().gas(Amount(5)).expiresIn(0), "session expiry is not in the future"},
      {"gas without agent", Req().gas(Amount(5)), "a gas budget needs an agent to sponsor"},
      {"unregistered", Req().agent(bech(8)), "agent key " + bech(8) + " is not registered"},
      {"bad master", Req().agent(bech(7)), "agent key " + bech(7) + " has an invalid master: "},
      {"other master", Req().agent(bech(3)), "agent key " + bech(3) + " belongs to another master"},
      {"status", Req().agent(bech(4)), "agent key " + bech(4) + " is revoked"},
      {"expired key", Req().agent(bech(5)),
       "agent key " + bech(5) + " expired at " + std::to_string(now_ - 1)},
      {"key expiring now", Req().agent(bech(6)), ""},
      {"ref of 64", Req().ref(std::string(64, 'Z')), ""},
      {"planned bounds", Req().planned(10000), ""},
  };
  for (const auto& c : cases) {
    auto r = create(c.req);
    if (c.text.empty()) {
      // GoogleTest evaluates the streamed message only on failure, so error() is not called on a
      // successful result.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(ErrInvalidRequest)) << c.name;
    // Only the start is compared, because a wrapped error carries the text of its base error at
    // the end.
    EXPECT_THAT(r.error().text(), ::testing::StartsWith(c.text)) << c.name;
  }
}

TEST_F(SessionLifecycleTest, CollaboratorsMissingAreReportedWhenNeeded) {
  // The key is registered with the fake, but the keeper has no lookup yet, so the failure can only
  // come from the missing collaborator.
  key(2);
  auto noLookup = create(Req().agent(bech(2)));
  ASSERT_FALSE(noLookup);
  EXPECT_THAT(noLookup.error().text(),
              HasSubstr("agent key lookup is not configured: cannot verify the session agent"));
  keeper_.SetAgentKeyLookup(agents_);
  EXPECT_TRUE(create(Req().agent(bech(2))));  // no gas: no fee-grant keeper needed
  // The agent now passes, and the positive gas budget is what brings the fee-grant keeper into
  // play.
  auto noFeeGrant = create(Req().agent(bech(2)).gas(Amount(5)));
  ASSERT_FALSE(noFeeGrant);
  EXPECT_THAT(noFeeGrant.error().text(), HasSubstr("fee grant keeper is not configured"));
}

TEST_F(SessionLifecycleTest, RepeatedRequestAnswersTheStoredSession) {
  withAgentKeys();
  key(2);
  key(3);
  // The client_ref makes this request repeatable; the parts below send it again unchanged,
  // changed, and after the close.
  const Req same = Req().agent(bech(2)).gas(Amount(40)).ref("job-1");
  auto first = create(same);
  ASSERT_TRUE(first) << first.error().text();
  // Balance and event count are noted after the first opening, so a repeat that locked coins or
  // emitted an event again would show.
  const math::Int after = balance(1);
  const size_t eventsAfter = ctx().events().events().size();
  // The agent is compared in its canonical form.
  for (const Req& repeat : {same, Req(same).agent(upperCase(bech(2)))}) {
    auto again = create(repeat);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->session_id(), first->session_id());
  }
  EXPECT_EQ(balance(1), after);
  EXPECT_EQ(ctx().events().events().size(), eventsAfter);
  EXPECT_EQ(NextUploadSessionID(keeper_, ctx()), "session_2");  // no id was taken

  // Dropping the agent but not the gas would fail a later check; the reference comes first.
  for (const Req& changed : {Req(same).fee(Amount(101)), Req(same).expiresIn(3601),
                             Req(same).planned(2), Req(same).agent(bech(3)), Req(same).agent(""),
                             Req(same).gas(Amount(41)), Req(same).gas(Amount(0))}) {
    // Each variant differs from the stored request in one field, some by the smallest step: fee
    // 101 for 100, or one second more of expiry. Without the reference check several of them would
    // open a second session.
    auto r = create(changed);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr("client_ref already used with different parameters"));
  }
  ASSERT_TRUE(CloseUploadSession(keeper_, ctx(), first->session_id(), bech(1)));
  // The request's own expiry, now_ + 3600, is now in the past. It still gets the closed session
  // back, so the reference is looked up before the expiry is checked.
  advanceTo(now_ + 7200);  // past the first session's expiry
  const math::Int afterClose = balance(1);
  auto closed = create(same);
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_EQ(closed->session_id(), first->session_id());
  EXPECT_EQ(closed->status(), "closed");
  EXPECT_EQ(balance(1), afterClose);
  // The context after advanceTo starts with no events, so an empty list means the repeat emitted
  // none.
  EXPECT_TRUE(ctx().events().events().empty());
  // Another user has its own references.
  ASSERT_TRUE(host_.fund(account(4), chain::Coins::of(std::string(testing::kDenom), 1000)));
  // The clock stands at now_ + 7200, so this session needs a later expiry than the default hour.
  auto other = CreateUploadSessionWithRef(keeper_, ctx(), bech(4), "", Amount(100), Amount(0),
                                          now_ + 10000, 1, "job-1");
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_NE(other->session_id(), first->session_id());
}

TEST_F(SessionLifecycleTest, TransferFailureIsInsufficientFunds) {
  // Ten times what user 1 was given; the request itself is valid, so the transfer is what fails.
  auto r = create(Req().fee(Amount(1'000'000)));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrInsufficientFunds));
}

TEST_F(SessionLifecycleTest, CloseChecksAndRefunds) {
  auto s = create(Req());
  ASSERT_TRUE(s);
  const std::string id = s->session_id();
  // The close compares the owner as exact text, unlike the agent of a repeated request, which is
  // brought to canonical form first.
  auto wrongCase = CloseUploadSession(keeper_, ctx(), id, upperCase(bech(1)));
  ASSERT_FALSE(wrongCase);
  EXPECT_THAT(wrongCase.error().text(), HasSubstr("upload session belongs to another user"));
  auto missing = CloseUploadSession(keeper_, ctx(), "session_9", bech(1));
  ASSERT_FALSE(missing);
  // The part after the second colon is the base error's text, added by the wrapping.
  EXPECT_EQ(missing.error().text(), "upload session session_9 not found: intent not found");

  v1::UploadSession busy = *GetUploadSession(keeper_, ctx(), id);
  // Set directly in the record, since no real intent is created in this test.
  busy.set_open_intents(1);
  ASSERT_TRUE(SetUploadSession(keeper_, ctx(), busy));
  auto open = CloseUploadSession(keeper_, ctx(), id, bech(1));
  ASSERT_FALSE(open);
  EXPECT_THAT(open.error().text(),
              ::testing::StartsWith("upload session still has 1 open intents"));
  // The count drops from 1 to 0, but the plan is not complete, as 0 created is below 1 planned, so
  // the settle does not go on to close.
  ASSERT_TRUE(sessionIntentSettled(keeper_, ctx(), id));  // planned 1, created 0: stays open
  EXPECT_EQ(GetUploadSession(keeper_, ctx(), id)->status(), "active");

  // Drawing the full 100 leaves exactly 0, so the close that follows has nothing to refund and
  // must still succeed.
  auto drawn = drawUploadSessionFee(keeper_, ctx(), *GetUploadSession(keeper_, ctx(), id), 100);
  ASSERT_TRUE(drawn);
  EXPECT_EQ(drawn->fee_remaining(), "0");
  auto closed = CloseUploadSession(keeper_, ctx(), id, bech(1));
  ASSERT_TRUE(closed) << closed.error().text();
  EXPECT_EQ(closed->fee, math::Int(0));
  v1::UploadSession after = *GetUploadSession(keeper_, ctx(), id);
  EXPECT_EQ(after.status(), "closed");
  EXPECT_EQ(after.closed_at_unix(), now_);
  // The total keeps the amount once locked, even though the fee has been used up.
  EXPECT_EQ(after.total_locked(), "100");
  EXPECT_TRUE(keysUnder(0x57).empty());
  auto events = ctx().events().events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().type, "korvel.storage.upload_session_closed");
  // Attributes 2 and 3 are the refunded fee and the refunded gas, after the session id and the
  // user.
  EXPECT_EQ(events.back().attributes.at(2).value, "0");
  EXPECT_EQ(events.back().attributes.at(3).value, "0");
}

// The close pays the remaining fee out, so the record holds none of it any more.
TEST_F(SessionLifecycleTest, AClosedSessionHoldsNoFee) {
  auto s = create(Req().fee(Amount(100)));
  ASSERT_TRUE(s);
  auto closed = CloseUploadSession(keeper_, ctx(), s->session_id(), bech(1));
  ASSERT_TRUE(closed) << closed.error().text();
  // The counterpart of the close above: nothing was drawn, so the whole 100 goes back.
  EXPECT_EQ(closed->fee, math::Int(100));
  v1::UploadSession after = *GetUploadSession(keeper_, ctx(), s->session_id());
  EXPECT_EQ(after.fee_remaining(), "0");
  EXPECT_EQ(after.refunded_fee(), "100");
}

// A settle with no intent open changes nothing: the counter does not wrap, and the session is
// not closed although all planned intents were created.
TEST_F(SessionLifecycleTest, ASettleWithNothingOpenChangesNothing) {
  auto s = create(Req().planned(1));
  ASSERT_TRUE(s);
  v1::UploadSession rec = *GetUploadSession(keeper_, ctx(), s->session_id());
  // One intent planned and one created completes the plan, so only the check for zero open intents
  // keeps the settle from closing the session.
  rec.set_intent_count(1);
  ASSERT_TRUE(SetUploadSession(keeper_, ctx(), rec));
  ASSERT_TRUE(sessionIntentSettled(keeper_, ctx(), s->session_id()));
  v1::UploadSession after = *GetUploadSession(keeper_, ctx(), s->session_id());
  EXPECT_EQ(after.open_intents(), 0u);
  EXPECT_EQ(after.status(), "active");
  // Comparing the serialized records catches a change in a field that the two checks above do not
  // name.
  EXPECT_EQ(after.SerializeAsString(), rec.SerializeAsString());
}

// The agent's allowance ends with the close, and what is left of the gas goes back to the user
// from whoever holds it: the session's gas account, or "storage" for legacy gas.
TEST_F(SessionLifecycleTest, CloseEndsSponsoredGasAndRefundsWhatIsLeft) {
  withAgentKeys();
  key(2);
  const Bytes storage = chain::moduleAddress("storage");
  // What the shared checks need from either kind of session: its id and the account that granted
  // the allowance.
  struct Opened {
    std::string id;
    Bytes granter;
  };
  // storagePays is what leaves the "storage" account on the close: 100 when only the fee is held
  // there, 300 when the 200 of unspent gas is there too.
  struct Case {
    const char* name;
    // A function rather than a ready session, so the second one is opened only after the first has
    // been closed and checked.
    std::function<Opened()> open;
    int64_t storagePays;
  } cases[] = {
      {"gas account",
       [&] {
         auto s = create(Req().agent(bech(2)).gas(Amount(250)));
         if (!s) {
           ADD_FAILURE() << s.error().text();
           return Opened{};
         }
         // Recomputed from the session id, as the keeper does it; the account has to hold the 250
         // of gas for the transfer below to work.
         const Bytes gasAccount = sessionGasAccountFor(s->session_id());
         // The agent's fees so far: only the balance is left to refund, not the budget.
         EXPECT_TRUE(host_.bank().SendCoins(ctx(), gasAccount, account(9), coins(50)));
         return Opened{s->session_id(), gasAccount};
       },
       100},
      {"legacy gas",
       [&] {
         // Built by hand because a session opened through create gets a gas account, as the first
         // case shows. The total of 350 is the fee of 100 plus the gas of 250.
         v1::UploadSession s;
         s.set_session_id("session_40");
         s.set_user(bech(1));
         s.set_agent(bech(2));
         s.set_status("active");
         s.set_total_locked("350");
         s.set_fee_remaining("100");
         s.set_gas_budget("250");
         s.set_expires_unix(now_ + 3600);
         s.set_planned_intents(1);
         EXPECT_TRUE(SetUploadSession(keeper_, ctx(), s));
         // The record alone moves no coins, so the account is given the 350 that opening such a
         // session would have locked.
         EXPECT_TRUE(host_.fund(storage, coins(350)));
         cosmos::feegrant::v1beta1::BasicAllowance left;  // 50 of 250 spent
         auto* limit = left.add_spend_limit();
         limit->set_denom(std::string(testing::kDenom));
         // Here the unspent gas is read from the allowance: 250 less the 50 spent leaves 200.
         limit->set_amount("200");
         EXPECT_TRUE(host_.feeGrant().GrantAllowance(ctx(), storage, account(2), left));
         return Opened{s.session_id(), storage};
       },
       300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Opened s = c.open();
    const Bytes gasEntry = agentSessionKey(bech(2), s.id);
    // Both the index entry and the allowance must exist beforehand, or their absence after the
    // close would prove nothing.
    ASSERT_TRUE(kv().has(gasEntry));
    ASSERT_TRUE(host_.feeGrant().GetAllowance(ctx(), s.granter, account(2)).has_value());
    // Taken after opening, so the differences below come from the close alone.
    const math::Int userBefore = balance(1);
    const math::Int storageBefore = balanceOf(storage);

    auto refunds = CloseUploadSession(keeper_, ctx(), s.id, bech(1));
    ASSERT_TRUE(refunds) << refunds.error().text();

    EXPECT_EQ(refunds->fee, math::Int(100));
    // Both cases end at 200, though one reads it from a balance and the other from an allowance.
    EXPECT_EQ(refunds->gas, math::Int(200));
    EXPECT_EQ(balance(1), userBefore + math::Int(300));
    EXPECT_EQ(balanceOf(storage), storageBefore - math::Int(c.storagePays));
    // Empties the account in the first case; in the legacy case it held nothing to begin with.
    EXPECT_EQ(balanceOf(sessionGasAccountFor(s.id)), math::Int(0));
    EXPECT_FALSE(host_.feeGrant().GetAllowance(ctx(), s.granter, account(2)).has_value());
    EXPECT_FALSE(kv().has(gasEntry));
    v1::UploadSession after = *GetUploadSession(keeper_, ctx(), s.id);
    EXPECT_EQ(after.status(), "closed");
    EXPECT_EQ(after.refunded_fee(), "100");
    EXPECT_EQ(after.refunded_gas(), "200");
    // The budget keeps its original 250, and what came back is recorded apart from it as refunded
    // gas.
    EXPECT_EQ(after.gas_budget(), "250");
    EXPECT_EQ(after.total_locked(), "350");
    const auto& event = ctx().events().events().back();
    EXPECT_EQ(event.type, "korvel.storage.upload_session_closed");
    EXPECT_THAT(event.attributes,
                ElementsAre(chain::Attribute{"session_id", s.id}, chain::Attribute{"user", bech(1)},
                            chain::Attribute{"refunded_fee", "100"},
                            chain::Attribute{"refunded_gas", "200"}));
  }
}

// An unreadable gas account leaves nothing to refund through it (its balance reads as 0), so
// the close stops at the grant it cannot end, before anything moves.
TEST_F(SessionLifecycleTest, UnparsableGasAccountStopsTheClose) {
  v1::UploadSession s;
  s.set_session_id("session_41");
  s.set_user(bech(1));
  s.set_agent(bech(2));
  s.set_status("active");
  s.set_fee_remaining("100");
  s.set_gas_budget("250");
  // Not empty, so the session is not taken for a legacy one, yet it does not parse, and
  // sessionGasGranter returns no granter.
  s.set_gas_account("korvel1notanaccount");
  s.set_expires_unix(now_ + 3600);
  ASSERT_TRUE(SetUploadSession(keeper_, ctx(), s));
  // The fee could be paid from here, so the close cannot fail for lack of coins.
  ASSERT_TRUE(host_.fund(chain::moduleAddress("storage"), coins(100)));
  const math::Int before = balance(1);
  auto r = CloseUploadSession(keeper_, ctx(), s.session_id(), bech(1));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrInvalidRequest));
  EXPECT_THAT(r.error().text(), ::testing::StartsWith("upload session has no gas granter"));
  // An unchanged balance shows that the grant is dealt with before the fee is refunded.
  EXPECT_EQ(balance(1), before);
  EXPECT_EQ(GetUploadSession(keeper_, ctx(), s.session_id())->status(), "active");
}

TEST_F(SessionLifecycleTest, IntentHooks) {
  auto s = create(Req().planned(3));
  ASSERT_TRUE(s);
  const std::string id = s->session_id();
  // Loads the session by id on each call, so it sees whatever record was stored last.
  auto forCreate = [&](std::string_view owner) {
    return uploadSessionForCreate(keeper_, ctx(), id, owner);
  };
  EXPECT_TRUE(forCreate(bech(1)));
  EXPECT_THAT(forCreate(bech(2)).error().text(), HasSubstr("belongs to another user"));

  v1::UploadSession rec = *GetUploadSession(keeper_, ctx(), id);
  // One below the limit of 10000 still admits an intent; the limit itself does not.
  rec.set_intent_count(9999);
  ASSERT_TRUE(SetUploadSession(keeper_, ctx(), rec));
  EXPECT_TRUE(forCreate(bech(1)));
  rec.set_intent_count(10000);
  ASSERT_TRUE(SetUploadSession(keeper_, ctx(), rec));
  EXPECT_THAT(forCreate(bech(1)).error().text(),
              ::testing::StartsWith("upload session already has 10000 intents"));

  // A draw of all that remains, then one wei too many.
  auto over = drawUploadSessionFee(keeper_, ctx(), rec, 101);
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().is(ErrInsufficientFunds));
  EXPECT_THAT(over.error().text(),
              ::testing::StartsWith("upload session needs 101 but only 100 remains"));
  // The refused draw wrote nothing, so the full 100 is still there.
  EXPECT_EQ(GetUploadSession(keeper_, ctx(), id)->fee_remaining(), "100");
  // Only the number in the record grows; no coins move until the close pays them out.
  ASSERT_TRUE(creditUploadSessionFee(keeper_, ctx(), id, 50));
  EXPECT_EQ(GetUploadSession(keeper_, ctx(), id)->fee_remaining(), "150");
  // A credit to an unknown session counts as success and is dropped.
  EXPECT_TRUE(creditUploadSessionFee(keeper_, ctx(), "session_77", 50));

  // Three created and settled: the third settle closes it with its refund.
  rec = *GetUploadSession(keeper_, ctx(), id);
  // The record was loaded again just above, because the older copy still says 100 and storing it
  // would undo the credit.
  rec.set_intent_count(3);
  rec.set_open_intents(3);
  ASSERT_TRUE(SetUploadSession(keeper_, ctx(), rec));
  // The credit of 50 had no coins behind it. Opening locked 100, so another 50 are needed for the
  // refund of 150.
  ASSERT_TRUE(host_.fund(chain::moduleAddress("storage"),
                         chain::Coins::of(std::string(testing::kDenom), 50)));
  // Two settles take the open count from 3 to 1, so the session must still be active.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(sessionIntentSettled(keeper_, ctx(), id));
  EXPECT_EQ(GetUploadSession(keeper_, ctx(), id)->status(), "active");
  const math::Int before = balance(1);
  ASSERT_TRUE(sessionIntentSettled(keeper_, ctx(), id));
  EXPECT_EQ(GetUploadSession(keeper_, ctx(), id)->status(), "closed");
  // The locked 100 plus the credited 50.
  EXPECT_EQ(balance(1), before + math::Int(150));
  ASSERT_TRUE(sessionIntentSettled(keeper_, ctx(), id));  // open_intents already 0

  auto settle = uploadSessionForSettle(keeper_, ctx(), id, bech(1));
  ASSERT_FALSE(settle);
  EXPECT_THAT(settle.error().text(), ::testing::StartsWith("upload session is closed"));
  for (const char* status : {"expired", "cancelled"}) {
    // rec dates from before the close, so storing it replaces the closed record as a whole and not
    // only its status.
    rec.set_status(status);
    ASSERT_TRUE(SetUploadSession(keeper_, ctx(), rec));
    // Existing intents can still be settled in these two statuses, while new ones are refused in
    // the check that follows.
    EXPECT_TRUE(uploadSessionForSettle(keeper_, ctx(), id, bech(1))) << status;
    EXPECT_THAT(forCreate(bech(1)).error().text(),
                ::testing::StartsWith(std::string("upload session is ") + status));
  }
}

TEST_F(SessionLifecycleTest, ForCreateAcceptsTheExpirySecondItself) {
  // The session expires at now_ + 10, and the two steps below stand on that second and one past
  // it.
  auto s = create(Req().expiresIn(10));
  ASSERT_TRUE(s);
  advanceTo(now_ + 10);
  EXPECT_TRUE(uploadSessionForCreate(keeper_, ctx(), s->session_id(), bech(1)));
  advanceTo(now_ + 11);
  auto late = uploadSessionForCreate(keeper_, ctx(), s->session_id(), bech(1));
  ASSERT_FALSE(late);
  // The wording "has expired" comes from the clock check. A stored status of expired would read
  // "is expired", so the record is still marked active here.
  EXPECT_THAT(late.error().text(), ::testing::StartsWith("upload session has expired"));
}

}  // namespace
}  // namespace korvel::storage
