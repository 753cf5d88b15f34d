/*
 * Exercises genesis validation by taking a state that passes, changing it and comparing the error
 * text. good() supplies that state, member(), wallet() and proposal() build its parts, and
 * errorOf() turns the outcome into a string, with ok for success. Besides a table of rule
 * violations, the tests pin which fields are not looked at, which of several faults is reported,
 * and that the per-member and registry caps refuse a count one above the limit.
 */
#include "x/multisig/types/genesis.h"

#include <algorithm>
#include <cctype>
#include <functional>

#include <gtest/gtest.h>

#include "chain/address.h"
#include "x/multisig/types/params.h"

namespace korvel::multisig {
namespace {

std::string member(int i) {
  // The number goes into the last two bytes, high byte first: 300 gives 1 and 44. Numbers from 0
  // to 65535 therefore give different addresses, in the text form the member check accepts.
  Bytes b(20, 0);
  b[18] = static_cast<uint8_t>(i >> 8);
  b[19] = static_cast<uint8_t>(i);
  return chain::accAddressToBech32(b);
}

std::string upper(std::string s) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values other
  // than EOF, which a plain char may hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

v1::Wallet wallet(const std::string& id, std::vector<std::string> members, uint32_t threshold) {
  v1::Wallet w;
  w.set_wallet_id(id);
  // Not a real address; validation does not read this field.
  w.set_address("addr-" + id);
  for (auto& m : members) w.add_members(m);
  w.set_threshold(threshold);
  return w;
}

v1::Proposal proposal(const std::string& id, const std::string& walletId, const std::string& status,
                      const std::string& proposer, std::vector<std::string> approvals) {
  v1::Proposal p;
  p.set_proposal_id(id);
  p.set_wallet_id(walletId);
  p.set_status(status);
  p.set_proposer(proposer);
  // Order is kept, which matters because the first approval can stand in for an empty proposer.
  for (auto& a : approvals) p.add_approvals(a);
  return p;
}

// A valid genesis: two wallets and one proposal of each status.
v1::GenesisState good() {
  // beta has three members, so max_members 2 hits it and spares alpha. p2 has an approval from a
  // non-member and passes because it is executed; p3 passes with neither proposer nor approvals
  // because it is cancelled.
  v1::GenesisState g = DefaultGenesis();
  *g.add_wallets() = wallet("alpha", {member(1), member(2)}, 2);
  *g.add_wallets() = wallet("beta", {member(2), member(3), member(4)}, 2);
  *g.add_proposals() = proposal("p1", "alpha", "pending", member(1), {member(1)});
  *g.add_proposals() = proposal("p2", "beta", "executed", "", {"anyone"});
  *g.add_proposals() = proposal("p3", "beta", "cancelled", "", {});
  return g;
}

std::string errorOf(const v1::GenesisState& g) {
  auto r = Validate(g);
  return r ? "ok" : r.error().text();
}

TEST(MultisigGenesis, DefaultAndParams) {
  v1::GenesisState g = DefaultGenesis();
  EXPECT_EQ(g.params().authority(), "");
  EXPECT_EQ(g.params().max_members(), 20u);
  EXPECT_EQ(g.wallets_size(), 0);
  EXPECT_EQ(errorOf(g), "ok");
  EXPECT_EQ(errorOf(good()), "ok");
  v1::Params p;
  p.set_authority("any text at all");
  // The parameter check accepts 1, although no genesis wallet could then pass, as it needs at
  // least two members.
  p.set_max_members(1);
  EXPECT_TRUE(Validate(p));
  p.set_max_members(0);
  EXPECT_EQ(Validate(p).error().text(), "max_members must be positive");
}

TEST(MultisigGenesis, ThresholdRange) {
  // A threshold equal to the signer count is allowed; 1 of 3 and 4 of 3 fall just outside the
  // range of 2 to 3.
  EXPECT_TRUE(ValidateThreshold(2, 2));
  EXPECT_TRUE(ValidateThreshold(3, 3));
  EXPECT_EQ(ValidateThreshold(1, 3).error().text(),
            "threshold must be between 2 and the signer count (3)");
  EXPECT_EQ(ValidateThreshold(4, 3).error().text(),
            "threshold must be between 2 and the signer count (3)");
}

// Each case applies its change to a good state and expects the whole message. Some changes break
// more than one rule: the bad member is also listed twice, and the wallet with one member also has
// a threshold of 1. There the expected text shows which rule answers first.
TEST(MultisigGenesis, EachRuleWithItsText) {
  const std::string m1 = member(1), m2 = member(2), m3 = member(3), m9 = member(9);
  struct Case {
    std::string name;
    std::function<void(v1::GenesisState&)> change;
    std::string want;
  } cases[] = {
      {"params", [](auto& g) { g.mutable_params()->set_max_members(0); },
       "max_members must be positive"},
      {"empty id", [](auto& g) { g.mutable_wallets(1)->set_wallet_id(""); },
       "wallet 1: empty wallet_id"},
      {"duplicate id", [](auto& g) { g.mutable_wallets(1)->set_wallet_id("alpha"); },
       "wallet 1: duplicate wallet_id alpha"},
      {"one member", [&](auto& g) { *g.mutable_wallets(0) = wallet("alpha", {m1}, 1); },
       "wallet alpha: requires between 2 and 16 members, got 1"},
      {"seventeen members",
       [](auto& g) {
         std::vector<std::string> ms;
         for (int i = 0; i < 17; ++i) ms.push_back(member(100 + i));
         // Even with max_members at 30, the fixed upper bound of 16 refuses 17 members.
         g.mutable_params()->set_max_members(30);
         *g.mutable_wallets(0) = wallet("alpha", ms, 2);
       },
       "wallet alpha: requires between 2 and 16 members, got 17"},
      {"above max_members", [](auto& g) { g.mutable_params()->set_max_members(2); },
       "wallet beta: 3 members exceeds max_members 2"},
      {"bad member",
       [&](auto& g) {
         *g.mutable_wallets(0) = wallet("alpha", {m1, "bad\n", "bad\n"}, 2);
       },
       "wallet alpha: invalid member address \"bad\\n\": " +
           chain::accAddressFromBech32("bad\n").error().text()},
      {"duplicate member",
       [&](auto& g) {
         *g.mutable_wallets(0) = wallet("alpha", {m1, m1}, 2);
       },
       "wallet alpha: duplicate member " + m1},
      // The upper-case text names the same account: one key would hold both seats.
      {"upper-case spelling of a member",
       [&](auto& g) {
         *g.mutable_wallets(0) = wallet("alpha", {m1, upper(m1)}, 2);
       },
       "wallet alpha: invalid member address \"" + upper(m1) +
           "\": not the canonical lower-case form " + m1 + ": invalid address"},
      {"threshold 1 of 3", [&](auto& g) { g.mutable_wallets(1)->set_threshold(1); },
       "wallet beta: threshold must be between 2 and the signer count (3)"},
      {"empty proposal id", [](auto& g) { g.mutable_proposals(2)->set_proposal_id(""); },
       "proposal 2: empty proposal_id"},
      {"duplicate proposal id", [](auto& g) { g.mutable_proposals(1)->set_proposal_id("p1"); },
       "proposal 1: duplicate proposal_id p1"},
      {"status", [](auto& g) { g.mutable_proposals(1)->set_status("done"); },
       "proposal p2: unknown status \"done\""},
      {"unknown wallet", [](auto& g) { g.mutable_proposals(1)->set_wallet_id("gamma"); },
       "proposal p2: references wallet \"gamma\" not present in genesis"},
      {"proposer not a member", [&](auto& g) { g.mutable_proposals(2)->set_proposer(m9); },
       "proposal p3: proposer " + m9 + " is not a member of wallet beta"},
      {"pending without proposer or approval",
       [](auto& g) { *g.mutable_proposals(0) = proposal("p1", "alpha", "pending", "", {}); },
       "proposal p1: pending proposal has neither a proposer nor an approval; nobody could cancel "
       "it and its nonce slot would stay occupied"},
      {"pending with an empty first approval",
       [](auto& g) { *g.mutable_proposals(0) = proposal("p1", "alpha", "pending", "", {""}); },
       "proposal p1: pending proposal has neither a proposer nor an approval; nobody could cancel "
       "it and its nonce slot would stay occupied"},
      {"pending approval not a member", [&](auto& g) { g.mutable_proposals(0)->add_approvals(m3); },
       "proposal p1: approval " + m3 +
           " is not a member of wallet alpha; the pending proposal could neither be executed nor "
           "cancelled"},
  };
  for (const auto& c : cases) {
    // A fresh state per case, so changes do not add up.
    v1::GenesisState g = good();
    c.change(g);
    EXPECT_EQ(errorOf(g), c.want) << c.name;
  }
}

// Odd values that pass: validation does not compare the address with the wallet id, and it looks
// at neither the creator, the nonces nor the form of a proposal id.
TEST(MultisigGenesis, NotExamined) {
  v1::GenesisState g = good();
  g.mutable_wallets(0)->set_address("not the wallet address");
  g.mutable_wallets(0)->set_creator("nobody");
  g.mutable_wallets(0)->set_nonce(99);
  g.mutable_proposals(0)->set_proposal_id("free form");
  g.mutable_proposals(0)->set_wallet_nonce(7);
  // Another pending proposal of the same wallet, with a first approval standing for the proposer.
  *g.add_proposals() = proposal("p4", "alpha", "pending", "", {member(2)});
  EXPECT_EQ(errorOf(g), "ok");
}

TEST(MultisigGenesis, RuleOrderFirstFailureWins) {
  v1::GenesisState g = good();
  // A wallet fault comes before any proposal fault, and the first wallet's before the second's.
  g.mutable_proposals(0)->set_status("bogus");
  // beta has three members, so 9 is out of range; this fault stays hidden behind the one in wallet
  // 0.
  g.mutable_wallets(1)->set_threshold(9);
  g.mutable_wallets(0)->set_wallet_id("");
  EXPECT_EQ(errorOf(g), "wallet 0: empty wallet_id");
  // Within one wallet, an invalid member comes before a duplicate that precedes it.
  g = good();
  *g.mutable_wallets(0) = wallet("alpha", {member(1), member(1), "bad"}, 2);
  // Compares the start only, since the rest of the text comes from the address decoder.
  EXPECT_TRUE(errorOf(g).starts_with("wallet alpha: invalid member address \"bad\": "))
      << errorOf(g);
}

TEST(MultisigGenesis, RegistryAndPerMemberCaps) {
  v1::GenesisState g = DefaultGenesis();
  // Two accounts each in 33 wallets; the offender whose entry sorts first is named.
  const std::string x = member(7), y = member(8);
  // The order of the bech32 texts need not follow the numbers 7 and 8, so the expected account is
  // computed.
  const std::string first = std::min(x, y);
  for (int i = 0; i < 33; ++i) *g.add_wallets() = wallet("w" + std::to_string(i), {x, y}, 2);
  EXPECT_EQ(errorOf(g),
            "genesis puts an account in more wallets than the per-member cap of 32: member " +
                first + " (33 wallets)");
  // This leaves both accounts in 32 wallets, exactly the cap, which is still allowed.
  g.mutable_wallets()->RemoveLast();
  EXPECT_EQ(errorOf(g), "ok");

  v1::GenesisState big = DefaultGenesis();
  // These wallets are empty and would fail on their ids; the count is tested first, so the cap
  // answers.
  for (int i = 0; i < 100001; ++i) big.add_wallets();
  EXPECT_EQ(errorOf(big), "genesis holds 100001 wallets, above the registry cap of 100000");
}

}  // namespace
}  // namespace korvel::multisig
