/*
 * Checks that validateSidecarReceipt accepts a receipt that matches the plan and shard, and
 * refuses one that differs in a single respect, with the expected error text. Fixture supplies the
 * plan and shard, receiptFor builds a signed receipt from them, and a table of cases edits that
 * receipt either before signing or afterwards. One loop runs the table and picks the kind of
 * comparison from the form of the expected text.
 */
#include "cmd/korvel-miner/sidecar/sidecar_receipt.h"

#include <gtest/gtest.h>

#include <functional>

#include "cmd/korvel-miner/sidecar/sidecar_test_support.h"
#include "config/address.h"

namespace korvel::miner {
namespace {

using sidecartest::kMinerKey;
using sidecartest::kOtherKey;
using sidecartest::receiptFor;

// The plan owner and the assigned miner come from different keys, so a check that mixed up the two
// addresses would fail the accepted cases. The repeated characters only need to differ from field
// to field.
struct Fixture {
  uploadclient::Plan plan;
  uploadclient::PlanShard shard;
  Fixture() {
    plan.IntentID = "intent_" + std::string(64, 'a');
    plan.User =
        sidecartest::evmOf("1111111111111111111111111111111111111111111111111111111111111111");
    plan.FileRoot = std::string(64, '1');
    shard.SegmentID = 2;
    shard.ShardIndex = 3;
    shard.SegmentRoot = std::string(64, '2');
    shard.ShardHash = std::string(64, 'c');
    shard.ShardSize = 4096;
    shard.MinerEVM = sidecartest::evmOf(kMinerKey);
  }
};

TEST(SidecarReceiptTest, ReceiptMustMatchThePlanAndBeSignedByTheAssignedMiner) {
  Fixture f;
  using R = legacysign::MinerReceipt;
  // The fixture's owner is a 0x address; this is the same account in bech32, so a receipt naming
  // it has to pass.
  const std::string bech32User = *config::LegacyAddressToBech32(f.plan.User);
  const struct {
    const char* name;
    // Built inside the loop, so each case signs its own receipt and no edit carries over to the
    // next.
    std::function<std::string()> receipt;
    std::string error;  // empty: accepted
  } cases[] = {
      {"as signed", [&] { return receiptFor(f.plan, f.shard); }, ""},
      {"owner in its bech32 form",
       [&] { return receiptFor(f.plan, f.shard, kMinerKey, [&](R& r) { r.user = bech32User; }); },
       ""},
      {"hash differs only by case and 0x",
       [&] {
         // The edit happens before signing, so the signature covers the 0x and capital C text and
         // only the hash comparison is exercised.
         return receiptFor(f.plan, f.shard, kMinerKey,
                           [](R& r) { r.shardHash = "0x" + std::string(64, 'C'); });
       },
       ""},
      {"not JSON", [] { return std::string("[1,2]"); },
       "receipt is not a JSON object: json: the receipt is not an object"},
      {"other intent",
       [&] {
         return receiptFor(f.plan, f.shard, kMinerKey, [](R& r) { r.intentId = "intent_x"; });
       },
       "receipt intent \"intent_x\" does not match \"" + f.plan.IntentID + "\""},
      {"other owner",
       [&] {
         return receiptFor(f.plan, f.shard, kMinerKey, [](R& r) { r.user = "korvel1other"; });
       },
       "receipt user \"korvel1other\" does not match the intent owner"},
      {"other file",
       [&] { return receiptFor(f.plan, f.shard, kMinerKey, [](R& r) { r.fileRoot = "x"; }); },
       "receipt file root does not match the intent"},
      {"other place",
       [&] { return receiptFor(f.plan, f.shard, kMinerKey, [](R& r) { r.shardIndex = 4; }); },
       "receipt coordinates do not match the assignment"},
      {"other hash",
       [&] {
         return receiptFor(f.plan, f.shard, kMinerKey,
                           [](R& r) { r.shardHash = std::string(64, 'd'); });
       },
       "receipt shard hash does not match the assignment"},
      {"other size",
       [&] { return receiptFor(f.plan, f.shard, kMinerKey, [](R& r) { r.shardSize = 1; }); },
       "receipt shard size does not match the assignment"},
      {"signed by another miner", [&] { return receiptFor(f.plan, f.shard, kOtherKey); },
       "receipt is not signed by the assigned miner"},
      {"naming the assigned miner but signed by another",
       [&] {
         // The address is the assigned miner's while the key and signature are the other miner's.
         // The address comparison therefore passes and the failure comes from the signature step,
         // which adds its own detail after the colon.
         return receiptFor(f.plan, f.shard, kOtherKey,
                           [&](R& r) { r.minerAddress = f.shard.MinerEVM; });
       },
       "receipt is not signed by the assigned miner: "},
      {"altered after signing",
       [&] {
         // Here the finished JSON is changed, so the signature no longer covers the text. The
         // search string must appear exactly, without blanks, or replace throws on npos.
         std::string j = receiptFor(f.plan, f.shard);
         const std::string from = "\"shard_id\":\"shard\"";
         j.replace(j.find(from), from.size(), "\"shard_id\":\"shard2\"");
         return j;
       },
       "receipt is not signed by the assigned miner: "},
  };
  for (const auto& c : cases) {
    auto got = validateSidecarReceipt(c.receipt(), f.plan, f.shard);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().text();
    } else if (c.error.ends_with(": ")) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().text().starts_with(c.error)) << c.name << ": " << got.error().text();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.error) << c.name;
    }
  }
}

}  // namespace
}  // namespace korvel::miner
