// The storage module on the chain test host with the services this build has: miners register,
// an intent is placed and paid, miners leave, a delete task is confirmed, all through real
// transactions and blocks, checked on committed state and events.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "chain/address.h"
#include "chain/store.h"
#include "korvel/storage/v1/tx.pb.h"
#include "testing/chain_host/chain_host.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/deals/delete_tasks.h"
#include "x/storage/keeper/supervision/miner_fixture.h"
#include "x/storage/module_fixture.h"
#include "x/storage/types/params.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage::testing {
namespace scenario_test {

using ::korvel::testing::Tx;

// Equal to the minimum that start() sets, so each registration meets the stake rule with nothing
// to spare.
constexpr int64_t kStake = 5000;
constexpr uint64_t kCapacity = 1ull << 40;
// Ten seconds past genesis, which leaves the first block of a scenario later than the genesis
// time. The other times are offsets from this one.
constexpr int64_t kT0 = kGenesisTime + 10;

// 32 equal bytes become 64 hex digits; a fill of 0x01 gives "01" repeated 32 times. Different
// fills therefore give different roots.
std::string rootHex(uint8_t fill) { return hexEncode(Bytes(32, fill)); }

class StorageScenario : public StorageHostTest<ModuleServices> {
 protected:
  // The order of steps matters: p refers into g, the defaults are copied in first because that
  // assignment would wipe earlier overrides, and the JSON is taken last so that it carries them
  // all. A cooldown of 0 lets a miner exit within its own leave transaction.
  void start(int64_t cooldown) {
    v1::GenesisState g;
    v1::Params& p = *g.mutable_params();
    p = DefaultParams();
    p.set_min_miner_stake(std::to_string(kStake));
    p.set_min_miner_capacity_bytes(1000);
    p.set_miner_cooldown_seconds(cooldown);
    p.set_reward_capacity_bytes_per_kvl(0);  // capacity not capped by the small test stakes
    p.set_base_fee_per_byte_per_day("1");
    p.set_fixed_fee_per_intent("100");
    p.set_create_intent_fee_per_gib("7");
    *p.mutable_service_fees() = v1::ServiceFees{};
    // Set only after the whole fee group was reset, so create_intent is the one service fee that
    // is not at its empty default.
    p.mutable_service_fees()->set_create_intent("3");
    StorageHostTest::start(*host_.codec().toJson(g));
  }

  Secp256k1PrivateKey key(int n) { return keyOf("miner-" + std::to_string(n)); }
  Bytes minerAccount(int n) { return accountOf(key(n)); }

  // Address and public key both come from key(n). The signer of the transaction, the funded
  // account and the registered key thus belong together for the same n.
  v1::MsgRegisterMiner registration(int n) {
    v1::MsgRegisterMiner m;
    m.set_signer(chain::accAddressToBech32(minerAccount(n)));
    m.set_endpoint(fmt::format("https://miner-{}.example.net", n));
    m.set_capacity_bytes(kCapacity);
    m.set_stake(std::to_string(kStake));
    m.set_public_key(compressedHex(key(n)));
    return m;
  }

  ::korvel::testing::TxResult deliverOne(const Tx& tx, int64_t timeUnix) {
    // A refused transaction does not fail the block: the refusal comes back in the code and log of
    // its result, which the caller checks. Only a block that could not run is reported here, by
    // EXPECT, since ASSERT cannot be used in a function that returns a value.
    auto b = host_.runBlock({tx}, {.timeUnix = timeUnix});
    EXPECT_TRUE(b) << b.error().text();
    return b ? b->txs.at(0) : ::korvel::testing::TxResult{};
  }

  // Miners are numbered from 1, and all register in one block, so they share the same registration
  // time. Funding comes first because each stake of 5000 is taken from the miner's 1,000,000.
  void registerMiners(int n, int64_t timeUnix) {
    std::vector<Tx> txs;
    for (int i = 1; i <= n; ++i) {
      ASSERT_TRUE(host_.fund(minerAccount(i), chain::Coins::of(std::string(kDenom), 1'000'000)));
      txs.push_back(Tx::of({minerAccount(i)}, registration(i)));
    }
    auto b = host_.runBlock(txs, {.timeUnix = timeUnix});
    ASSERT_TRUE(b) << b.error().text();
    for (const auto& r : b->txs) ASSERT_TRUE(r.ok()) << r.log;
  }

  v1::MsgCreateIntent intentMsg(const Bytes& user, int segments) {
    v1::MsgCreateIntent m;
    m.set_signer(chain::accAddressToBech32(user));
    // The size is an exact multiple of the segment size, so there is no short last segment. Two
    // segments give 2000 bytes and two roots, filled with 0x01 and 0x02, both unlike the file
    // root's 0xee.
    m.set_file_size(segments * 1000);
    m.set_segment_size(1000);
    m.set_file_root(rootHex(0xee));
    for (int i = 0; i < segments; ++i) m.add_segment_roots(rootHex(static_cast<uint8_t>(i + 1)));
    // Exactly one day, which keeps the per-day part of the fee a whole number.
    m.mutable_policy()->set_duration_seconds(86400);
    return m;
  }

  template <class T>
  T storedRecord(BytesView key) {
    // Each call opens a new view, so it sees the state as of the latest block or write. A missing
    // or undecodable record marks the test as failed but still returns a message, whose fields may
    // be empty in the checks that follow.
    auto view = host_.queryView();
    auto raw = keeper_.store(view.ctx).get(key);
    T out;
    EXPECT_TRUE(raw.has_value()) << hexEncode(key);
    if (raw) {
      EXPECT_TRUE(decodeRecord(*raw, out));
    }
    return out;
  }
  bool storedHas(BytesView key) {
    auto view = host_.queryView();
    return keeper_.store(view.ctx).has(key);
  }
  math::Int balance(BytesView address) {
    auto view = host_.queryView();
    return host_.bank().GetBalance(view.ctx, address, kDenom).amount;
  }

  Bytes user_ = account(0x55);
};

TEST_F(StorageScenario, ThreeMinersTakeTwoShardsEachOfAPaidIntent) {
  start(0);
  registerMiners(3, kT0);
  ASSERT_TRUE(host_.fund(user_, chain::Coins::of(std::string(kDenom), 1'000'000)));
  auto r = deliverOne(Tx::of({user_}, intentMsg(user_, 1)), kT0 + 5);
  ASSERT_TRUE(r.ok()) << r.log;
  auto resp = r.response<v1::MsgCreateIntentResponse>(0);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status(), "pending");
  // Quote: 1 wei/byte/day × 1000 bytes × 1 day + 100.
  EXPECT_EQ(resp->locked_fee(), "1100");

  v1::Intent stored = storedRecord<v1::Intent>(intentKey(resp->intent_id()));
  EXPECT_EQ(stored.storage_status(), "awaiting_upload");
  // One segment makes six shards, which three miners share as two each.
  ASSERT_EQ(stored.assignments_size(), 6);
  std::map<std::string, int> perMiner;
  for (const auto& a : stored.assignments()) ++perMiner[a.miner_address()];
  EXPECT_EQ(perMiner.size(), 3u);
  for (const auto& [miner, n] : perMiner) {
    EXPECT_EQ(n, 2) << miner;
    EXPECT_GT(storedRecord<v1::Miner>(minerKey(miner)).reserved_bytes(), 0u) << miner;
  }
  // The plain create event names its attributes in order, then the typed one follows.
  std::vector<std::string> types;
  for (const auto& e : r.events) types.push_back(e.type);
  auto create = std::find_if(r.events.begin(), r.events.end(), [](const chain::Event& e) {
    return e.type == "korvel.storage.create_intent";
  });
  // Both this check and the one on the next event must be fatal, because the lines after them
  // dereference the iterator.
  ASSERT_NE(create, r.events.end());
  EXPECT_EQ(create->attributes,
            (std::vector<chain::Attribute>{{"intent_id", resp->intent_id()},
                                           {"user", chain::accAddressToBech32(user_)},
                                           {"locked_fee", "1100"}}));
  ASSERT_NE(create + 1, r.events.end());
  EXPECT_EQ((create + 1)->type, "korvel.storage.v1.EventIntentCreated");
  // Escrow, creation fee and the stakes sit in the module accounts.
  EXPECT_EQ(balance(host_.accounts().GetModuleAddress("storage")), math::Int(3 * kStake + 1100));
}

