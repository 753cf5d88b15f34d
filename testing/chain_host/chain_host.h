#pragma once
// Runs chain modules the way a chain node would: wires them with the framework keepers, starts
// the chain from genesis, runs blocks (begin-block, transactions, end-block, commit) at a
// settable time, height and header hash, and answers queries by path over committed state.

#include <memory>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chain/accounts.h"
#include "chain/authz.h"
#include "chain/bank.h"
#include "chain/codec.h"
#include "chain/context.h"
#include "chain/evm.h"
#include "chain/feegrant.h"
#include "chain/module.h"
#include "chain/router.h"
#include "chain/staking.h"
#include "chain/tx_admission.h"

namespace korvel::testing {

struct ChainHostOptions {
  std::string chainId = "korvel-test-1";
  std::string bondDenom = "akvl";
  int64_t genesisTimeUnix = 1700000000;
  int64_t blockSeconds = 5;  // time between blocks that set no time
  // The first block's height; a chain started from an export goes on from its last height.
  int64_t initialHeight = 1;
};

// A transaction: its messages and the accounts that signed it.
struct Tx {
  std::vector<std::shared_ptr<const google::protobuf::Message>> msgs;
  std::vector<Bytes> signers;
  bool feeFree = false;  // sent without a fee: the admission rules decide whether it may
  // Rules of this transaction alone (a node's signature, sequence and fee checks), run before
  // the host's admission rules and on the same terms.
  std::vector<std::shared_ptr<const chain::TxAdmission>> ante = {};
  std::string label = {};  // passed on to its result, e.g. the transaction hash

  template <class... M>
  static Tx of(std::vector<Bytes> signers, const M&... msgs) {
    Tx tx;
    tx.signers = std::move(signers);
    (tx.msgs.push_back(std::make_shared<M>(msgs)), ...);
    return tx;
  }
};

struct TxResult {
  uint32_t code = 0;  // 0: every message succeeded and the writes were kept
  std::string codespace;
  std::string log;
  std::vector<chain::Event> events;
  std::vector<chain::MsgResult> responses;
  std::string label = {};  // the transaction's

  bool ok() const { return code == 0; }
  // The i-th message's response decoded as Resp.
  template <class Resp>
  Result<Resp> response(size_t i) const {
    if (i >= responses.size()) return failf("no response {}", i);
    Resp r;
    if (auto e = chain::unmarshal(responses[i].data, r); !e) return fail(e.error());
    return r;
  }
};

struct BlockParams {
  std::optional<int64_t> height = {};    // default: last height + 1
  std::optional<int64_t> timeUnix = {};  // default: last time + blockSeconds
  Bytes hash = {};
  Bytes proposer = {};
};

struct BlockResult {
  int64_t height = 0;
  std::vector<chain::Event> beginEvents;
  std::vector<TxResult> txs;
  std::vector<chain::Event> endEvents;
};

struct QueryResult {
  uint32_t grpcCode = 0;  // 0: answered
  std::string codespace;
  uint32_t code = 0;
  std::string log;
  Bytes value;
  bool ok() const { return grpcCode == 0; }
};

class ChainHost {
 public:
  explicit ChainHost(ChainHostOptions options = {});
  ChainHost(const ChainHost&) = delete;
  ChainHost& operator=(const ChainHost&) = delete;

  // Wiring, before initChain.
  const chain::StoreKey& storeKey(const std::string& name) { return root_.mount(name); }
  // Registers the module's interfaces, amino names and services at once; modules run their
  // genesis and block hooks in the order they were added.
  chain::AppModule& addModule(std::shared_ptr<chain::AppModule> module);

  chain::AccountKeeper& accounts() { return accounts_; }
  chain::BankKeeper& bank() { return bank_; }
  chain::StakingKeeper& staking() { return staking_; }
  chain::AuthzKeeper& authz() { return authz_; }
  chain::FeeGrantKeeper& feeGrant() { return feeGrant_; }
  chain::FakeEvm& evm() { return evm_; }
  chain::MsgServiceRouter& router() { return router_; }
  chain::QueryRouter& queryRouter() { return queries_; }
  chain::InterfaceRegistry& registry() { return registry_; }
  chain::AminoCodec& amino() { return amino_; }
  const chain::Codec& codec() const { return codec_; }
  chain::Configurator& configurator() { return configurator_; }
  chain::MemoryLogSink& logs() { return *logs_; }

  // Genesis: appState is a JSON object of module name -> that module's genesis; a module it
  // leaves out starts from its default genesis. Its "bank" (balances) and "feegrant" (fee
  // allowances) sections are imported before every module. Modules run in order; the state is
  // committed only when every module succeeded.
  Result<void> initChain(std::string_view appState = {});
  Result<void> validateGenesis(std::string_view appState) const;
  // {"bank": balances, "feegrant": allowances, then module name: exported genesis in module
  // order}, over committed state.
  Result<std::string> exportGenesis() const;

