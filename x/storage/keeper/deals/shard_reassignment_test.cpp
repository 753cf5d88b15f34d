/*
 * Drives ReassignShards against a keeper fixture with up to six miners, whose sorted addresses
 * make letters_[i] easy to relate to candidate order. A typical test makes miners live, stores and
 * reserves an intent with uploading, optionally settles slots or takes a miner out of service,
 * then calls reassign and compares the stored holders. expectReservationsFollow recomputes what
 * each miner should have reserved from the slots without a receipt. Events pile up in the shared
 * context, so tests that count them drain it before the request.
 */
#include "x/storage/keeper/deals/shard_reassignment.h"

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/address.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"

namespace korvel::storage {
namespace shard_reassignment_test {

using testing::bech;
using ::testing::HasSubstr;

constexpr int64_t kNow = testing::kGenesisTime + 5;  // the fixture's open block
constexpr int64_t kSlotBytes = 1000;                 // 4000-byte segments over 4 data shards

class ReassignTest : public testing::KeeperTest {
 public:
  // The order of bech32 text need not follow the order of the bytes behind it, so the addresses
  // are sorted after encoding.
  ReassignTest() {
    for (uint8_t f = 1; f <= 6; ++f) letters_.push_back(bech(f));
    std::sort(letters_.begin(), letters_.end());
  }

  // A miner taking shards: routable, announced now, with room.
  void live(const std::string& address) {
    v1::Miner m = testing::activeMiner(address);
    m.set_endpoint(fmt::format("https://{}.example:7400", address.substr(address.size() - 6)));
    m.set_last_announced_at_unix(kNow);
    putMiner(m);
  }
  // Starts from a live miner, so the drain flag is the only thing that can rule it out.
  void draining(const std::string& address) {
    live(address);
    v1::Miner m = miner(address);
    m.mutable_drain()->set_active(true);
    putMiner(m);
  }
  // As with draining, one field differs from a live miner: the announce time is zero.
  void silent(const std::string& address) {
    live(address);
    v1::Miner m = miner(address);
    m.set_last_announced_at_unix(0);
    putMiner(m);
  }

  // An uploading intent of one segment per six holders, placed as given and reserved the way
  // creation reserves it.
  v1::Intent uploading(const std::string& id, const std::vector<std::string>& holders,
                       uint32_t data = 4, uint32_t parity = 2) {
    // Slot n goes to segment n / shards and shard n % shards: with 4+2, n = 7 is shard 1 of
    // segment 1. The number of holders should be a multiple of shards; an empty list gives an
    // intent without assignments and a file size of zero.
    const uint32_t shards = data + parity;
    v1::Intent i;
    i.set_intent_id(id);
    i.set_user(user_);
    i.set_file_root("root-" + id);
    i.set_segment_size(4000);
    i.set_file_size(4000 * static_cast<int64_t>(holders.size() / shards));
    i.set_status(std::string(kIntentPending));
    i.set_storage_status("awaiting_upload");
    i.set_deadline_unix(kNow + 100);
    i.mutable_erasure()->set_data_shards(data);
    i.mutable_erasure()->set_parity_shards(parity);
    for (size_t n = 0; n < holders.size(); ++n) {
      auto* a = i.add_assignments();
      a->set_miner_address(holders[n]);
      a->set_segment_index(static_cast<int32_t>(n / shards));
      a->set_shard_index(static_cast<int32_t>(n % shards));
      // Counting from n + 1 gives each slot its own non-zero hash, which settle copies into the
      // receipt.
      a->set_shard_hash(fmt::format("{:064x}", n + 1));
      a->set_shard_size(kSlotBytes);
    }
    putIntent(i);
    // No settled set is passed, as no receipt exists yet and every slot has to be reserved.
    auto r = k().reserveIntentAssignments(ctx(), nullptr, i);
    EXPECT_TRUE(r) << r.error().text();
    return i;
  }
  // The receipt names the miner in the intent passed in, so that copy must match the stored
  // placement. A segment and shard that match no assignment append nothing.
  void settle(const v1::Intent& intent, int segment, int shard) {
    for (const auto& a : intent.assignments()) {
      if (a.segment_index() == segment && a.shard_index() == shard) {
        append(testing::receiptOf(intent.intent_id(), segment, shard, a.miner_address(),
                                  a.shard_hash(), kSlotBytes));
      }
    }
  }

