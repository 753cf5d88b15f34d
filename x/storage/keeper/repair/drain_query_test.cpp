/*
 * Checks the exit report by writing miners, deals, receipts and tasks straight into the test store
 * and then asking for the miner's status. Index entries are written by hand beside the records,
 * because the query finds reserved deals and drain tasks through them. The cases cover refusals,
 * exact blocker texts, the rounding of a reserved slot, the last second of the cooldown and the
 * point where the shared scan budget runs out.
 */
#include "x/storage/keeper/repair/drain_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "x/storage/keeper/repair/repair_fixture.h"

namespace korvel::storage::testing {
namespace {

using ::testing::HasSubstr;

class ExitStatusTest : public RepairTest {
 protected:
  // Sends the address as given, so a test can pass padding or blanks and see how the query treats
  // them.
  Result<v1::QueryMinerExitStatusResponse> status(const std::string& address) {
    v1::QueryMinerExitStatusRequest req;
    req.set_miner_address(address);
    return QueryMinerExitStatus(k(), ctx(), req);
  }
  // Keeps the blockers in reported order, so a test can check the order as well as the set.
  static std::vector<std::string> codes(const v1::QueryMinerExitStatusResponse& r) {
    std::vector<std::string> out;
    for (const auto& b : r.blockers()) out.push_back(b.code());
    return out;
  }
};

// The miner has no escrow and no live task, so the shortage equals the whole quote. The padded
// address also shows that blanks around it are ignored.
TEST_F(ExitStatusTest, OneUsedByteIsShortOfTheQuote) {
  v1::Miner m = activeMiner(bech(1));
  m.set_used_bytes(1);
  putMiner(m);
  auto r = status("  " + bech(1) + " ");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->drain_required(), "50000000186264515");
  ASSERT_EQ(r->blockers_size(), 1);
  EXPECT_EQ(r->blockers(0).code(), "escrow_short");
  EXPECT_EQ(r->blockers(0).detail(),
            "drain escrow is 50000000186264515 wei short of the 50000000186264515 wei quote for 1 "
            "bytes (0 wei committed to live tasks)");
  EXPECT_EQ(r->cooldown_seconds(), 604'800);
}

// A blank address is refused before any lookup with the query's own prefix, while a well-formed
// address that has no record gives the plain "miner not found".
TEST_F(ExitStatusTest, Refusals) {
  auto blank = status(" \t");
  ASSERT_FALSE(blank);
  EXPECT_THAT(blank.error().text(), HasSubstr("miner_exit_status: miner_address is required"));
  auto unknown = status(bech(9));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "miner not found");
}

TEST_F(ExitStatusTest, DrainingMinerWithAnAgedTaskAndPendingDeals) {
  v1::Miner m = activeMiner(bech(1));
  m.set_stored_bytes(100);
  m.set_reserved_bytes(125);
  m.set_redeem_at_unix(kNow + 10);
  m.mutable_drain()->set_active(true);
  m.mutable_drain()->set_escrow("1000000000000000000000");
  // 2^32 is one more than a 32-bit count can hold: the reported count of finished tasks stops at
  // 4294967295, while the total is summed first and wraps to 1.
  m.mutable_drain()->set_tasks_done(1ull << 32);
  putMiner(m);
  // Reserved: 4 data shards, segment 2 of a 2500-byte file in 1000-byte segments.
  v1::Intent reserved = paidIntent("r1", bech(0x70));
  reserved.set_status("pending");
  reserved.set_file_size(2500);
  reserved.set_deadline_unix(777);
  auto* a = reserved.add_assignments();
  a->set_miner_address(bech(1));
  a->set_segment_index(2);
  putIntent(reserved);
  ASSERT_TRUE(k().indexes().reservedIntents.set(ctx(), "r1"));
  // A receipt of an intent that does not exist counts as unfinalized.
  append(receiptOf("ghost", 0, 0, bech(1), "g", 40));
  v1::RepairTask t = taskOf("i1", 0, kReasonMinerDrain, kRepairPending);
  t.set_drain_miner_address(bech(1));
  // An age of exactly 3600 seconds already counts as past the 3600 second claim window, so this
  // task sits on the boundary that yields "awaiting_repairers".
  t.set_created_at_unix(kNow - 3600);
  t.set_reward("7");
  putTask(t);
  // The task record alone is not enough; this entry ties it to the draining miner.
  ASSERT_TRUE(k().indexes().drainTasksByMiner.set(ctx(), {bech(1), t.task_id()}));

  auto r = status(bech(1));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->draining());
  EXPECT_EQ(r->pending_reserved_bytes(), 125u);
  EXPECT_EQ(r->unfinalized_receipts(), 1u);
  EXPECT_EQ(r->pending_unfinalized_bytes(), 40u);
  ASSERT_EQ(r->pending_intents_size(), 2);
  // The entry for the unfinalized receipt comes before the reserved one, and its owner is empty
  // because there is no intent to read it from.
  EXPECT_EQ(r->pending_intents(0).intent_id(), "ghost");
  EXPECT_EQ(r->pending_intents(0).kind(), "unfinalized_receipt");
  EXPECT_EQ(r->pending_intents(0).owner(), "");
  EXPECT_EQ(r->pending_intents(1).intent_id(), "r1");
  EXPECT_EQ(r->pending_intents(1).kind(), "reserved");
  EXPECT_EQ(r->pending_intents(1).miner_bytes(), 125u);
  EXPECT_EQ(r->pending_intents(1).deadline_unix(), 777);
  EXPECT_EQ(r->drain_tasks_done(), 4294967295u);
  EXPECT_EQ(r->drain_tasks_pending(), 1u);
  EXPECT_EQ(r->drain_tasks_total(), 1u);  // 2^32 + 1 wraps
  EXPECT_EQ(r->drain_required(), "0");
  // The order is part of the check, and the detail checks below rely on it by index: 2 is the
  // waiting task and 3 the cooldown.
  EXPECT_THAT(codes(*r), ::testing::ElementsAre("active_storage", "reserved_assignments",
                                                "awaiting_repairers", "cooldown"));
  EXPECT_EQ(r->blockers(2).detail(),
            "the oldest of 1 unclaimed migration tasks has waited 3600 seconds, past the 3600 "
            "second claim window");
  EXPECT_EQ(r->blockers(3).detail(),
            "redemption cooldown ends at unix " + std::to_string(kNow + 10) + " (10 seconds left)");
}

