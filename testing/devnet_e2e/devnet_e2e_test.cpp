// End-to-end on the devnet: three real miner processes register and announce, a user stores a
// 1 MiB file as a 4+2 deal, the module's epoch close challenges the shards and records every
// miner's proofs as valid; a miner that lost its shards fails its next challenges and is degraded,
// which its own -status shows; forged transactions of a miner's account are refused with a
// node's codes while the daemon goes on; terminating the deal files delete tasks that every miner's
// delete loop carries out and confirms; and every coin the road moved through the storage module
// was booked, as its solvency audit finds.

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cmd/korvel-miner/chain_access/tx_client.h"
#include "korvel/storage/v1/tx.pb.h"
#include "testing/devnet_e2e/devnet_miners.h"
#include "testing/devnet_e2e/solvency_audit.h"
#include "util/hex.h"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;
using miner::e2e::MinerProcess;
namespace v1 = ::korvel::storage::v1;

constexpr int kMiners = 3;

v1::Params shortEpochs() {
  v1::Params p = devnetShortEpochs();
  p.set_degrade_after_failed_epochs(1);
  p.set_degraded_recovery_proofs(100);  // the most allowed: it stays degraded while the test looks
  return p;
}

class DevnetE2E : public DevnetMinersTest {
 protected:
  void SetUp() override { startNet(shortEpochs(), kMiners, "e2e"); }

  miner::AccountState accountOf(int i) const {
    auto view = net_->queryView();
    auto acct = net_->accounts().get(view.ctx, addressBytes(keys_[i]));
    return acct ? miner::AccountState{acct->account_number(), acct->sequence()}
                : miner::AccountState{};
  }
  uint64_t sequenceOf(int i) const { return accountOf(i).sequence; }
  // The gateway's code for a transaction of miner i signed for sequence (or with its
  // signature spoiled).
  uint32_t forged(int i, uint64_t sequence, bool spoil) const {
    auto tx = miner::TxClient::create(net_->gatewayUrl(), hexEncode(keys_[i].secretBytes()),
                                      net_->chainId(), "wei", 400'000);
    EXPECT_TRUE(tx);
    if (!tx) return 0;
    auto m = std::make_shared<v1::MsgAdjustCapacity>();
    m->set_signer(addressOf(i));
    m->set_new_capacity_bytes(3'000'000'000);
    cosmos::base::v1beta1::Coin fee;
    fee.set_denom("wei");
    fee.set_amount(std::to_string(400'000ull * net_->accounts().minGasPriceWei()));
    auto signedTx = (*tx)->buildSigned({m}, 400'000, {fee}, {accountOf(i).accountNumber, sequence});
    EXPECT_TRUE(signedTx);
    if (!signedTx) return 0;
    if (spoil) signedTx->signature[7] ^= 0x10;
    auto answer = nlohmann::json::parse(
        net_->broadcast(miner::TxClient::broadcastDocument(*signedTx)).body, nullptr, false);
    return answer.is_object() ? answer.value("code", 0u) : 0;
  }
};

TEST_F(DevnetE2E, ADealIsStoredProvenDegradedAndDeleted) {
  takeSolvencyBaseline(*net_);
  for (int i = 0; i < kMiners; ++i) startMiner(i, false);
  ASSERT_NO_FATAL_FAILURE(storeDeal("e2e.bin"));
  const std::string& intentId = *intentId_;
  const v1::Intent& deal = *deal_;
  ASSERT_EQ(deal.assignments_size(), 6);

  // The next epoch close challenges the deal's shards; every daemon proves its own.
  std::vector<v1::Challenge> first;
  ASSERT_TRUE(eventually(
      [&] {
        first = challengesOf(intentId);
        return !first.empty();
      },
      30s));
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& c : first) {
          auto p = proofOf(c.challenge_id());
          if (!p || !p->success()) return false;
        }
        return true;
      },
      30s))
      << logs();

  // Transactions of a miner's account with a wrong sequence or a bad signature are refused
  // with a node's codes; the daemon's own sending is untouched and goes on.
  // The sender holds a slot of the deal, so it has its own transactions still to send.
  const int sender = minerIndex(deal.assignments(0).miner_address());
  ASSERT_GE(sender, 0);
  const uint64_t before = sequenceOf(sender);
  EXPECT_EQ(forged(sender, before + 7, false), 32u);
  EXPECT_EQ(forged(sender, before, true), 4u);

  // The shard files of one miner go: its next challenges of them fail and degrade it. A proof
  // accepted in between ends a run of failures, so every slot it holds of the deal goes.
  const v1::Challenge& victim = first.front();
  const int lost = minerIndex(victim.miner_address());
  ASSERT_GE(lost, 0);
  ASSERT_TRUE(std::filesystem::remove(shardFileOf(lost, intentId, victim.shard_hash())));
  for (const auto& a : deal.assignments()) {
    if (a.miner_address() == victim.miner_address()) {
      std::filesystem::remove(shardFileOf(lost, intentId, a.shard_hash()));
    }
  }
  ASSERT_TRUE(eventually(
      [&] {
        auto m = minerRecord(lost);
        return m && m->status() == "degraded";
      },
      120s))
      << process(lost).err();
  MinerProcess status({"-gateway", net_->gatewayUrl(), "-status", "-miner", addressOf(lost)},
                      homes_[lost]->path());
  ASSERT_EQ(status.waitExit(30s), 0) << status.err();
  EXPECT_NE((status.out() + status.err()).find("degraded"), std::string::npos)
      << status.out() << status.err();

  // Terminated: delete tasks for every slot, each carried out and confirmed by its miner.
  ASSERT_TRUE(driver_->terminate(ctx_, intentId));
  auto tasks = [&] {
    v1::QueryDeleteTasksRequest req;
    auto r = net_->query<v1::QueryDeleteTasksResponse>("/korvel.storage.v1.Query/DeleteTasks", req);
    std::vector<v1::DeleteTask> out;
    if (!r) return out;
    for (const auto& t : r->tasks()) {
      if (t.intent_id() == intentId) out.push_back(t);
    }
    return out;
  };
  ASSERT_TRUE(eventually(
      [&] {
        const auto all = tasks();
        if (all.empty()) return false;
        for (const auto& t : all) {
          if (t.status() != "completed") return false;
        }
        return true;
      },
      90s))
      << logs();
  // The daemon whose account saw the forged transactions went on sending: its delete
  // confirmations got in.
  EXPECT_GT(sequenceOf(sender), before) << process(sender).err();
  for (const auto& a : deal.assignments()) {
    const int i = minerIndex(a.miner_address());
    ASSERT_GE(i, 0);
    EXPECT_FALSE(std::filesystem::exists(shardFileOf(i, intentId, a.shard_hash())));
  }
  expectNoSolvencyMismatch(*net_);
}

}  // namespace
}  // namespace korvel::testing