  // An empty signer stands for the owner. The agent fields are filled in although ReassignShards
  // reads only the signer and the intent id.
  Result<v1::MsgReassignShardsResponse> reassign(const std::string& id,
                                                 const std::string& signer = "") {
    v1::MsgReassignShards msg;
    msg.set_signer(signer.empty() ? user_ : signer);
    msg.set_intent_id(id);
    msg.set_agent_key_id("agent-ignored");
    msg.set_agent_nonce(9);
    return ReassignShards(k(), ctx(), msg);
  }
  // Miners come back in stored assignment order, so index 7 of a 4+2 intent is segment 1, shard 1.
  // Reassignment changes miners in place and never reorders the list.
  std::vector<std::string> holders(const std::string& id) {
    std::vector<std::string> out;
    const v1::Intent intent = k().GetIntent(ctx(), id).value();
    for (const auto& a : intent.assignments()) out.push_back(a.miner_address());
    return out;
  }
  std::vector<chain::Event> reassignEvents() {
    std::vector<chain::Event> out;
    for (const auto& e : ctx().events().events()) {
      if (e.type == "korvel.storage.reassign_shards") out.push_back(e);
    }
    return out;
  }
  // The reserved bytes of every miner must be what the unsettled slots give.
  void expectReservationsFollow(const std::string& id) {
    // A miner without an unsettled slot is absent from the map and reads as zero, so one that lost
    // its slot must have nothing reserved. The comparison covers a miner's whole reservation, so
    // no other intent may hold any at that point.
    std::map<std::string, uint64_t> want;
    const v1::Intent intent = *k().GetIntent(ctx(), id);
    for (const auto& a : intent.assignments()) {
      if (!k().GetReceipt(ctx(), id, a.segment_index(), a.shard_index())) {
        want[a.miner_address()] += kSlotBytes;
      }
    }
    k().IterateMiners(ctx(), [&](const v1::Miner& m) {
      EXPECT_EQ(m.reserved_bytes(), want[m.miner_address()]) << m.miner_address();
      return false;
    });
    // The intent must stay in the reserved index even when all of its slots are settled and no
    // bytes are held.
    auto held = k().indexes().reservedIntents.has(ctx(), id);
    ASSERT_TRUE(held);
    EXPECT_TRUE(*held);
  }

  std::vector<std::string> letters_;  // six addresses in ascending order
  const std::string user_ = bech(0x51);
};

TEST_F(ReassignTest, AMinerThatStoppedServingLosesItsSlot) {
  // Each case is a way to take the miner out of service, given as a member function so both run
  // through the same checks.
  struct Case {
    const char* name;
    void (ReassignTest::*turn)(const std::string&);
  };
  const Case cases[] = {{"draining", &ReassignTest::draining},
                        {"no recent announce", &ReassignTest::silent}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& m : letters_) live(m);
    const std::string id = "intent_gone_" + std::to_string(n++);
    uploading(id, letters_);
    (this->*c.turn)(letters_[3]);
    (void)ctx().events().take();

    auto r = reassign(id);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->intent_id(), id);
    EXPECT_EQ(r->reassigned(), 1u);
    const auto now = holders(id);
    // The other five miners hold one slot each, below the cap of 2, so only slot 3 may change. Its
    // new miner is left open, because the pick depends on the intent id.
    for (size_t s = 0; s < now.size(); ++s) {
      if (s != 3) {
        EXPECT_EQ(now[s], letters_[s]) << "slot " << s;
      }
    }
    EXPECT_NE(now[3], letters_[3]);
    auto ev = reassignEvents();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].attributes, (std::vector<chain::Attribute>{
                                    {"intent_id", id}, {"user", user_}, {"reassigned", "1"}}));
    expectReservationsFollow(id);
    // Released again so the next case starts from empty miners.
    ASSERT_TRUE(k().releaseIntentReservations(ctx(), *k().GetIntent(ctx(), id)));
  }
}

