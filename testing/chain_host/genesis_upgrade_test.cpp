/*
 * Checks how the test host takes in genesis state, writes it out again and runs a scheduled
 * upgrade. The round-trip tests start one host, export its state as JSON, start a second host from
 * that text and expect its own export to be identical. The refusal tests give the same bad section
 * to validateGenesis and initChain, then read state to see that nothing stayed. Hosts come from
 * toyHost() not yet started, because genesis state and upgrades have to be supplied by the time
 * initChain runs.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "chain/address.h"
#include "cosmos/feegrant/v1beta1/feegrant.pb.h"
#include "testing/chain_host/chain_host.h"
#include "testing/chain_host/toy_module.h"

namespace korvel::testing {
namespace genesis_upgrade_test {

namespace pb = korvel::toy::v1;
using chain::Coins;

Bytes account(uint8_t fill) { return Bytes(20, fill); }
std::string bech(const Bytes& a) { return chain::accAddressToBech32(a); }

// pay_amount is left unset, so these puts name no payment and need no funded signer.
pb::MsgPut put(const Bytes& signer, std::string key, std::string value) {
  pb::MsgPut m;
  m.set_signer(bech(signer));
  m.set_key(std::move(key));
  m.set_value(std::move(value));
  return m;
}

// Returns a host that has not been started, so the caller can validate a state, add upgrades or
// pick the genesis first. Each call builds a separate chain, which lets one test compare two.
std::unique_ptr<ChainHost> toyHost(ChainHostOptions options = {}) {
  auto host = std::make_unique<ChainHost>(std::move(options));
  host->accounts().addModuleAccount("toy");
  host->addModule(std::make_shared<toy::ToyModule>(host->storeKey("toy"), host->bank(),
                                                   host->router(), host->registry(), "akvl"));
  return host;
}

math::Int balanceOf(ChainHost& host, const Bytes& a, std::string_view denom = "akvl") {
  auto v = host.queryView();
  return host.bank().GetBalance(v.ctx, a, denom).amount;
}

// Doubled braces are literal ones in the format string, so bankSection("[]") gives
// {"bank":{"balances":[],"supply":[]}}. The arguments go in as raw JSON, which lets a case pass
// malformed entries.
std::string bankSection(std::string_view balances, std::string_view supply = "[]") {
  return fmt::format(R"({{"bank":{{"balances":{},"supply":{}}}}})", balances, supply);
}

TEST(ChainHostGenesisTest, BalancesComeInBeforeTheModulesAndGoBackOut) {
  const Bytes alice = account(1), bob = account(2);
  auto host = toyHost();
  // bob is listed before alice on purpose, so the export can show that input order is not kept.
  // The supply matches the balances: 700 + 300 = 1000 akvl and 5 bkvl.
  std::string state = bankSection(
      fmt::format(R"([{{"address":"{}","coins":[{{"denom":"akvl","amount":"700"}},)"
                  R"({{"denom":"bkvl","amount":"5"}}]}},{{"address":"{}","coins":[)"
                  R"({{"denom":"akvl","amount":"300"}}]}}])",
                  bech(bob), bech(alice)),
      R"([{"denom":"akvl","amount":"1000"},{"denom":"bkvl","amount":"5"}])");
  ASSERT_TRUE(host->validateGenesis(state));
  ASSERT_TRUE(host->initChain(state));
  EXPECT_EQ(balanceOf(*host, alice), 300);
  EXPECT_EQ(balanceOf(*host, bob), 700);
  EXPECT_EQ(balanceOf(*host, bob, "bkvl"), 5);

  auto exported = host->exportGenesis();
  ASSERT_TRUE(exported) << exported.error().text();
  // The ordered variant keeps keys as they were written; the plain json type would sort them, and
  // the check for the first section would prove nothing.
  auto doc = nlohmann::ordered_json::parse(*exported);
  EXPECT_EQ(doc.begin().key(), "bank");
  // alice's address bytes are 01 and bob's 02, so she comes first although the input listed her
  // second.
  EXPECT_EQ(doc["bank"]["balances"][0]["address"], bech(alice));  // store order
  EXPECT_EQ(doc["bank"]["supply"].dump(),
            R"([{"denom":"akvl","amount":"1000"},{"denom":"bkvl","amount":"5"}])");

  auto second = toyHost();
  ASSERT_TRUE(second->initChain(*exported));
  EXPECT_EQ(balanceOf(*second, bob), 700);
  // Comparing the whole text also covers key order and formatting, not just the balances.
  EXPECT_EQ(*second->exportGenesis(), *exported);
}

// Runs each bad section through both entry points, since initChain has to refuse it even when
// nobody validated it first.
TEST(ChainHostGenesisTest, BadBankSectionsAreRefusedAndNothingIsKept) {
  const std::string alice = bech(account(1));
  // error is the start of the expected text. What follows it, such as the number parser's own
  // reason after amount "x", is left open.
  struct Case {
    std::string state;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"bank":[]})", "bank genesis: not a JSON object"},
      {bankSection(R"([{"coins":[]}])"), "bank genesis: balances[0]: address is required"},
      {bankSection(fmt::format(R"([{{"address":"{}","coins":[{{"denom":"akvl","amount":"1"}}]}},)"
                               R"({{"address":"{}","coins":[]}}])",
                               alice, alice)),
       "bank genesis: balances[1]: duplicate balance for address " + alice},
      {bankSection(fmt::format(R"([{{"address":"{}","coins":[{{"denom":"akvl","amount":"x"}}]}}])",
                               alice)),
       "bank genesis: balances[0]: amount \"x\": "},
      {bankSection(fmt::format(R"([{{"address":"{}","coins":[{{"denom":"akvl","amount":"2"}}]}}])",
                               alice),
                   R"([{"denom":"akvl","amount":"3"}])"),
       "bank genesis: supply 3akvl differs from the balances' sum 2akvl"},
  };
  for (const auto& c : cases) {
    // A new host for each case, so state from one case cannot hide or cause a failure in the next.
    auto host = toyHost();
    auto v = host->validateGenesis(c.state);
    ASSERT_FALSE(v) << c.state;
    EXPECT_TRUE(v.error().text().starts_with(c.error)) << v.error().text();
    auto r = host->initChain(c.state);
    ASSERT_FALSE(r) << c.state;
    // This matters most for the duplicate case: its first entry is a valid 1 akvl for this same
    // account, and it must not remain after the second is refused.
    EXPECT_EQ(balanceOf(*host, account(1)), 0) << c.state;
  }
}

namespace fg = cosmos::feegrant::v1beta1;

// An expiresUnix of 0 leaves the expiration field unset, which makes an allowance without an end.
// It does not mean expiry at time zero.
fg::BasicAllowance basicAllowance(std::string amount, int64_t expiresUnix) {
  fg::BasicAllowance a;
  auto* limit = a.add_spend_limit();
  limit->set_denom("akvl");
  limit->set_amount(std::move(amount));
  if (expiresUnix != 0) a.mutable_expiration()->set_seconds(expiresUnix);
  return a;
}

// The allowance of the pair on committed state, in its stored bytes; empty when there is none.
Bytes allowanceBytes(ChainHost& host, const Bytes& granter, const Bytes& grantee) {
  auto v = host.queryView();
  auto a = host.feeGrant().GetAllowance(v.ctx, granter, grantee);
  // Packing into an Any puts the type URL into the bytes too, so equal bytes mean the same
  // allowance type as well as the same limits and expiration.
  return a ? chain::marshal(chain::packAny(**a)) : Bytes{};
}

// Exports two allowances to bob, one that ends at t0 + 100 and one without an end, and brings both
// up on a host whose clock starts at t0 + 500.
TEST(ChainHostGenesisTest, FeeAllowancesGoOutAndComeBackWithTheBank) {
  const Bytes alice = account(1), bob = account(2), carol = account(3);
  // Default options give the same start time that toyHost() uses for the first host, so
  // expirations can be set relative to it.
  const int64_t t0 = ChainHostOptions{}.genesisTimeUnix;
  auto host = toyHost();
  ASSERT_TRUE(host->initChain());
  ASSERT_TRUE(host->write([&](chain::Context& ctx) -> Result<void> {
    if (auto r = host->feeGrant().GrantAllowance(ctx, alice, bob, basicAllowance("250", t0 + 100));
        !r) {
      return r;
    }
    return host->feeGrant().GrantAllowance(ctx, carol, bob, basicAllowance("7", 0));
  }));
  auto exported = host->exportGenesis();
  ASSERT_TRUE(exported) << exported.error().text();
  const auto doc = nlohmann::ordered_json::parse(*exported);
  ASSERT_TRUE(doc.contains("feegrant")) << *exported;
  ASSERT_EQ(doc["feegrant"]["allowances"].size(), 2u);
  EXPECT_EQ(doc["feegrant"]["allowances"][0]["granter"], bech(alice));
  EXPECT_EQ(doc["feegrant"]["allowances"][0]["allowance"]["@type"],
            "/cosmos.feegrant.v1beta1.BasicAllowance");

  // Restarted after the first allowance's expiration: it still comes back as it was, so what
  // is left of it stays readable.
  auto second = toyHost(ChainHostOptions{.genesisTimeUnix = t0 + 500});
  ASSERT_TRUE(second->validateGenesis(*exported));
  auto started = second->initChain(*exported);
  ASSERT_TRUE(started) << started.error().text();
  for (const auto& granter : {alice, carol}) {
    const Bytes before = allowanceBytes(*host, granter, bob);
    // Without this check, two missing allowances would compare as equal empty bytes and the test
    // would pass.
    ASSERT_FALSE(before.empty());
    EXPECT_EQ(allowanceBytes(*second, granter, bob), before);
  }
  EXPECT_EQ(*second->exportGenesis(), *exported);
  // Spends carol's limit exactly, 7 - 7 = 0, which removes the allowance instead of leaving one
  // with a zero limit. It also shows that an imported allowance can be used.
  ASSERT_TRUE(second->write([&](chain::Context& ctx) {
    return second->feeGrant().UseGrantedFees(ctx, carol, bob, Coins::of("akvl", 7));
  }));
  EXPECT_TRUE(allowanceBytes(*second, carol, bob).empty());
}

TEST(ChainHostGenesisTest, BadFeeGrantSectionsAreRefusedAndNothingIsKept) {
  const std::string alice = bech(account(1)), bob = bech(account(2));
  // Builds one well-formed entry that the cases then spoil in one place. The extra braces around
  // the coin make spend_limit an array with a single object, which is why badLimit can index it
  // with [0].
  auto grant = [](const std::string& granter, const std::string& grantee, std::string type) {
    return nlohmann::ordered_json{
        {"granter", granter},
        {"grantee", grantee},
        {"allowance",
         {{"@type", std::move(type)}, {"spend_limit", {{{"denom", "akvl"}, {"amount", "5"}}}}}}};
  };
  const std::string basic = "/cosmos.feegrant.v1beta1.BasicAllowance";
  auto section = [&](std::vector<nlohmann::ordered_json> grants) {
    // Starting from an explicit array keeps a list of entries from being read as an object, which
    // the brace syntax of this JSON library can do.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto& g : grants) list.push_back(std::move(g));
    return nlohmann::ordered_json{{"feegrant", {{"allowances", list}}}}.dump();
  };
  auto notAllowance = grant(alice, bob, "/cosmos.bank.v1beta1.MsgSend");
  // MsgSend has no such field, so it is taken out to leave the message type as the one thing to
  // refuse.
  notAllowance["allowance"].erase("spend_limit");
  auto badLimit = grant(alice, bob, basic);
  badLimit["allowance"]["spend_limit"][0]["amount"] = "-5";
  struct Case {
    std::string state;
    std::string error;
  };
  // In the last case entry 1 is the reverse pair, bob to alice, and is accepted because direction
  // counts. Entry 2 repeats entry 0, so the error names index 2.
  const std::vector<Case> cases = {
      {R"({"feegrant":{"allowances":7}})", "fee-grant genesis: "},
      {section({grant("kvl1nope", bob, basic)}), "fee-grant genesis: allowances[0]: granter: "},
      {section({grant(alice, "", basic)}), "fee-grant genesis: allowances[0]: grantee: "},
      {section({notAllowance}), "fee-grant genesis: allowances[0]: "},
      {section({badLimit}), "fee-grant genesis: allowances[0]: "},
      {section({grant(alice, bob, basic), grant(bob, alice, basic), grant(alice, bob, basic)}),
       "fee-grant genesis: allowances[2]: duplicate allowance of " + alice + " to " + bob},
  };
  for (const auto& c : cases) {
    // Adds the case's state to the message of a failure below, including those checks that print
    // nothing of their own.
    SCOPED_TRACE(c.state);
    auto host = toyHost();
    auto v = host->validateGenesis(c.state);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().text().starts_with(c.error)) << v.error().text();
    auto r = host->initChain(c.state);
    ASSERT_FALSE(r);
    // initChain reports the same error as validateGenesis, with the failing section's name put in
    // front.
    EXPECT_TRUE(r.error().text().starts_with("init genesis of feegrant: " + c.error))
        << r.error().text();
    // In the duplicate case this very pair was valid as entry 0, so finding nothing shows that
    // entries before the bad one are dropped too.
    EXPECT_TRUE(allowanceBytes(*host, account(1), account(2)).empty());
  }
}

// After initChain the height is one below the initial height, 501 - 1 = 500, so the first block is
// 501 itself.
TEST(ChainHostGenesisTest, AChainWithAnInitialHeightGoesOnFromIt) {
  auto host = toyHost(ChainHostOptions{.initialHeight = 501});
  ASSERT_TRUE(host->initChain());
  EXPECT_EQ(host->height(), 500);
  auto block = host->runBlock();
  ASSERT_TRUE(block) << block.error().text();
  EXPECT_EQ(block->height, 501);
  EXPECT_EQ(host->height(), 501);
}

// Schedules an upgrade "v2" for height 3 that writes a key through the toy module's own handler.
// The callback reads failing_ when it runs, so a test can still set it after the constructor has
// registered the upgrade.
class ChainHostUpgradeTest : public ::testing::Test {
 protected:
  ChainHostUpgradeTest() : host_(toyHost()) {
    host_->addUpgrade("v2", 3, [this](chain::Context& ctx) -> Result<void> {
      ++runs_;
      ctx.events().emit("upgrade_ran", {{"height", std::to_string(ctx.height())}});
      // The message passed here selects the handler; the handler then runs on the upgrade's own
      // context, so its write belongs to the block being upgraded.
      auto r = host_->router().Handler(put(alice_, "migrated", "yes"));
      if (r == nullptr) return fail("no put handler");
      if (auto out = (*r)(ctx, put(alice_, "migrated", "yes")); !out) return fail(out.error());
      // Comes after the put on purpose: the failure then has a write to undo.
      if (failing_) return fail("asked to fail");
      return {};
    });
    EXPECT_TRUE(host_->initChain());
  }

  // Get fails for a key that is not stored, so the success of the query is the answer and the
  // value is not looked at.
  bool hasMigratedKey() {
    pb::QueryGetRequest q;
    q.set_key("migrated");
    return bool(host_->query<pb::QueryGetResponse>("/korvel.toy.v1.Query/Get", q));
  }

  std::unique_ptr<ChainHost> host_;
  Bytes alice_ = account(1);
  int runs_ = 0;
  bool failing_ = false;
};

// Blocks 1 and 2 leave the counter at 0, block 3 raises it to 1 and block 4 does not raise it
// again. The upgrade's event comes first among the begin events, which shows it ran ahead of the
// modules' hooks.
TEST_F(ChainHostUpgradeTest, RunsOnceAtItsHeightBeforeTheBlockHooks) {
  ASSERT_TRUE(host_->runBlock());
  ASSERT_TRUE(host_->runBlock());
  EXPECT_EQ(runs_, 0);
  auto third = host_->runBlock();
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_EQ(runs_, 1);
  ASSERT_FALSE(third->beginEvents.empty());
  EXPECT_EQ(third->beginEvents.front().type, "upgrade_ran");
  EXPECT_EQ(*third->beginEvents.front().find("height"), "3");
  EXPECT_TRUE(hasMigratedKey());
  ASSERT_TRUE(host_->runBlock());
  EXPECT_EQ(runs_, 1);
}

TEST_F(ChainHostUpgradeTest, AFailingUpgradeFailsTheBlockAndKeepsNothing) {
  failing_ = true;
  ASSERT_TRUE(host_->runBlock());
  ASSERT_TRUE(host_->runBlock());
  auto third = host_->runBlock();
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "upgrade v2 at height 3: asked to fail");
  // The failed block leaves the chain as block 2 left it: the height does not move, no block stays
  // open, and the key written before the failure is gone.
  EXPECT_EQ(host_->height(), 2);
  EXPECT_FALSE(host_->blockOpen());
  EXPECT_FALSE(hasMigratedKey());
}

}  // namespace
}  // namespace korvel::testing
