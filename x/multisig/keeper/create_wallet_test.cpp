/*
 * Sends wallet creation messages through MsgServer on the fixture's keeper and pins the error
 * codes and texts, the order of the checks, the caps, and what a success stores and emits. A test
 * calls create, and errorOf folds the result into one string, so code and text are compared
 * together. State is prepared with setWallet, which keeps the indexes in step, or by writing the
 * count entry straight into the store, which brings the registry cap within reach without that
 * many records. Calls within a test share one open block, so later ones see the wallets made by
 * earlier ones.
 */
#include <algorithm>
#include <cctype>
#include <functional>

#include "util/endian.h"
#include "x/multisig/keeper/keeper_fixture.h"
#include "x/multisig/keeper/msg_server.h"
#include "x/multisig/types/errors.h"

namespace korvel::multisig::testing {
namespace {

using ::testing::ElementsAre;

// The lambda takes unsigned char because std::toupper is undefined for negative values, which a
// plain char may hold.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

class CreateWalletTest : public KeeperTest {
 protected:
  // The defaults make a valid call from just an id and members: threshold 1 and a creator who need
  // not be among the members. The order of members is passed on as given, which the sorting and
  // duplicate tests rely on.
  Result<v1::MsgCreateWalletResponse> create(const std::string& id,
                                             std::vector<std::string> members,
                                             uint32_t threshold = 1,
                                             const std::string& creator = bech(0x01)) {
    v1::MsgCreateWallet m;
    m.set_creator(creator);
    m.set_wallet_id(id);
    for (auto& s : members) m.add_members(s);
    m.set_threshold(threshold);
    chain::Context c = ctx();
    return MsgServer(keeper_).CreateWallet(c, m);
  }
  // An error that carries no code is printed as 0, so "0 ..." marks a plain error and "1300 ..." a
  // registered one.
  static std::string errorOf(const Result<v1::MsgCreateWalletResponse>& r) {
    if (r) return "ok";
    const auto* code = r.error().code();
    return fmt::format("{} {}", code ? code->code : 0, r.error().text());
  }
};

// Most cases break more than one rule at once, and the expected text shows which check comes
// first. The order is creator, required fields, legacy form, existing id, number of members, the
// members one by one, then the threshold.
TEST_F(CreateWalletTest, ChecksInOrderWithTheirTexts) {
  const std::string a = bech(0x0a), b = bech(0x0b);
  // 0x and exactly 40 hex digits, here in upper case, so the legacy form is recognised whatever
  // the case of its digits.
  const std::string legacy = "0x" + std::string(40, 'F');
  std::vector<std::string> tooMany;
  // 21 entries, one over the default limit of 20. The first does not parse, so an answer of "too
  // many" proves that the size is checked before an entry is decoded.
  for (int i = 0; i < 21; ++i) tooMany.push_back(i == 0 ? "not an address" : bech(0x20 + i));
  // Takes the id for the "existing id" case, whose bad member and threshold 0 must not be reported
  // first.
  setWallet(walletOf("taken", {a}));
  struct Case {
    std::string name;
    std::function<Result<v1::MsgCreateWalletResponse>()> run;
    std::string want;
  } cases[] = {
      {"bad creator", [&] { return create("w", {a}, 1, "korvel1bad"); },
       "1300 invalid creator: invalid request"},
      {"empty creator", [&] { return create("", {}, 1, ""); },
       "1300 invalid creator: invalid request"},
      {"empty id", [&] { return create("", {a}); },
       "1300 wallet_id and members are required: invalid request"},
      {"no members", [&] { return create("w", {}); },
       "1300 wallet_id and members are required: invalid request"},
      {"legacy id", [&] { return create(legacy, {a}); },
       "1300 wallet_id \"" + legacy +
           "\" is a 0x address, which is the legacy namespace; pick a label: invalid request"},
      {"existing id", [&] { return create("taken", {"bad"}, 0); },
       "1300 wallet_id already exists: invalid request"},
      {"too many before parsing", [&] { return create("w", tooMany); },
       "1300 too many members: invalid request"},
      {"invalid member",
       [&] {
         // The walk stops at the second entry, so the repeated a in third place is not reached.
         return create("w", {a, "bad", a});
       },
       "1300 invalid member bad: invalid request"},
      // Valid bech32 for the same account as a: one key must not hold two seats.
      {"upper-case spelling of a member",
       [&] {
         // The refusal calls the spelling invalid, not a duplicate, and quotes it as it was sent.
         return create("w", {a, upper(a)}, 2);
       },
       "1300 invalid member " + upper(a) + ": invalid request"},
      {"duplicate before a later invalid",
       [&] {
         // The mirror of the "invalid member" case: parsing and the duplicate check share one
         // pass, so the third entry ends it before "bad" is looked at.
         return create("w", {a, b, a, "bad"});
       },
       "1300 duplicate member " + a + ": invalid request"},
      {"threshold 0",
       [&] {
         return create("w", {a, b}, 0);
       },
       "1300 threshold must be within [1, len(members)]: invalid request"},
      {"threshold above members",
       [&] {
         // One above the two members; together with the case for 0 this pins both ends of the
         // range, 1 to 2 here.
         return create("w", {a, b}, 3);
       },
       "1300 threshold must be within [1, len(members)]: invalid request"},
  };
  for (const auto& c : cases) EXPECT_EQ(errorOf(c.run()), c.want) << c.name;
  // Just "taken" is there: no refused call left a wallet behind.
  EXPECT_EQ(keeper_.CountWallets(ctx()), 1u);
}

// Near misses of the legacy form are ordinary labels: a capital X in the prefix, one digit too few
// (39) and one too many (41).
TEST_F(CreateWalletTest, LegacyFormIsOnlyTheExactOne) {
  for (const std::string& id :
       {"0X" + std::string(40, 'a'), "0x" + std::string(39, 'a'), "0x" + std::string(41, 'a')}) {
    EXPECT_EQ(errorOf(create(id, {bech(0x0a)})), "ok") << id;
  }
}

TEST_F(CreateWalletTest, MaxMembersFromTheParameters) {
  std::vector<std::string> twenty;
  for (int i = 0; i < 20; ++i) twenty.push_back(bech(0x40 + i));
  // Exactly at the default limit, with the threshold at its upper end as well: 20 of 20.
  EXPECT_EQ(errorOf(create("twenty", twenty, 20)), "ok");
  v1::Params p;
  p.set_max_members(2);
  ASSERT_TRUE(keeper_.SetParams(ctx(), p));
  // Three members against a limit of 2; the same call with two members passes below, so the limit
  // itself is allowed.
  EXPECT_EQ(errorOf(create("three", {bech(1), bech(2), bech(3)})),
            "1300 too many members: invalid request");
  EXPECT_EQ(errorOf(create("two", {bech(1), bech(2)})), "ok");
  // A stored 0 refuses every wallet.
  p.set_max_members(0);
  ASSERT_TRUE(keeper_.SetParams(ctx(), p));
  EXPECT_EQ(errorOf(create("one", {bech(1)})), "1300 too many members: invalid request");
}

TEST_F(CreateWalletTest, DerivedAddressAlreadyHeld) {
  // A genesis wallet holding the address "team" derives to.
  v1::Wallet other = walletOf("other", {bech(0x0a)});
  // The id "team" is still free, so the existing id check passes and the refusal can come only
  // from the address, which "other" already occupies.
  other.set_address(WalletAddressBech32("team"));
  setWallet(other);
  EXPECT_EQ(
      errorOf(create("team", {bech(0x0b)})),
      "1300 wallet address " + WalletAddressBech32("team") + " already exists: invalid request");
}

TEST_F(CreateWalletTest, RegistryCap) {
  // Stands in for 100000 real wallets. CountWallets trusts a stored count and does not scan, so
  // the entry alone is enough to reach the cap.
  kv().set(singletonKey(kWalletCountKey), be64(100000));
  EXPECT_EQ(errorOf(create("w", {bech(0x0a)})),
            "1310 registry holds the maximum of 100000 wallets: too many multisig wallets");
  kv().set(singletonKey(kWalletCountKey), be64(99999));
  // At 99999 there is room for one more, and SetWallet then raises the stored count to 100000,
  // which is the cap itself.
  EXPECT_EQ(errorOf(create("w", {bech(0x0a)})), "ok");
  EXPECT_EQ(keeper_.CountWallets(ctx()), 100000u);
}

TEST_F(CreateWalletTest, PerMemberCapNamesTheFirstMemberInAscendingOrder) {
  std::string lo = bech(0x0a), hi = bech(0x0b);
  // Ordering is by the bech32 text, which need not follow the order of the account bytes, so the
  // two are compared and not assumed to be sorted.
  if (hi < lo) std::swap(lo, hi);
  // 31 wallets, w00 to w30, written past the creation checks, leave both members one short of the
  // cap of 32.
  for (int i = 0; i < 31; ++i) setWallet(walletOf(fmt::format("w{:02}", i), {lo, hi}));
  // At 31 it succeeds, and then both are at 32.
  EXPECT_EQ(errorOf(create("w31", {hi, lo})), "ok");
  EXPECT_EQ(keeper_.CountWalletsByMember(ctx(), lo), 32u);
  // Both members are full and hi is sent first, yet lo is named: the cap is checked in sorted
  // order, not in the order of the message.
  EXPECT_EQ(errorOf(create("w32", {hi, lo})),
            "1310 member " + lo + " already belongs to 32 wallets: too many multisig wallets");
  // The other member has no wallets yet, so the check moves on to hi or starts with it; either way
  // hi is the one at the cap.
  EXPECT_EQ(errorOf(create("w32", {hi, bech(0x0c)})),
            "1310 member " + hi + " already belongs to 32 wallets: too many multisig wallets");
}

TEST_F(CreateWalletTest, RecordsSortedMembersAndAnnouncesTheWallet) {
  std::vector<std::string> sorted = {bech(0x0a), bech(0x0b), bech(0x0c)};
  std::sort(sorted.begin(), sorted.end());
  const std::string& A = sorted[0];
  const std::string& B = sorted[1];
  const std::string& C = sorted[2];
  // A count of 3 without any records behind it: the 4 expected below shows that creation adds one
  // to the stored entry and does not recount.
  kv().set(singletonKey(kWalletCountKey), be64(3));
  auto r = create("team", {C, A, B}, 2, bech(0x01));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->wallet_id(), "team");
  // A literal and not a call to WalletAddressBech32, so that a change in how addresses are derived
  // from ids fails here. Existing wallets would no longer match their ids after such a change.
  EXPECT_EQ(r->address(), "korvel10snycdrn3l8lk5d74e0f3dv2hvrk2xefsef74w");