// Slot 0 keeps L[0], which makes it a holder, so slot 1 has to leave it while data slots are still
// being spread.
TEST_F(ReassignTest, TheSecondDataSlotOnTheSameMinerIsSpread) {
  for (const auto& m : letters_) live(m);
  const auto& L = letters_;
  uploading("intent_spread", {L[0], L[0], L[1], L[2], L[3], L[4]});

  auto r = reassign("intent_spread");
  ASSERT_TRUE(r) << r.error().text();
  // One move is the minimum: if slot 1 lands on L[1], slot 2 finds its own miner already holding a
  // slot and has to move as well.
  EXPECT_GE(r->reassigned(), 1u);
  const auto now = holders("intent_spread");
  EXPECT_EQ(now[0], L[0]);
  EXPECT_NE(now[1], L[0]);
  EXPECT_EQ(std::set<std::string>(now.begin(), now.begin() + 3).size(), 3u);
  std::map<std::string, int> per;
  for (const auto& m : now) ++per[m];
  // Six candidates with 4+2 shards give a cap equal to the parity count, 2.
  for (const auto& [m, count] : per) EXPECT_LE(count, 2) << m;
  expectReservationsFollow("intent_spread");

  // What was placed satisfies the rules: a second request moves nothing.
  (void)ctx().events().take();
  auto again = reassign("intent_spread");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->reassigned(), 0u);
  EXPECT_EQ(holders("intent_spread"), now);
  EXPECT_TRUE(reassignEvents().empty());
}

// L[3] has a receipt for slot 0 and then drains, so its slot stays where it is but adds nothing to
// the counts or holders.
TEST_F(ReassignTest, ASettledSlotOfAMinerNoLongerCandidateDoesNotCount) {
  const auto& L = letters_;
  for (int m = 0; m < 3; ++m) live(L[m]);
  live(L[3]);
  v1::Intent intent = uploading("intent_settled", {L[3], L[0], L[1], L[0], L[1], L[2]});
  settle(intent, 0, 0);
  draining(L[3]);

  auto r = reassign("intent_settled");
  ASSERT_TRUE(r) << r.error().text();
  // Holders before slot 3 are only the candidates A and B, so slot 3 must spread to C.
  EXPECT_EQ(r->reassigned(), 1u);
  // Slots 1 and 2 keep L[0] and L[1]. Slot 3 is the last data slot and moves to L[2], the one
  // candidate without a slot. Parity slots 4 and 5 then stay, each bringing its miner to the cap
  // of 2.
  EXPECT_EQ(holders("intent_settled"),
            (std::vector<std::string>{L[3], L[0], L[1], L[2], L[1], L[2]}));
  expectReservationsFollow("intent_settled");
}

// With two candidates the cap widens to 6 / 2 = 3 and the spread target drops to 2.
TEST_F(ReassignTest, TwoCandidatesTakeThreeSlotsEach) {
  const auto& L = letters_;
  live(L[0]);
  live(L[1]);
  uploading("intent_two", std::vector<std::string>(6, L[0]));

  auto r = reassign("intent_two");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->reassigned(), 3u);
  // Slot 0 stays and slot 1 is spread to L[1]. Two holders meet the target, so slots 2 and 3 stay
  // and fill L[0] to 3. Slots 4 and 5 find it at the cap and go to L[1], which also ends at 3.
  EXPECT_EQ(holders("intent_two"), (std::vector<std::string>{L[0], L[1], L[0], L[0], L[1], L[1]}));
  expectReservationsFollow("intent_two");
}

TEST_F(ReassignTest, AFullySettledIntentMovesNothing) {
  for (const auto& m : letters_) live(m);
  v1::Intent intent = uploading("intent_done", letters_);
  for (int s = 0; s < 6; ++s) settle(intent, 0, s);
  // Even the slot of a miner that is no longer a candidate stays put once it has a receipt.
  draining(letters_[0]);
  const auto before = k().GetIntent(ctx(), "intent_done");
  (void)ctx().events().take();

  auto r = reassign("intent_done");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->reassigned(), 0u);
  // The stored bytes must be identical, as an intent without a move is not written again.
  EXPECT_EQ(k().GetIntent(ctx(), "intent_done")->SerializeAsString(), before->SerializeAsString());
  EXPECT_TRUE(reassignEvents().empty());
  expectReservationsFollow("intent_done");
}

