#pragma once
// Test fixture for repair and drain: the payments fixture with a finalized 4+2 deal whose
// receipts name chosen miners, eligible claimants, tasks stored through the task store, and a
// draining miner whose secp256k1 key is known.

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chain/address.h"
#include "x/storage/keeper/payments/payments_fixture.h"
#include "x/storage/keeper/repair/repair_tasks.h"
#include "x/storage/keeper/supervision/miner_fixture.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::storage::testing {

// A miner that passes the assignment eligibility test at now.
inline v1::Miner eligibleMiner(const std::string& address, int64_t now) {
  v1::Miner m = activeMiner(address);
  m.set_endpoint(fmt::format("https://{}.example.com", address.substr(address.size() - 6)));
  m.set_last_announced_at_unix(now);
  return m;
}

class RepairTest : public PaymentsTest {
 protected:
  static constexpr int64_t kNow = kGenesisTime + 5;

  // A finalized 4+2 deal of one segment; holders[i] holds shard i (empty: no receipt).
  v1::Intent deal(const std::string& id, const std::vector<std::string>& holders,
                  int64_t shardSize = 2500, int32_t leafSize = 1024) {
    v1::Intent i = paidIntent(id, bech(0x70));
    i.mutable_erasure()->set_data_shards(4);
    i.mutable_erasure()->set_parity_shards(2);
    putIntent(i);
    for (size_t s = 0; s < holders.size(); ++s) {
      if (holders[s].empty()) continue;
      v1::MinerReceipt r =
          receiptOf(id, 0, static_cast<int32_t>(s), holders[s],
                    shardHashOf(id, static_cast<int32_t>(s), shardSize), shardSize);
      r.set_leaf_size(leafSize);
      append(r);
    }
    return *k().GetIntent(ctx(), id);
  }
  // Deterministic shard bytes of a slot, and their hash at a leaf size.
  static Bytes shardBytes(const std::string& intent, int32_t shard, int64_t size) {
    Bytes b(static_cast<size_t>(size));
    for (size_t n = 0; n < b.size(); ++n) {
      b[n] = static_cast<uint8_t>((n * 31 + intent.size() * 7 + static_cast<size_t>(shard)) & 0xff);
    }
    return b;
  }
  static std::string shardHashOf(const std::string& intent, int32_t shard, int64_t size,
                                 int64_t leafSize = 1024) {
    return BuildSectorCommitment(shardBytes(intent, shard, size), leafSize);
  }

  void putTask(const v1::RepairTask& t) {
    auto r = SetRepairTask(k(), ctx(), t);
    ASSERT_TRUE(r) << r.error().text();
  }
  v1::RepairTask task(const std::string& id) {
    auto t = k().GetRepairTask(ctx(), id);
    EXPECT_TRUE(t.has_value()) << id;
    return t.value_or(v1::RepairTask{});
  }
  // A live task of the slot as a round or the auto-scheduler would leave it.
  v1::RepairTask taskOf(const std::string& intent, int32_t shard, std::string_view reason,
                        std::string_view status) {
    v1::RepairTask t;
    t.set_task_id(repairTaskId(intent, 0, shard));
    t.set_intent_id(intent);
    t.set_segment_index(0);
    t.set_shard_index(shard);
    t.set_reason(std::string(reason));
    t.set_status(std::string(status));
    t.set_created_at_unix(kNow);
    t.set_deadline_unix(kNow + 259'200);
    return t;
  }
  // The index entries under 0x47 as (time, id).
  std::vector<std::pair<int64_t, std::string>> deadlineEntries() {
    std::vector<std::pair<int64_t, std::string>> out;
    const uint8_t p[] = {kRepairDeadlinePrefix};
    for (auto it = chain::prefixIterator(kv(), p); it->valid(); it->next()) {
      auto e = parseTimeIndexKey(kRepairDeadlinePrefix, it->key());
      if (e) out.emplace_back(e->dueUnix, e->id);
    }
    return out;
  }
  static std::string errText(const Error& e) { return e.text(); }
};

}  // namespace korvel::storage::testing
