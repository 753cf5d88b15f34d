#pragma once
// Test fixture for challenge generation: the keeper fixture with generation parameters, miners
// stored with a status and stake, and receipts appended through the keeper on paid intents so
// that stored bytes, audit weights and the by-miner index are what the generator reads.

#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "chain/store.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/supervision/challenge_gen.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/types/params.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage::testing {

struct GenParams {
  uint32_t count = 30;
  uint32_t rotation = 2;
  uint32_t degradedRecovery = 1;
  uint32_t freeRecovery = 1;
  uint64_t capacityPerKvl = 0;  // 0: a miner weighs its stored bytes
  int64_t proofDeadline = 300;
};

class ChallengeGenTest : public KeeperTest {
 protected:
  ChallengeGenTest() { setGenParams({}); }

  void setGenParams(const GenParams& g) {
    v1::Params p = DefaultParams();
    p.set_epoch_challenges(g.count);
    p.set_challenge_rotation_slots(g.rotation);
    p.set_degraded_recovery_proofs(g.degradedRecovery);
    p.set_recovery_free_proofs_per_epoch(g.freeRecovery);
    p.set_reward_capacity_bytes_per_kvl(g.capacityPerKvl);
    p.set_proof_deadline_seconds(g.proofDeadline);
    auto r = k().SetParams(ctx(), p);
    ASSERT_TRUE(r) << r.error().text();
  }

  void addMiner(const std::string& address, std::string_view status = kMinerActive,
                const std::string& stake = "") {
    v1::Miner m = activeMiner(address);
    m.set_status(std::string(status));
    if (!stake.empty()) m.set_stake(stake);
    putMiner(m);
  }

  // n challengeable receipts of the miner on a paid intent owned by someone else, each with its
  // own shard hash; commitment false leaves the sector commitment empty.
  void addReceipts(const std::string& miner, const std::string& intentId, int n,
                   int64_t size = 10000, int32_t leaf = 4096, bool commitment = true) {
    if (!k().GetIntent(ctx(), intentId)) putIntent(paidIntent(intentId, "kv1owner"));
    for (int i = 0; i < n; ++i) {
      const int32_t slot = nextShard_[intentId]++;
      v1::MinerReceipt r = receiptOf(intentId, slot / 6, slot % 6, miner,
                                     fmt::format("{}{}h{:02d}", intentId, miner, slot), size);
      r.set_leaf_size(leaf);
      if (commitment) r.set_sector_commitment(r.shard_hash());
      r.set_miner_public_key("pk-" + miner);
      r.set_miner_seal("seal-" + r.shard_hash());
      append(r);
    }
  }

  // The stored challenges, by id.
  std::map<std::string, v1::Challenge> challenges(const chain::Context& c) {
    std::map<std::string, v1::Challenge> out;
    k().IterateChallenges(c, [&](const v1::Challenge& ch) {
      out.emplace(ch.challenge_id(), ch);
      return false;
    });
    return out;
  }
  std::map<std::string, v1::Challenge> challenges() { return challenges(ctx()); }

  // Every entry of the module store seen through c.
  static std::map<Bytes, Bytes> dumpOf(const Keeper& keeper, const chain::Context& c) {
    std::map<Bytes, Bytes> out;
    for (auto it = keeper.store(c).iterator({}, {}); it->valid(); it->next()) {
      out.emplace(Bytes(it->key().begin(), it->key().end()),
                  Bytes(it->value().begin(), it->value().end()));
    }
    return out;
  }

  std::optional<ChallengeGenState> storedState(const chain::Context& c) {
    auto s = getChallengeGen(k(), c);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : std::nullopt;
  }
  std::optional<ChallengeGenState> storedState() { return storedState(ctx()); }

  std::vector<chain::Event> eventsOf(const chain::Context& c, std::string_view type) {
    std::vector<chain::Event> out;
    for (const auto& e : c.events().events()) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }

  std::map<std::string, int32_t> nextShard_;
};

}  // namespace korvel::storage::testing
