// The devnet's block pipeline for proof transactions as the daemon sends them (nine
// MsgSubmitProof each): broadcast (decode, signer checks, mempool admission with the signature
// check), then one block that admits them again and delivers them through the message router
// to the storage module, which judges every proof against its challenge.

#include <benchmark/benchmark.h>

#include <chrono>

#include <fmt/format.h>

#include "chain/address.h"
#include "cmd/korvel-miner/chain_access/tx_client.h"
#include "crypto/eth_address.h"
#include "crypto/keccak.h"
#include "testing/devnet/devnet.h"
#include "util/hex.h"
#include "x/storage/keeper/supervision/challenge_records.h"
#include "x/storage/keeper/supervision/proof_fixture.h"
#include "x/storage/types/shard_merkle.h"
#include "x/storage/types/storage_proof.h"

namespace {

using namespace korvel;
namespace v1 = storage::v1;

constexpr int kProofsPerTx = 9;
constexpr int64_t kShardSize = 64 * 1024;
constexpr int32_t kLeafSize = 4096;

// One devnet with a single funded miner, the client that signs for it and one shard whose bytes
// back every challenge. The constructor fills the members in order of need: key, address, funds,
// client, shard, then the miner record. The two counters at the end run on across calls of
// prepare().
struct Pipeline {
  Pipeline() {
    korvel::testing::DevnetOptions o;
    o.blockInterval = std::chrono::milliseconds(0);
    net = std::move(*korvel::testing::Devnet::start(o));
    // The hash of a fixed phrase serves as the secret key, so each run has the same account and
    // address.
    key = *Secp256k1PrivateKey::fromBytes(keccak256(asBytes(std::string_view("bench miner"))));
    const EthAddress a = ethAddress(key->publicKey());
    account.assign(a.begin(), a.end());
    address = chain::accAddressToBech32(account);
    (void)net->fund(account, math::Int(10'000) * math::Int(10).pow(18));
    tx = std::move(*miner::TxClient::create(net->gatewayUrl(), hexEncode(key->secretBytes()),
                                            net->chainId(), "wei", 2'000'000));
    // prepare() reads this price back to work out each fee, so a transaction offers its gas limit
    // times the chain's minimum price.
    tx->setGasPrice(net->accounts().minGasPriceWei());
    data = storage::testing::shardBytes(kShardSize);
    hash = storage::ShardHash(data);
    (void)net->write([&](chain::Context& ctx) -> Result<void> {
      v1::Miner m;
      m.set_miner_address(address);
      m.set_status("active");
      m.set_stake("1000000000000000000000");
      m.set_capacity_bytes(1ull << 40);
      m.set_public_key("0x" + hexEncode(key->publicKey().compressed()));
      return net->storageKeeper().SetMiner(ctx, m);
    });
  }

  // The id differs for each n and goes into the challenge hash, so two challenges on the same leaf
  // still differ. The rest describes the one shared shard.
  v1::Challenge challenge(int n) const {
    v1::Challenge c;
    c.set_challenge_id(fmt::format("bench-{}", n));
    c.set_intent_id("intent_bench");
    c.set_miner_address(address);
    c.set_shard_hash(hash);
    c.set_sector_commitment(hash);
    c.set_miner_seal(storage::MinerSeal(hash, address));
    c.set_proof_type("merkle-por-v1");
    c.set_challenge_hash(storage::ChallengeHash(c.challenge_id(), hash));
    c.set_shard_size(kShardSize);
    c.set_leaf_size(kLeafSize);
    // 65536 / 4096 gives 16 leaves, so n = 15 asks for leaf 15 and n = 17 for leaf 1.
    c.set_leaf_index(n % static_cast<int>(kShardSize / kLeafSize));
    c.set_sample_count(1);
    c.set_deadline_unix(net->timeUnix() + 86'400);
    c.set_epoch_id("epoch_1");
    return c;
  }

  // The broadcast documents of txs transactions of nine fresh challenges' proofs each.
  std::vector<std::string> prepare(int txs) {
    std::vector<std::string> docs;
    std::vector<v1::Challenge> made;
    for (int t = 0; t < txs; ++t) {
      miner::TxMsgs msgs;
      for (int i = 0; i < kProofsPerTx; ++i) {
        // The counter is not reset between calls, so no iteration reuses the id of a challenge
        // that an earlier one has answered.
        made.push_back(challenge(next++));
        msgs.push_back(std::make_shared<v1::MsgSubmitProof>(
            storage::testing::daemonProofOf(made.back(), data)));
      }
      const uint64_t gas = miner::proofBatchGas(msgs);
      cosmos::base::v1beta1::Coin fee;
      fee.set_denom("wei");
      fee.set_amount(std::to_string(gas * tx->gasPrice()));
      // With 20 transactions a call, the first call signs with 0 to 19 and the next with 20 to 39,
      // so documents are to be broadcast in the order they were built.
      auto signedTx = tx->buildSigned(msgs, gas, {fee}, {0, sequence++});
      docs.push_back(miner::TxClient::broadcastDocument(*signedTx));
    }
    (void)net->write([&](chain::Context& ctx) -> Result<void> {
      // The proofs were built from the copies in memory; the challenges must also be in the state
      // before a block delivers those proofs. The first failed write ends the loop.
      for (const auto& c : made) {
        if (auto r = storage::SetChallenge(net->storageKeeper(), ctx, c); !r) return r;
      }
      return {};
    });
    return docs;
  }

  // Declared before the client, so destroyed after it: the client is built on this network's
  // gateway URL.
  std::unique_ptr<korvel::testing::Devnet> net;
  std::optional<Secp256k1PrivateKey> key;
  Bytes account;
  std::string address;
  std::unique_ptr<miner::TxClient> tx;
  Bytes data;
  std::string hash;
  int next = 0;
  uint64_t sequence = 0;
};

void BM_ProofTransactionsThroughABlock(benchmark::State& state) {
  Pipeline p;
  const int txs = static_cast<int>(state.range(0));
  int64_t delivered = 0;
  std::chrono::nanoseconds admitting{0}, blocks{0};
  for (auto _ : state) {
    // Building proofs, signing and storing challenges stay out of the measured time.
    state.PauseTiming();
    auto docs = p.prepare(txs);
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    for (const auto& d : docs) {
      auto a = p.net->broadcast(d);
      // SkipWithError marks the run as failed but does not leave the loop body, so the remaining
      // documents and the block still go through.
      if (a.body.find("\"code\":0") == std::string::npos) state.SkipWithError(a.body.c_str());
    }
    const auto t1 = std::chrono::steady_clock::now();
    auto block = p.net->produceBlock();
    const auto t2 = std::chrono::steady_clock::now();
    admitting += t1 - t0;
    blocks += t2 - t1;
    if (!block) {
      state.SkipWithError(block.error().text().c_str());
      break;
    }
    // A block can be produced while a transaction in it fails, so each result is looked at on its
    // own.
    for (const auto& r : block->txs) {
      if (!r.ok()) state.SkipWithError(r.log.c_str());
    }
    delivered += static_cast<int64_t>(block->txs.size());
  }
  state.SetItemsProcessed(delivered);
  // Where the time goes: broadcast (decode, checks, mempool admission) and the block (admission
  // again, delivery, end-block, commit), per transaction.
  const double n = std::max<double>(1, static_cast<double>(delivered));
  state.counters["admit_ms/tx"] = std::chrono::duration<double, std::milli>(admitting).count() / n;
  state.counters["block_ms/tx"] = std::chrono::duration<double, std::milli>(blocks).count() / n;
  state.counters["proofs/s"] =
      benchmark::Counter(static_cast<double>(delivered * kProofsPerTx), benchmark::Counter::kIsRate);
}
// One transaction carries 9 proofs a block and twenty carry 180, which shows how far a block's
// fixed cost is spread.
BENCHMARK(BM_ProofTransactionsThroughABlock)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace
