/*
 * Exercises the three record migrations against a fixture store: receipt commitments, assignment
 * content and capacity reservations. Records are seeded through fixture helpers or straight into
 * the key-value store, and results are read back through the keeper or as raw bytes. Several tests
 * run a migration a second time to show that the marker stops it.
 */
#include "x/storage/keeper/migrations/record_migrations.h"

#include <gtest/gtest.h>

#include "x/storage/keeper/migrations/migration_fixture.h"

namespace korvel::storage {
namespace {

using testing::bech;
using testing::MigrationTest;
using testing::receiptOf;
using Attrs = std::vector<std::pair<std::string, std::string>>;

class RecordMigrationTest : public MigrationTest {
 protected:
  // A missing receipt reads as a default one, so a check for a non-empty field also proves that
  // the record is there.
  v1::MinerReceipt stored(const std::string& intent, int32_t segment, int32_t shard) {
    return k().GetReceipt(ctx(), intent, segment, shard).value_or(v1::MinerReceipt{});
  }
};

TEST_F(RecordMigrationTest, ReceiptsWithoutACommitmentTakeTheirShardHash) {
  append(receiptOf("i1", 0, 0, bech(1), "hash-a", 100));
  auto committed = receiptOf("i1", 0, 1, bech(2), "hash-b", 200);
  committed.set_sector_commitment("commit-b");
  append(committed);
  // Has neither a commitment nor a hash to copy, so it is counted as scanned and stays without
  // one.
  append(receiptOf("i1", 0, 2, bech(3), "", 300));
  // Not a receipt: neither patched nor counted.
  kv().set(receiptKey("i1", 9, 9), Bytes{0xff, 0xff});
  // Includes the key of the undecodable value, so the later comparison shows that the migration
  // neither adds nor drops keys.
  const auto keysBefore = keysUnder(kReceiptPrefix);

  ASSERT_TRUE(MigrateReceiptCommitmentsV1(keeper_, ctx()));
  EXPECT_EQ(stored("i1", 0, 0).sector_commitment(), "hash-a");
  // A field the migration does not touch must come through the decode and re-encode unchanged.
  EXPECT_EQ(stored("i1", 0, 0).shard_cid(), "cid-hash-a");
  EXPECT_EQ(stored("i1", 0, 1).sector_commitment(), "commit-b");
  EXPECT_EQ(stored("i1", 0, 2).sector_commitment(), "");
  EXPECT_EQ(keysUnder(kReceiptPrefix), keysBefore);
  EXPECT_TRUE(marked(kReceiptCommitmentMigrationKey));
  auto events = eventsOf("korvel.storage.receipt_commitment_v1");
  ASSERT_EQ(events.size(), 1u);
  // Three of the four stored values decode, one of those is patched, and its size of 100 is the
  // byte total.
  EXPECT_EQ(events[0].attrs, (Attrs{{"receipts_scanned", "3"},
                                    {"receipts_patched", "1"},
                                    {"shard_bytes_patched", "100"}}));
  auto line = lines("receipt-commitment-v1: migration complete");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(field(line[0], "receipts_scanned"), "3");

  // Done once: a new receipt without commitment stays so, with no event or line.
  append(receiptOf("i2", 0, 0, bech(1), "hash-c", 5));
  // Logs and events of the first run are dropped, so whatever is found below would come from the
  // second.
  host_.logs().clear();
  ctx().events().take();
  ASSERT_TRUE(MigrateReceiptCommitmentsV1(keeper_, ctx()));
  EXPECT_EQ(stored("i2", 0, 0).sector_commitment(), "");
  EXPECT_TRUE(ctx().events().events().empty());
  EXPECT_EQ(linesTagged("receipt-commitment-v1"), 0u);
}

TEST_F(RecordMigrationTest, ManyReceiptsArePatchedInBatchesAndAllReported) {
  // Enough for two full batches of 1000 and a last one of 500, so both the write inside the loop
  // and the one after it are used.
  constexpr int kCount = 2500;
  for (int i = 0; i < kCount; ++i) {
    // Segment and shard come from the index, so each receipt has its own key: 2499 becomes segment
    // 249, shard 9. The distinct hashes would expose a value written under the wrong key.
    kv().set(receiptKey("intent_big", i / 10, i % 10),
             *encodeStored(receiptOf("intent_big", i / 10, i % 10, bech(1), "h" + std::to_string(i), 7)));
  }
  ASSERT_TRUE(MigrateReceiptCommitmentsV1(keeper_, ctx()));
  auto events = eventsOf("korvel.storage.receipt_commitment_v1");
  ASSERT_EQ(events.size(), 1u);
  // The byte total is 2500 receipts of 7 bytes each.
  EXPECT_EQ(events[0].attrs, (Attrs{{"receipts_scanned", "2500"},
                                    {"receipts_patched", "2500"},
                                    {"shard_bytes_patched", "17500"}}));
  // The first and last index, and those on either side of 1000 and 2000.
  for (int i : {0, 999, 1000, 1999, 2000, 2499}) {
    EXPECT_EQ(stored("intent_big", i / 10, i % 10).sector_commitment(), "h" + std::to_string(i));
  }
}

TEST_F(RecordMigrationTest, NoReceiptsStillMarksAndReportsZeros) {
  ASSERT_TRUE(MigrateReceiptCommitmentsV1(keeper_, ctx()));
  auto events = eventsOf("korvel.storage.receipt_commitment_v1");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].attrs, (Attrs{{"receipts_scanned", "0"},
                                    {"receipts_patched", "0"},
                                    {"shard_bytes_patched", "0"}}));
}

