/*
 * Tests the bank keeper on a store mounted for each test: transfers, module accounts, minting and
 * burning, overflow, refused addresses and the transfer event, and then the rules for building
 * coin lists. The fixture registers three module accounts and funds one user, so the expected
 * numbers start from 100akvl and 5uatom. Calls within a test share that state, and the
 * table-driven cases build on one another, so reordering them can change the results.
 */
#include <gtest/gtest.h>

#include "chain/bank.h"
#include "chain/test_support.h"
#include "cosmos/bank/v1beta1/tx.pb.h"

namespace korvel::chain {
namespace {

using testing::addr;

// GoogleTest builds a new fixture for each test, so no balance carries over from one test to the
// next. Member order matters: f_ must exist before key_ is mounted from it, and key_ and accounts_
// before bank_ is built from them.
class BankTest : public ::testing::Test {
 protected:
  BankTest() : key_(f_.root.mount("bank")), bank_(key_, accounts_) {
    accounts_.addModuleAccount("storage");
    accounts_.addModuleAccount("mint", {Permission::Minter});
    accounts_.addModuleAccount("korvel", {Permission::Burner});
    Context ctx = f_.ctx();
    EXPECT_TRUE(bank_.fundAccount(ctx, alice_, Coins::of("akvl", 100).add(Coins::of("uatom", 5))));
  }

  math::Int bal(BytesView a, const std::string& denom) {
    return bank_.GetBalance(f_.ctx(), a, denom).amount;
  }
  math::Int supply(const std::string& denom) { return bank_.GetSupply(f_.ctx(), denom).amount; }

  testing::BlockFixture f_;
  const StoreKey& key_;
  AccountKeeper accounts_;
  BankKeeper bank_;
  Bytes alice_ = addr(1);
  Bytes bob_ = addr(2);
};

TEST_F(BankTest, ModuleAddressIsTheHashOfItsName) {
  // First 20 bytes of SHA-256("storage").
  EXPECT_EQ(accounts_.GetModuleAddress("storage"), moduleAddress("storage"));
  EXPECT_EQ(moduleAddress("storage").size(), 20u);
  // This name is not registered in the fixture: moduleAddress works from the name alone, while
  // GetModuleAddress gives empty bytes for an unregistered module.
  EXPECT_EQ(accAddressToBech32(moduleAddress("fee_collector")).substr(0, 7), "korvel1");
  EXPECT_TRUE(accounts_.GetModuleAddress("nobody").empty());
}

TEST_F(BankTest, TransfersMoveAllOrNothing) {
  Context ctx = f_.ctx();
  struct Case {
    std::string name;
    Coins coins;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"within balance", Coins::of("akvl", 40), true},
      {"second denomination short", Coins::of("akvl", 10).add(Coins::of("uatom", 6)), false},
      {"exact rest", Coins::of("akvl", 60).add(Coins::of("uatom", 5)), true},
      {"now empty", Coins::of("akvl", 1), false},
      {"empty list", Coins{}, true},
  };
  // The rows run in order on the same balances: 40 leaves 60akvl, the short transfer changes
  // nothing, and 60akvl with 5uatom empties the account, so even 1akvl is refused after that.
  for (const auto& c : cases) {
    auto before =
        std::make_pair(bank_.GetAllBalances(ctx, alice_), bank_.GetAllBalances(ctx, bob_));
    // A refused transfer must leave no event behind, so the count is compared as well as the
    // balances.
    size_t events = f_.events.events().size();
    auto r = bank_.SendCoins(ctx, alice_, bob_, c.coins);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_TRUE(r.error().is(kErrInsufficientFunds)) << c.name;
      EXPECT_EQ(bank_.GetAllBalances(ctx, alice_), before.first) << c.name;
      EXPECT_EQ(bank_.GetAllBalances(ctx, bob_), before.second) << c.name;
      EXPECT_EQ(f_.events.events().size(), events) << c.name;
    }
  }
  EXPECT_EQ(bal(alice_, "akvl"), 0);
  EXPECT_EQ(bal(bob_, "akvl"), 100);
  EXPECT_EQ(bal(bob_, "uatom"), 5);
  EXPECT_EQ(supply("akvl"), 100);

  auto r = bank_.SendCoins(ctx, alice_, bob_, Coins::of("akvl", 7));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "spendable balance 0akvl is smaller than 7akvl: insufficient funds");
}

TEST_F(BankTest, ModuleAccountsMoveAndPermissionsGateMintAndBurn) {
  Context ctx = f_.ctx();
  // After these three moves alice_ holds 70akvl, storage 30 - 10 - 5 = 15, korvel 10 and bob_ 5,
  // which the limits in the cases below rely on.
  ASSERT_TRUE(bank_.SendCoinsFromAccountToModule(ctx, alice_, "storage", Coins::of("akvl", 30)));
  ASSERT_TRUE(bank_.SendCoinsFromModuleToModule(ctx, "storage", "korvel", Coins::of("akvl", 10)));
  ASSERT_TRUE(bank_.SendCoinsFromModuleToAccount(ctx, "storage", bob_, Coins::of("akvl", 5)));
  EXPECT_EQ(bal(accounts_.GetModuleAddress("storage"), "akvl"), 15);
  EXPECT_EQ(bal(bob_, "akvl"), 5);

  struct Case {
    std::string name;
    std::function<Result<void>()> op;
    const RegisteredError* err;  // null: succeeds
  };
  const std::vector<Case> cases = {
      {"mint by minter", [&] { return bank_.MintCoins(ctx, "mint", Coins::of("akvl", 50)); },
       nullptr},
      {"mint without permission",
       [&] { return bank_.MintCoins(ctx, "storage", Coins::of("akvl", 1)); }, &kErrUnauthorized},
      {"burn by burner", [&] { return bank_.BurnCoins(ctx, "korvel", Coins::of("akvl", 4)); },
       nullptr},
      {"burn more than held", [&] { return bank_.BurnCoins(ctx, "korvel", Coins::of("akvl", 7)); },
       &kErrInsufficientFunds},
      {"burn without permission",
       [&] { return bank_.BurnCoins(ctx, "storage", Coins::of("akvl", 1)); }, &kErrUnauthorized},
      {"unknown module",
       [&] {
         return bank_.SendCoinsFromAccountToModule(ctx, alice_, "ghost", Coins::of("akvl", 1));
       },
       &kErrUnknownAddress},
      {"module short",
       [&] {
         return bank_.SendCoinsFromModuleToAccount(ctx, "storage", bob_, Coins::of("akvl", 16));
       },
       &kErrInsufficientFunds},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    if (c.err == nullptr) {
      // The streamed text is evaluated only when the check fails, so error() is not called on a
      // success.
      EXPECT_TRUE(r) << c.name << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().is(*c.err)) << c.name << ": " << r.error().text();
    }
  }
  // Only the permitted mint and burn change the supply, giving 146; the sum below is 70 + 5 + 15 +
  // 50 + 6.
  EXPECT_EQ(supply("akvl"), 100 + 50 - 4);
  EXPECT_EQ(bal(accounts_.GetModuleAddress("korvel"), "akvl"), 6);
  EXPECT_EQ(bal(accounts_.GetModuleAddress("mint"), "akvl"), 50);
  // The supply equals the sum of balances.
  math::Int sum = bal(alice_, "akvl") + bal(bob_, "akvl");
  for (auto m : {"storage", "mint", "korvel"}) sum += bal(accounts_.GetModuleAddress(m), "akvl");
  EXPECT_EQ(sum, supply("akvl"));
}

TEST_F(BankTest, OverflowThrowsBeforeAnyWrite) {
  // Balances never exceed the supply, so only new coins can overflow.
  Context ctx = f_.ctx();
  // Together with the 100akvl from the fixture this brings the supply exactly to the maximum, so
  // one more akvl overflows.
  ASSERT_TRUE(bank_.fundAccount(ctx, bob_, Coins::of("akvl", math::Int::maxValue() - 100)));
  EXPECT_EQ(supply("akvl"), math::Int::maxValue());
  Bytes mint = accounts_.GetModuleAddress("mint");
  EXPECT_THROW((void)bank_.MintCoins(ctx, "mint", Coins::of("akvl", 1).add(Coins::of("uatom", 1))),
               math::AmountOverflow);
  EXPECT_TRUE(bank_.GetAllBalances(ctx, mint).empty());
  // The uatom part would fit on its own; a supply still at 5 shows that the mint wrote neither
  // denomination.
  EXPECT_EQ(supply("uatom"), 5);
  EXPECT_TRUE(f_.events.events().empty());
}

TEST_F(BankTest, AddressesThatCannotBeKeyedAreRefused) {
  Context ctx = f_.ctx();
  // The store key keeps the address length in one byte, so 255 is the longest length it can hold
  // and 256 does not fit.
  Bytes huge(256, 7);
  EXPECT_THROW((void)bank_.SendCoins(ctx, alice_, huge, Coins::of("akvl", 1)),
               std::invalid_argument);
  EXPECT_THROW((void)bank_.GetBalance(ctx, Bytes{}, "akvl"), std::invalid_argument);
  EXPECT_EQ(bal(alice_, "akvl"), 100);
}

TEST_F(BankTest, TransferEventNamesBothSides) {
  Context ctx = f_.ctx();
  ASSERT_TRUE(bank_.SendCoins(ctx, alice_, bob_, Coins::of("akvl", 3)));
  ASSERT_EQ(f_.events.events().size(), 1u);
  const Event& e = f_.events.events()[0];
  EXPECT_EQ(e.type, "transfer");
  EXPECT_EQ(e.attributes, (std::vector<Attribute>{{"recipient", accAddressToBech32(bob_)},
                                                  {"sender", accAddressToBech32(alice_)},
                                                  {"amount", "3akvl"}}));
}

TEST(Coins, MakeSortsAndRefusesBadLists) {
  auto ok = Coins::make({{"uatom", 2}, {"akvl", 1}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->toString(), "1akvl,2uatom");
  EXPECT_FALSE(Coins::make({{"akvl", 0}}));
  EXPECT_FALSE(Coins::make({{"akvl", -1}}));
  // A repeated denomination is refused, not summed; add is what sums, as the last line shows with
  // 2 + 3 = 5.
  EXPECT_FALSE(Coins::make({{"akvl", 1}, {"akvl", 2}}));
  EXPECT_FALSE(Coins::make({{"1bad", 1}}));
  // Coins::of turns a zero amount into an empty list, where make refuses it.
  EXPECT_TRUE(Coins::of("akvl", 0).empty());
  EXPECT_EQ(Coins::of("akvl", 2).add(Coins::of("akvl", 3)).amountOf("akvl"), 5);
}

}  // namespace
}  // namespace korvel::chain