  // A named migration run at the start of the block at `height`, before the begin-block hooks,
  // on a branch kept only when it succeeds; its error fails the block.
  using UpgradeHandler = std::function<Result<void>(chain::Context&)>;
  void addUpgrade(std::string name, int64_t height, UpgradeHandler run);

  // The node's admission rules, run in the order added by checkTx and again by deliverTx.
  void addAdmission(std::shared_ptr<const chain::TxAdmission> admission);

  // Mempool admission: the stateless checks and the admission rules on the check state, which
  // the host discards at every commit and rebuilds by re-admitting what is still pending (a
  // transaction refused then is dropped). Admitted transactions wait in the mempool.
  TxResult checkTx(const Tx& tx);
  size_t pendingTxs() const { return mempool_.size(); }
  // Drops every pending transaction and what their admission reserved.
  void dropPending();
  // One block of the first maxTxs pending transactions, in the order admitted.
  Result<BlockResult> runPendingBlock(const BlockParams& params = {},
                                      size_t maxTxs = static_cast<size_t>(-1));

  // One block. A begin- or end-block error fails the block: nothing of it is kept.
  Result<void> beginBlock(const BlockParams& params = {});
  TxResult deliverTx(const Tx& tx);
  Result<void> endBlock();
  void commit();
  Result<BlockResult> runBlock(std::vector<Tx> txs = {}, const BlockParams& params = {});
  bool blockOpen() const { return block_ != nullptr; }
  // Events of the last begin-block and end-block hooks.
  const std::vector<chain::Event>& beginEvents() const { return beginEvents_; }
  const std::vector<chain::Event>& endEvents() const { return endEvents_; }

  // Queries run on a read-only context over the committed state; any thread may call them.
  QueryResult query(std::string_view path, BytesView request) const;
  template <class Resp, class Req>
  Result<Resp> query(std::string_view path, const Req& request) const {
    QueryResult r = query(path, chain::marshal(request));
    if (!r.ok()) return failf("query {}: {} (gRPC {})", path, r.log, r.grpcCode);
    Resp resp;
    if (auto e = chain::unmarshal(r.value, resp); !e) return fail(e.error());
    return resp;
  }

  // The open block's context (keepers called directly by a test act inside the block).
  chain::Context blockContext();
  // A read-only context over committed state, with the stores it reads.
  struct QueryView {
    std::unique_ptr<chain::MultiStore> stores;
    std::unique_ptr<chain::EventManager> events;
    chain::Context ctx;
  };
  QueryView queryView() const;
  // Runs fn on the open block, or, with no block open, on committed state (kept when fn
  // succeeds).
  Result<void> write(const std::function<Result<void>(chain::Context&)>& fn);
  Result<void> fund(BytesView address, const chain::Coins& coins);

  int64_t height() const;
  int64_t timeUnix() const;
  const std::string& chainId() const { return options_.chainId; }

 private:
  chain::Context contextOver(chain::MultiStore& stores, chain::EventManager& events,
                             std::shared_ptr<const chain::BlockHeader> header, bool readOnly) const;
  Result<void> runHooks(bool begin, std::vector<chain::Event>& events);
  Result<void> runUpgrades();
  void dropBlock();
  // The refusal of a transaction whose messages fail their stateless or signer checks.
  std::optional<TxResult> statelessRefusal(const Tx& tx,
                                           std::vector<const chain::MsgHandler*>* handlers) const;
  Result<void> admit(const chain::Context& ctx, const Tx& tx, bool checkOnly) const;
  Result<void> admitOnCheckState(const Tx& tx);
  void resetCheckState();

  ChainHostOptions options_;
  std::shared_ptr<chain::MemoryLogSink> logs_ = std::make_shared<chain::MemoryLogSink>();
  chain::RootMultiStore root_;
  chain::InterfaceRegistry registry_;
  chain::AminoCodec amino_;
  chain::Codec codec_{registry_};
  chain::MsgServiceRouter router_;
  chain::QueryRouter queries_;
  chain::Configurator configurator_{router_, queries_, registry_};
  chain::AccountKeeper accounts_;
  chain::BankKeeper bank_;
  chain::StakingKeeper staking_;
  chain::AuthzKeeper authz_;
  chain::FeeGrantKeeper feeGrant_;
  chain::FakeEvm evm_;
  std::vector<std::shared_ptr<chain::AppModule>> modules_;
  struct Upgrade {
    std::string name;
    int64_t height;
    UpgradeHandler run;
  };
  std::vector<Upgrade> upgrades_;

  // Guards the committed state and header against queries from other threads.
  mutable std::mutex commitMu_;
  std::shared_ptr<const chain::BlockHeader> committed_;

  std::shared_ptr<const chain::BlockHeader> blockHeader_;
  std::unique_ptr<chain::CacheMultiStore> block_;
  chain::EventManager blockEvents_;
  std::vector<chain::Event> beginEvents_;
  std::vector<chain::Event> endEvents_;

  std::vector<std::shared_ptr<const chain::TxAdmission>> admissions_;
  std::unique_ptr<chain::CacheMultiStore> checkState_;
  std::vector<Tx> mempool_;
};

}  // namespace korvel::testing