// Builds an intent whose slots all lie in segment 0, from pairs of shard index and hash; an empty
// hash makes a slot to be filled.
v1::Intent intentWithSlots(const std::string& id, std::vector<std::pair<int, std::string>> slots) {
  v1::Intent i = testing::paidIntent(id, bech(9));
  for (const auto& [shard, hash] : slots) {
    auto* a = i.add_assignments();
    a->set_segment_index(0);
    a->set_shard_index(shard);
    a->set_miner_address(bech(1));
    a->set_shard_hash(hash);
    // A size unlike those of the receipts, so a slot that kept its content can be told from one
    // that was overwritten.
    if (!hash.empty()) a->set_shard_size(11);
  }
  return i;
}

TEST_F(RecordMigrationTest, EmptySlotsTakeTheirReceiptsContent) {
  putIntent(intentWithSlots("intent_a", {{0, ""}, {1, "kept"}, {2, ""}, {3, ""}}));
  putIntent(intentWithSlots("intent_b", {{0, "full"}}));
  append(receiptOf("intent_a", 0, 0, bech(1), "from-receipt", 321));
  // The slot for this shard already has a hash, so the receipt's different content must not
  // replace it.
  append(receiptOf("intent_a", 0, 1, bech(1), "other", 5));
  append(receiptOf("intent_a", 0, 2, bech(1), "", 5));  // no hash: stays empty
  // shard 3: no receipt at all.
  const Bytes bBefore = *kv().get(intentKey("intent_b"));

  auto count = MigrateAssignmentContentPinningV1(keeper_, ctx());
  ASSERT_TRUE(count) << count.error().text();
  // Of the three empty slots, only shard 0 has a receipt with a hash.
  EXPECT_EQ(*count, 1u);
  auto a = k().GetIntent(ctx(), "intent_a").value();
  EXPECT_EQ(a.assignments(0).shard_hash(), "from-receipt");
  EXPECT_EQ(a.assignments(0).shard_size(), 321);
  EXPECT_EQ(a.assignments(1).shard_hash(), "kept");
  EXPECT_EQ(a.assignments(1).shard_size(), 11);
  EXPECT_EQ(a.assignments(2).shard_hash(), "");
  EXPECT_EQ(a.assignments(3).shard_hash(), "");
  // Compared as raw bytes, since an intent without empty slots should not be touched at all.
  EXPECT_EQ(*kv().get(intentKey("intent_b")), bBefore);
  EXPECT_TRUE(marked(kContentPinningMigrationKey));
  EXPECT_EQ(field(lines("assignment-content-pinning-v1: backfilled").at(0), "assignments"), "1");
  EXPECT_EQ(MigrateAssignmentContentPinningV1(keeper_, ctx()).value(), 0u);
}

TEST_F(RecordMigrationTest, ReservationsAreRebuiltFromZeroOnce) {
  v1::Miner m = testing::activeMiner(bech(1));
  m.set_reserved_bytes(999);
  putMiner(m);
  // An index entry for an intent that was not stored; the rebuild has to clear it.
  ASSERT_TRUE(k().indexes().reservedIntents.set(ctx(), "intent_gone"));
  ASSERT_TRUE(MigrateReservedAssignmentsV1(keeper_, ctx()));
  // No open intent backs the 999 bytes, so starting from zero leaves zero.
  EXPECT_EQ(miner(bech(1)).reserved_bytes(), 0u);
  EXPECT_FALSE(*k().indexes().reservedIntents.has(ctx(), "intent_gone"));
  EXPECT_EQ(eventsOf("korvel.storage.reserved_assignments_v1").size(), 1u);
  EXPECT_EQ(eventsOf("korvel.storage.reserved_assignments_v1")[0].attrs.size(), 0u);
  EXPECT_TRUE(marked(kReservedAssignmentsMigrationKey));
  // Another rebuild would turn this 5 back into 0, so its survival shows that the second run
  // stopped at the marker.
  m.set_reserved_bytes(5);
  putMiner(m);
  ASSERT_TRUE(MigrateReservedAssignmentsV1(keeper_, ctx()));
  EXPECT_EQ(miner(bech(1)).reserved_bytes(), 5u);
  EXPECT_EQ(eventsOf("korvel.storage.reserved_assignments_v1").size(), 1u);
}

}  // namespace
}  // namespace korvel::storage
