/*
 * Checks how the storage keeper handles parameters, reward pools, intents, service fees, miner
 * totals and providers. The tests run on a shared fixture: k() gives the keeper, ctx() the
 * context, kv() the raw store and host_ the accounts, bank and logs around them. A test writes
 * through the keeper, then reads back through it or straight from the store, because the stored
 * bytes and the returned value can differ. State builds up within a test, so the order of steps
 * matters: later balances and totals are sums over earlier ones.
 */
#include "x/storage/keeper/core/keeper.h"

#include <gtest/gtest.h>

#include "util/endian.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/params.h"

namespace korvel::storage {
namespace {

using testing::bech;
using testing::kDenom;
using testing::KeeperTest;

// Generated protobuf classes have no operator==, so the tests treat equal serialized bytes as
// equal messages.
std::string wire(const google::protobuf::Message& m) { return m.SerializeAsString(); }

TEST_F(KeeperTest, ParamsWithoutARecordAreTheDefaultsUnnormalized) {
  auto p = k().GetParams(ctx());
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(wire(*p), wire(DefaultParams()));
}

TEST_F(KeeperTest, StoredServiceFeesFallBackOnlyWhenAllAreZero) {
  v1::Params allZero = DefaultParams();
  v1::ServiceFees* fees = allZero.mutable_service_fees();
  // Clear leaves the other fees unset while transfer and renew become "0". Both forms must count
  // as zero for the defaults to replace the set.
  fees->Clear();
  fees->set_transfer("0");
  fees->set_renew("0");
  ASSERT_TRUE(k().SetParams(ctx(), allZero));
  auto read = k().GetParams(ctx());
  ASSERT_TRUE(read);
  EXPECT_EQ(wire(read->service_fees()), wire(DefaultServiceFees()));

  v1::Params oneFee = allZero;
  // One non-zero fee keeps the whole stored set, so the transfer fee read below is a real "0" and
  // is not replaced by its default.
  oneFee.mutable_service_fees()->set_settle("7");
  ASSERT_TRUE(k().SetParams(ctx(), oneFee));
  read = k().GetParams(ctx());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->service_fees().settle(), "7");
  EXPECT_EQ(read->service_fees().transfer(), "0");
  EXPECT_EQ(read->service_fees().create_intent(), "0");  // absent amounts are stored as 0

  // What is stored is the set as given; the read is normalised.
  v1::Params zeroed = oneFee;
  zeroed.set_max_pending_intents(0);
  ASSERT_TRUE(k().SetParams(ctx(), zeroed));
  v1::Params stored;
  // Decodes the raw record, because GetParams would show 16 where the store holds 0.
  ASSERT_TRUE(decodeRecord(*kv().get(singletonKey(kParamsKey)), stored));
  EXPECT_EQ(stored.max_pending_intents(), 0u);
  EXPECT_EQ(k().GetParams(ctx())->max_pending_intents(), 16u);
}

TEST_F(KeeperTest, BadStoredRecordsAreErrorsForParamsAndPools) {
  // A lone 0xff is a varint with its continuation bit set and no next byte, so it cannot be
  // parsed. A damaged record must fail and not fall back to the defaults that an absent one gives.
  kv().set(singletonKey(kParamsKey), Bytes{0xff});
  EXPECT_FALSE(k().GetParams(ctx()));
  v1::Miner m = testing::activeMiner(bech(1));
  EXPECT_FALSE(k().SetMiner(ctx(), m));  // the parameters are read before anything is written
  EXPECT_FALSE(k().GetMiner(ctx(), bech(1)));

  // Pools not yet stored read as an empty message, in contrast to the damaged record below.
  auto none = k().GetRewardPools(ctx());
  ASSERT_TRUE(none);
  EXPECT_EQ(wire(*none), wire(v1::RewardPools{}));
  // The tag announces field 1 with 5 bytes of content and none follow, so decoding fails.
  kv().set(singletonKey(kRewardPoolsKey), Bytes{0x0a, 0x05});
  EXPECT_FALSE(k().GetRewardPools(ctx()));

  v1::RewardPools pools;
  pools.set_slashed_compensation("-x");
  EXPECT_FALSE(k().SetRewardPools(ctx(), pools));  // an amount that cannot be encoded
}

TEST_F(KeeperTest, IntentIdsHashSignerRootHeightAndCounter) {
  const std::string first = k().NextIntentID(ctx(), "korvel1signer", "root");
  // Signer and root repeat the first call, so it is the advancing counter that keeps the two ids
  // apart.
  const std::string second = k().NextIntentID(ctx(), "korvel1signer", "root");
  EXPECT_EQ(first, "intent_bf2f855dae9cf90911664c6552d2d97ecfa9c5a220185294c3d841559fcfa292");
  EXPECT_EQ(second, "intent_cf56304e98cf3ed02d1fa064bf2ace6ed756b926f450faaef74630fb2018ed37");
  // The counter is stored as 8 big-endian bytes and stands at 2 after two ids.
  EXPECT_EQ(hexEncode(*kv().get(singletonKey(kIntentCounterKey))), "0000000000000002");
}

TEST_F(KeeperTest, SetIntentMovesOwnerAndRootEntries) {
  v1::Intent i = testing::paidIntent("intent_a", bech(1));
  putIntent(i);
  auto ids = [&](const std::string& user) {
    std::vector<std::string> out;
    auto r = k().IterateUserIntents(ctx(), user, [&](const v1::Intent& x) {
      out.push_back(x.intent_id());
      return false;
    });
    EXPECT_TRUE(r);
    return out;
  };
  EXPECT_EQ(ids(bech(1)), std::vector<std::string>{"intent_a"});

  // Only the status changes here, so the rewrite must neither drop the index entry nor add a
  // second one.
  i.set_status(std::string(kIntentExpired));
  putIntent(i);
  EXPECT_EQ(ids(bech(1)), std::vector<std::string>{"intent_a"});
  EXPECT_EQ(*k().IntentsByFileRoot(ctx(), "root-intent_a"), std::vector<std::string>{"intent_a"});

  // Owner and root change together. The entries under the old values must go, or bech(1) would
  // still list an intent that now belongs to bech(2).
  i.set_user(bech(2));
  i.set_file_root("other");
  putIntent(i);
  EXPECT_TRUE(ids(bech(1)).empty());
  EXPECT_EQ(ids(bech(2)), std::vector<std::string>{"intent_a"});
  EXPECT_TRUE(k().IntentsByFileRoot(ctx(), "root-intent_a")->empty());
  EXPECT_EQ(*k().IntentsByFileRoot(ctx(), "other"), std::vector<std::string>{"intent_a"});
  // A user without intents gives an empty list and a successful result, since the helper also
  // expects success.
  EXPECT_TRUE(ids(bech(3)).empty());
}

TEST_F(KeeperTest, ServiceFees) {
  const Bytes payer = testing::account(7);
  ASSERT_TRUE(host_.fund(payer, chain::Coins::of(std::string(kDenom), math::Int(100))));
  const size_t before = ctx().events().events().size();
  // An absent, zero or negative fee succeeds without moving coins.
  for (const Amount& nothing : {Amount::absent(), Amount(0), Amount(-5)}) {
    EXPECT_TRUE(k().chargeServiceFee(ctx(), payer, nothing));
  }
  EXPECT_EQ(ctx().events().events().size(), before);  // no transfer, no event

  // The payer holds 100, so 101 is the smallest amount that fails. The error must keep its type as
  // well as the added "service fee: " text.
  auto broke = k().chargeServiceFee(ctx(), payer, Amount(101));
  ASSERT_FALSE(broke);
  EXPECT_TRUE(broke.error().is(ErrInsufficientFunds));
  EXPECT_TRUE(broke.error().text().starts_with("service fee: ")) << broke.error().text();
  EXPECT_TRUE(broke.error().text().ends_with(": insufficient funds")) << broke.error().text();

  ASSERT_TRUE(k().chargeServiceFee(ctx(), payer, Amount(40)));
  const Bytes feepool = host_.accounts().GetModuleAddress("feepool");
  EXPECT_EQ(host_.bank().GetBalance(ctx(), feepool, kDenom).amount, math::Int(40));
  EXPECT_EQ(host_.bank().GetBalance(ctx(), payer, kDenom).amount, math::Int(60));

  // Moves the payer's remaining 60 into the module account, which pays the next fees.
  ASSERT_TRUE(host_.bank().SendCoinsFromAccountToModule(
      ctx(), payer, "storage", chain::Coins::of(std::string(kDenom), math::Int(60))));
  ASSERT_TRUE(k().chargeServiceFeeFromModule(ctx(), Amount(25)));
  // The module has 60 - 25 = 35 left, so 36 is one too many. The fee pool therefore stays at 40 +
  // 25 = 65.
  EXPECT_FALSE(k().chargeServiceFeeFromModule(ctx(), Amount(36)));
  EXPECT_EQ(host_.bank().GetBalance(ctx(), feepool, kDenom).amount, math::Int(65));

  // Keeps only the module's own events, so those of other modules do not affect the count. The two
  // entries match the two successful charges; the refused ones leave none.
  std::vector<chain::Event> fees;
  for (const auto& e : ctx().events().events()) {
    if (e.type.starts_with("korvel.storage.")) fees.push_back(e);
  }
  ASSERT_EQ(fees.size(), 2u);
  EXPECT_EQ(fees[0], (chain::Event{"korvel.storage.service_fee",
                                   {{"payer", bech(7)}, {"amount_wei", "40"}}}));
  EXPECT_EQ(fees[1], (chain::Event{"korvel.storage.service_fee",
                                   {{"payer", "storage"}, {"amount_wei", "25"}}}));
  // A negative escrow amount throws instead of returning an error, while zero gives an empty coin
  // set.
  EXPECT_THROW(k().escrowCoinsInt(math::Int(-1)), std::invalid_argument);
  EXPECT_TRUE(k().escrowCoinsInt(math::Int(0)).empty());
}

TEST_F(KeeperTest, NetworkTotalsFollowMinerWrites) {
  v1::Miner a = testing::activeMiner(bech(1));
  a.set_stake(kvlWei(10).value().toString());  // backs 10 GB at the default rate
  a.set_stored_bytes(4'000'000'000);
  putMiner(a);
  EXPECT_FALSE(k().aggregate(ctx(), kNetworkStoredWeightKey));  // absent totals stay absent
  EXPECT_FALSE(k().aggregate(ctx(), kAuditWeightKey));

  // Storing the parameters creates both totals from the miners already present: 4 GB held by the
  // first miner, within the 10 GB its stake backs.
  ASSERT_TRUE(k().SetParams(ctx(), DefaultParams()));
  EXPECT_EQ(k().aggregate(ctx(), kNetworkStoredWeightKey), 4'000'000'000u);
  EXPECT_EQ(k().aggregate(ctx(), kAuditWeightKey), 4'000'000'000u);

  v1::Miner b = testing::activeMiner(bech(2));
  b.set_stake(kvlWei(1).value().toString());
  b.set_stored_bytes(5'000'000'000);  // capped at 1 GB by its stake
  putMiner(b);
  // The second miner adds its capped 1 GB and not the 5 GB it holds: 4 + 1 = 5.
  EXPECT_EQ(k().aggregate(ctx(), kNetworkStoredWeightKey), 5'000'000'000u);

  // A degraded miner leaves the network total, which drops to 4 GB, but still counts for audits,
  // where the sum stays 5 GB.
  b.set_status(std::string(kMinerDegraded));
  putMiner(b);
  EXPECT_EQ(k().aggregate(ctx(), kNetworkStoredWeightKey), 4'000'000'000u);
  EXPECT_EQ(k().aggregate(ctx(), kAuditWeightKey), 5'000'000'000u);

  // A degraded miner whose stake backs nothing still weighs 1 for audits.
  b.clear_stake();
  putMiner(b);
  EXPECT_EQ(k().aggregate(ctx(), kAuditWeightKey), 4'000'000'001u);

  // A stored total of another length reads as absent and is not adjusted.
  kv().set(singletonKey(kAuditWeightKey), Bytes{1, 2, 3});
  EXPECT_FALSE(k().aggregate(ctx(), kAuditWeightKey));
  putMiner(a);
  EXPECT_EQ(hexEncode(*kv().get(singletonKey(kAuditWeightKey))), "010203");
}

TEST_F(KeeperTest, ProvidersAndHostWiring) {
  v1::StorageProviderRecord p;
  p.set_miner_address(bech(3));
  p.set_endpoint("https://m3.example");
  ASSERT_TRUE(k().SetProvider(ctx(), p));
  EXPECT_EQ(k().GetProvider(ctx(), bech(3))->endpoint(), "https://m3.example");
  EXPECT_FALSE(k().GetProvider(ctx(), bech(4)));

  EXPECT_EQ(k().Authority(), bech(0xa0));
  EXPECT_EQ(k().FeeDenom(), "akvl");
  EXPECT_EQ(k().challengeBatch(), 500);
  EXPECT_EQ(k().feeGrant(), nullptr);
  // The fee grant keeper starts as null and is wired in later through the setter, shown here on a
  // copy of the keeper.
  Keeper copy = k();
  copy.SetFeeGrantKeeper(host_.feeGrant());
  EXPECT_EQ(copy.feeGrant(), &host_.feeGrant());

  k().Logger(ctx()).Info("hello");
  auto records = host_.logs().records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().fields,
            (std::vector<std::pair<std::string, std::string>>{{"module", "x/storage"}}));
}

}  // namespace
}  // namespace korvel::storage