TEST_F(ReassignTest, SegmentsAreReassignedInOrder) {
  const auto& L = letters_;
  for (const auto& m : letters_) live(m);
  uploading("intent_segments", {L[0], L[1], L[2], L[3], L[4], L[5],  //
                                L[0], L[1], L[2], L[3], L[4], L[5]});
  // L[5] holds shard 5 in both segments, so exactly one slot per segment moves, at indexes 5 and
  // 11. The cap applies to each segment on its own, so both may pick the same miner.
  draining(L[5]);
  auto r = reassign("intent_segments");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->reassigned(), 2u);
  const auto now = holders("intent_segments");
  EXPECT_NE(now[5], L[5]);
  EXPECT_NE(now[11], L[5]);
  expectReservationsFollow("intent_segments");
}

TEST_F(ReassignTest, CapRule) {
  struct Case {
    int64_t data, parity, candidates, live, cap;
  };
  // Two candidates share six slots as 3 each, and a single one may take all 6. In the case with 5
  // live miners the candidate count of 2 decides, as the smaller number. From three usable
  // candidates on, the parity count alone is the cap.
  const Case cases[] = {
      {4, 2, 3, 3, 2}, {4, 2, 6, 6, 2}, {4, 2, 2, 2, 3},
      {4, 2, 1, 1, 6}, {4, 2, 2, 5, 3}, {10, 4, 3, 3, 4},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reassignmentCap(c.data, c.parity, c.candidates, c.live), c.cap)
        << c.data << "+" << c.parity << " over " << c.candidates << "/" << c.live;
  }
}

TEST_F(ReassignTest, Refusals) {
  const auto& L = letters_;
  for (int m = 0; m < 3; ++m) live(L[m]);
  uploading("intent_open", {L[0], L[1], L[2], L[0], L[1], L[2]});
  v1::Intent late = uploading("intent_late", {L[0], L[1], L[2], L[0], L[1], L[2]});
  late.set_deadline_unix(kNow - 1);
  putIntent(late);
  v1::Intent paid = testing::paidIntent("intent_paid", user_);
  putIntent(paid);
  uploading("intent_empty", {});
  // With 4+1 shards the cap is 1, so three candidates can hold three slots and the fourth finds
  // none.
  uploading("intent_narrow", {L[0], L[1], L[2], L[0], L[1]}, 4, 1);
  std::string upper = user_;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  // Upper case is still a valid address, so the refusal below comes from comparing the text with
  // the stored user and not from parsing.
  ASSERT_TRUE(chain::accAddressFromBech32(upper));

  struct Case {
    const char* id;
    std::string signer;
    std::string error;
  };
  const Case cases[] = {
      {"intent_none", "", "intent not found"},
      {"intent_open", upper, "intent user mismatch: invalid request"},
      {"intent_paid", "",
       "intent status finalized cannot be reassigned: intent is not in a valid state for this "
       "operation"},
      {"intent_late", "", "intent expired"},
      {"intent_empty", "", "intent carries no chain assignments: invalid request"},
      {"intent_narrow", "",
       "segment 0 cannot be reassigned within the per-miner shard cap 1 (candidates: 3, active "
       "miners: 3, delivery-suspended: 0): miner not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = reassign(c.id, c.signer);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
  }
  auto malformed = reassign("intent_open", "korvel1nonsense");
  ASSERT_FALSE(malformed);
  EXPECT_THAT(malformed.error().text(), HasSubstr("invalid signer: "));

  // No miner left to take anything: the eligibility counts say why.
  silent(L[0]);
  draining(L[1]);
  v1::Miner failing = miner(L[2]);
  failing.set_consecutive_failures(2);
  putMiner(failing);
  auto none = reassign("intent_open");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "no active miner with free capacity to reassign to (usable active miners: 0, at "
            "capacity: 0, in proof-failure run: 1, no recent announce: 1, delivery-suspended: 0): "
            "miner not found");
}

// Zero lies before the block time, so the request succeeds only because a deadline must be
// positive to expire. Three miners with two slots each are already within the cap of 2, hence no
// moves.
TEST_F(ReassignTest, ADeadlineOfZeroNeverExpires) {
  for (int m = 0; m < 3; ++m) live(letters_[m]);
  v1::Intent open = uploading("intent_open", {letters_[0], letters_[1], letters_[2], letters_[0],
                                              letters_[1], letters_[2]});
  open.set_deadline_unix(0);
  putIntent(open);
  auto r = reassign("intent_open");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->reassigned(), 0u);
}

}  // namespace
}  // namespace korvel::storage