  auto w = keeper_.GetWallet(ctx(), "team");
  ASSERT_TRUE(w);
  EXPECT_THAT(w->members(), ElementsAre(A, B, C));
  EXPECT_EQ(w->address(), r->address());
  EXPECT_EQ(w->creator(), bech(0x01));  // need not be a member
  EXPECT_EQ(w->threshold(), 2u);
  EXPECT_EQ(w->nonce(), 0u);
  EXPECT_EQ(w->created_at_unix(), kBlockTime);
  EXPECT_EQ(w->salt(), 0u);
  EXPECT_EQ(keeper_.CountWallets(ctx()), 4u);
  EXPECT_EQ(keeper_.CountWalletsByMember(ctx(), B), 1u);
  EXPECT_EQ(keeper_.WalletMembers(ctx(), r->address()), (WalletMembersAnswer{{A, B, C}, 2, true}));

  // Attributes are compared as an ordered list, so their order is pinned too, and the threshold
  // appears as decimal text.
  const auto& events = ctx().events().events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, "korvel.multisig.create_wallet");
  EXPECT_EQ(events[0].attributes,
            (std::vector<chain::Attribute>{
                {"wallet_id", "team"}, {"address", r->address()}, {"threshold", "2"}}));
}

// The smallest wallet the rules allow: with one member the threshold range [1, len(members)]
// shrinks to 1.
TEST_F(CreateWalletTest, OneMemberWithThresholdOne) {
  auto r = create("solo", {bech(0x0a)}, 1);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(keeper_.GetWallet(ctx(), "solo")->threshold(), 1u);
}

}  // namespace
}  // namespace korvel::multisig::testing