// A slot holds its share of the segment rounded up: 501 bytes over 4 data shards is 126.
TEST_F(ExitStatusTest, ReservedSlotEstimateRoundsUp) {
  putMiner(activeMiner(bech(1)));
  v1::Intent reserved = paidIntent("r1", bech(0x70));
  reserved.set_status("pending");
  reserved.set_file_size(2501);
  reserved.mutable_erasure()->set_data_shards(4);
  auto* a = reserved.add_assignments();
  a->set_miner_address(bech(1));
  // Segments 0 and 1 take 2000 of the 2501 bytes, so segment 2 holds the remaining 501, and 501 /
  // 4 = 125.25 becomes 126.
  a->set_segment_index(2);
  putIntent(reserved);
  ASSERT_TRUE(k().indexes().reservedIntents.set(ctx(), "r1"));
  auto r = status(bech(1));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->pending_reserved_bytes(), 126u);
  ASSERT_EQ(r->pending_intents_size(), 1);
  EXPECT_EQ(r->pending_intents(0).miner_bytes(), 126u);
}

// The cooldown blocks strictly before the redemption time; at that second it is over.
TEST_F(ExitStatusTest, CooldownEndsAtTheRedemptionSecond) {
  const struct {
    int64_t redeemAt;
    const char* detail;  // null: no cooldown blocker
  } cases[] = {
      {kNow + 1, "redemption cooldown ends at unix 1700000006 (1 seconds left)"},
      {kNow, nullptr},
      {0, nullptr},
  };
  // The expected text spells out 1700000006, so a change of the fixture's clock must fail here at
  // compile time and not as a puzzling text mismatch.
  static_assert(kNow == 1700000005);
  for (const auto& c : cases) {
    v1::Miner m = activeMiner(bech(1));
    m.set_status("exiting");
    m.set_redeem_at_unix(c.redeemAt);
    putMiner(m);
    auto r = status(bech(1));
    ASSERT_TRUE(r) << r.error().text();
    // Other blockers may be present too, so only the cooldown details are gathered; the match
    // below then also proves there is exactly one.
    std::vector<std::string> cooldown;
    for (const auto& b : r->blockers()) {
      if (b.code() == "cooldown") cooldown.push_back(b.detail());
    }
    if (c.detail == nullptr) {
      EXPECT_TRUE(cooldown.empty()) << c.redeemAt;
    } else {
      EXPECT_THAT(cooldown, ::testing::ElementsAre(c.detail)) << c.redeemAt;
    }
  }
}

TEST_F(ExitStatusTest, BudgetIsSharedByBothScans) {
  putMiner(activeMiner(bech(1)));
  // These ids have no intent behind them, yet each entry still uses up one record of the budget.
  // 5000 of them spend it exactly.
  for (int n = 0; n < 5000; ++n) {
    ASSERT_TRUE(k().indexes().reservedIntents.set(ctx(), fmt::format("x{:05}", n)));
  }
  auto full = status(bech(1));
  ASSERT_TRUE(full);
  // Spending the budget to the last record is not truncation; something must be left unread.
  EXPECT_FALSE(full->truncated());
  // One receipt more makes 5001 records. The reserved scan has used the budget by then, so the
  // receipt goes uncounted and the report says that it is incomplete.
  append(receiptOf("ghost", 0, 0, bech(1), "g", 40));
  auto r = status(bech(1));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->truncated());
  EXPECT_EQ(r->unfinalized_receipts(), 0u);
  ASSERT_GT(r->blockers_size(), 0);
  // The truncation notice is the last blocker, after those found by the scans.
  EXPECT_EQ(r->blockers(r->blockers_size() - 1).code(), "scan_truncated");
}

}  // namespace
}  // namespace korvel::storage::testing