TEST_F(StorageScenario, OneLiveMinerHoldsEveryShard) {
  start(0);
  registerMiners(1, kT0);
  ASSERT_TRUE(host_.fund(user_, chain::Coins::of(std::string(kDenom), 1'000'000)));
  auto r = deliverOne(Tx::of({user_}, intentMsg(user_, 2)), kT0 + 5);
  ASSERT_TRUE(r.ok()) << r.log;
  auto id = r.response<v1::MsgCreateIntentResponse>(0)->intent_id();
  auto stored = storedRecord<v1::Intent>(intentKey(id));
  // Two segments of six shards give 12 assignments. With a single miner registered the placement
  // repeats it instead of refusing the intent.
  ASSERT_EQ(stored.assignments_size(), 12);
  for (const auto& a : stored.assignments()) {
    EXPECT_EQ(a.miner_address(), chain::accAddressToBech32(minerAccount(1)));
  }
}

TEST_F(StorageScenario, AMalformedSignerReachesTheHandlersOwnRefusal) {
  start(0);
  auto m = intentMsg(user_, 1);
  // This text is not a bech32 address, so no account can be derived from it. The transaction is
  // therefore built with an empty signer list, and the expected error is the storage module's own
  // code.
  m.set_signer("storage-user");
  auto r = deliverOne(Tx::of({}, m), kT0);
  EXPECT_EQ(r.codespace, "storage");
  EXPECT_EQ(r.code, 1101u);
  EXPECT_TRUE(r.log.starts_with("invalid signer: ")) << r.log;
}

TEST_F(StorageScenario, AMinerWithoutCooldownLeavesAtOnceAndIsPaidBack) {
  start(0);
  registerMiners(1, kT0);
  const Bytes miner = minerAccount(1);
  const std::string address = chain::accAddressToBech32(miner);
  // Read after registration, when the stake has already left the account. The later difference
  // must then be exactly the 5000 paid back, which also means that leaving costs the miner
  // nothing.
  const math::Int before = balance(miner);
  v1::MsgDeregisterMiner leave;
  leave.set_signer(address);
  auto r = deliverOne(Tx::of({miner}, leave), kT0 + 5);
  ASSERT_TRUE(r.ok()) << r.log;
  EXPECT_EQ(r.response<v1::MsgDeregisterMinerResponse>(0)->status(), "exited");
  auto stored = storedRecord<v1::Miner>(minerKey(address));
  EXPECT_EQ(stored.status(), "exited");
  EXPECT_EQ(amountOf(stored.stake()).value(), math::Int(0));
  EXPECT_EQ(balance(miner), before + math::Int(kStake));
  auto view = host_.queryView();
  const Bytes redeem{0x45};
  // An iterator that is invalid from the start means no key has this prefix: an immediate exit
  // leaves no redemption waiting.
  EXPECT_FALSE(chain::prefixIterator(keeper_.store(view.ctx), redeem)->valid());
}

TEST_F(StorageScenario, AMinerLeavesAfterItsCooldown) {
  start(3600);
  registerMiners(1, kT0);
  const Bytes miner = minerAccount(1);
  const std::string address = chain::accAddressToBech32(miner);
  v1::MsgDeregisterMiner leave;
  leave.set_signer(address);
  auto r = deliverOne(Tx::of({miner}, leave), kT0 + 5);
  ASSERT_TRUE(r.ok()) << r.log;
  EXPECT_EQ(r.response<v1::MsgDeregisterMinerResponse>(0)->status(), "exiting");
  auto stored = storedRecord<v1::Miner>(minerKey(address));
  // While the miner is exiting the stake stays on its record; only the redeem time, counted from
  // the block of the leave transaction, is set.
  EXPECT_EQ(amountOf(stored.stake()).value(), math::Int(kStake));
  EXPECT_EQ(stored.redeem_at_unix(), kT0 + 5 + 3600);
  // The queue key is the prefix byte, the redeem time as eight bytes with the highest first, then
  // the address. A time of 3615 would give six zero bytes, then 0x0e and 0x1f. This byte order
  // makes keys sort by time.
  Bytes want{0x45};
  for (int s = 56; s >= 0; s -= 8) {
    want.push_back(static_cast<uint8_t>(static_cast<uint64_t>(kT0 + 5 + 3600) >> s));
  }
  // The address goes in as its bech32 text, not as the raw account bytes.
  want.insert(want.end(), address.begin(), address.end());
  auto view = host_.queryView();
  EXPECT_EQ(keeper_.store(view.ctx).get(want), std::optional<Bytes>(Bytes{0x01}));
}

TEST_F(StorageScenario, ADeleteTaskIsConfirmedUpToItsDeadlineAndExpiresAfter) {
  start(0);
  const Bytes miner = account(0x61);
  const std::string address = chain::accAddressToBech32(miner);
  const int64_t deadline = kT0 + 100;
  auto task = [&](const std::string& id) {
    v1::DeleteTask t;
    t.set_task_id(id);
    t.set_intent_id("intent_a");
    t.set_miner_address(address);
    t.set_status("pending");
    t.set_created_at_unix(kT0);
    t.set_deadline_unix(deadline);
    return t;
  };
  // The tasks are written straight into state, so neither an intent nor a registered miner is
  // needed. Returning the first error keeps a failed write from being hidden by the second.
  auto w = host_.write([&](chain::Context& ctx) -> Result<void> {
    if (auto r = SetDeleteTask(keeper_, ctx, task("intent_a:0:0")); !r) return r;
    return SetDeleteTask(keeper_, ctx, task("intent_a:0:1"));
  });
  ASSERT_TRUE(w) << w.error().text();
  auto confirm = [&](const std::string& id) {
    v1::MsgCompleteDelete m;
    m.set_signer(address);
    m.set_task_id(id);
    return Tx::of({miner}, m);
  };
  // The deadline itself still counts: transactions run before the end of the block, where open
  // tasks expire.
  auto atDeadline = deliverOne(confirm("intent_a:0:0"), deadline);
  ASSERT_TRUE(atDeadline.ok()) << atDeadline.log;
  // The other task expired at the end of the deadline block; a later confirmation is refused.
  auto later = deliverOne(confirm("intent_a:0:1"), deadline + 1);
  EXPECT_EQ(later.log, "delete task is expired: invalid request");
  auto completed = storedRecord<v1::DeleteTask>(deleteTaskKey("intent_a:0:0"));
  EXPECT_EQ(completed.status(), "completed");
  EXPECT_EQ(completed.completed_at_unix(), deadline);
  // The refused confirmation left the status as the expiry had set it.
  EXPECT_EQ(storedRecord<v1::DeleteTask>(deleteTaskKey("intent_a:0:1")).status(), "expired");
}

TEST_F(StorageScenario, TheEpochRollsWithNothingToDistribute) {
  start(0);
  ASSERT_TRUE(host_.runBlock({}, {.timeUnix = kT0}));
  auto first = storedRecord<v1::Epoch>(Bytes{0x14});
  EXPECT_EQ(first.epoch_id(), "epoch_1");
  // start() leaves the epoch interval at its default, so the value can be read from there. A block
  // exactly one interval after the first is enough to roll the epoch; no extra second is needed.
  const int64_t interval = DefaultParams().epoch_interval_seconds();
  ASSERT_TRUE(host_.runBlock({}, {.timeUnix = kT0 + interval}));
  auto second = storedRecord<v1::Epoch>(Bytes{0x14});
  EXPECT_EQ(second.epoch_id(), "epoch_2");
  EXPECT_EQ(second.index(), 2u);
  EXPECT_EQ(second.started_at_unix(), kT0 + interval);
}

}  // namespace
}  // namespace korvel::storage::testing
