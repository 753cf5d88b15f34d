#pragma once
// A development network on loopback: the real chain modules (storage, multisig, agent keys,
// moderation) on the chain test host, a block every interval, and the two outside services the
// daemon calls: the gateway's HTTP routes and the chain node's JSON-RPC face. Broadcast
// transactions are decoded and checked as a node does (signature in direct sign mode, account
// number and sequence, chain id, fee, the storage module's fee-free duty admission), wait in the
// mempool and run through the message router in the next block. Every answer comes from the
// modules' own state and queries. A test and trial tool: nothing of the daemon depends on it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvel/storage/v1/params.pb.h"
#include "math/int.h"
#include "testing/chain_host/chain_host.h"
#include "testing/chain_rpc/chain_rpc_server.h"
#include "testing/devnet/genesis_file.h"
#include "testing/devnet/node_accounts.h"
#include "testing/http_server/http_server.h"
#include "x/agentkey/keeper/keeper.h"
#include "x/korvel/keeper/adapters.h"
#include "x/korvel/keeper/keeper.h"
#include "x/multisig/keeper/keeper.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/spend/agent_key_hooks.h"
#include "x/storage/module_services.h"

namespace korvel::testing {

struct DevnetOptions {
  // The testnet preset, so that the daemon knows its EVM chain id.
  std::string chainId = "korvel-testnet";
  std::string denom = "wei";
  // Time between blocks; 0 = blocks only when produceBlock is called.
  std::chrono::milliseconds blockInterval{1000};
  uint64_t minGasPriceWei = 1'000'000'000;
  // The storage module's genesis parameters; none = devnetParams().
  std::optional<::korvel::storage::v1::Params> params;
  int64_t genesisTimeUnix = 0;  // 0 = now
  std::vector<std::string> relayAddrs;
  // Endpoint host names that stand for this machine: the gateway's fallback upload reaches
  // their endpoints at 127.0.0.1 (a miner registers a public-looking name to be routable).
  std::set<std::string> loopbackHosts;
  // The moderation committee: a multisig wallet "moderation-committee" of these accounts with
  // threshold 2 in the multisig genesis, named in the moderation genesis; none: no committee.
  std::vector<std::string> committeeMembers;
  // Accounts that may freeze, in the moderation genesis.
  std::vector<std::string> moderationOperators;
  // A genesis file to start from: its chain id, time, first height and app state take the place
  // of chainId, genesisTimeUnix and the genesis built from the options above; the import runs at
  // the file's last block time when it has one.
  std::string genesisFile;
  // The genesis tokenomics as a host runs it once the genesis is in: the supply minted into the
  // reward pools on a fresh chain, only the marker restored over pools a genesis file booked.
  // Off for a fixture that books its own pools.
  bool tokenomics = true;
  // The recipients of the foundation and retrieval releases ("0x" hex or bech32); empty: the
  // devnet's own accounts below. A genesis file that names them keeps its own.
  std::string foundationAddress;
  std::string retrievalAddress;
};

// The default recipients of the foundation and retrieval releases: accounts no key holds.
std::string devnetFoundationAddress();
std::string devnetRetrievalAddress();

// The storage defaults with a stake and capacity floor any development machine meets.
::korvel::storage::v1::Params devnetParams();

// A transaction's fate as the gateway reports it.
struct TxOutcome {
  uint32_t code = 0;
  std::string codespace;
  std::string log;
  int64_t height = 0;  // 0 while it waits in the mempool
};

// The agent-key registry and hook slots are process-wide: a devnet wires them to its own modules
// and empties them when it goes, so one devnet runs in a process at a time.
class Devnet {
 public:
  static Result<std::unique_ptr<Devnet>> start(DevnetOptions options);
  ~Devnet();
  Devnet(const Devnet&) = delete;
  Devnet& operator=(const Devnet&) = delete;

  std::string gatewayUrl() const { return gateway_->url(); }
  std::string chainRpcUrl() const { return rpc_->url(); }
  const DevnetOptions& options() const { return options_; }
  const std::string& chainId() const { return options_.chainId; }
  // Started from a genesis file rather than a fresh genesis.
  bool fromGenesisFile() const { return file_.has_value(); }

  // Mints coins of the chain's denomination to the address; the account is made when new.
  Result<void> fund(BytesView address, const math::Int& amount);
  // Runs fn on committed state (kept when it succeeds), between blocks: for fixtures that set
  // records up directly.
  Result<void> write(const std::function<Result<void>(chain::Context&)>& fn);
  // One block of what waits in the mempool, at the given time (default: now, and after the
  // last block).
  Result<BlockResult> produceBlock(std::optional<int64_t> timeUnix = std::nullopt);

  // The storage module's solvency audit on committed state now, between blocks (the end-block
  // runs it only at heights divisible by 500): the first one takes the baseline, later ones
  // report a drift from it. Its events. Refused before the first block, whose height a baseline
  // needs.
  Result<std::vector<chain::Event>> auditSolvency();

  // POST "/tx/broadcast": the HTTP answer.
  HttpAnswer broadcast(const std::string& body);
  std::optional<TxOutcome> txOutcome(const std::string& hash) const;

  // Committed state.
  QueryResult query(std::string_view path, BytesView request) const {
    return host_.query(path, request);
  }
  template <class Resp, class Req>
  Result<Resp> query(std::string_view path, const Req& request) const {
    return host_.query<Resp>(path, request);
  }
  ChainHost::QueryView queryView() const { return host_.queryView(); }
  const NodeAccounts& accounts() const { return *accounts_; }
  const ::korvel::storage::Keeper& storageKeeper() const { return *storage_; }
  const ::korvel::agentkey::Keeper& agentKeyKeeper() const { return *agentKeys_; }
  const chain::BankKeeper& bank() { return host_.bank(); }
  int64_t height() const { return host_.height(); }
  // {module name: exported genesis} over committed state.
  Result<std::string> exportGenesis() const { return host_.exportGenesis(); }
  // The committed state as a genesis file a devnet can restart from: this chain's id and
  // genesis time, the height after the last block as its first, and the last block's time.
  Result<std::string> exportGenesisFile();
  // The moderation committee's wallet address; empty without a committee.
  std::string committeeAddress() const;
  int64_t timeUnix() const { return host_.timeUnix(); }

 private:
  Devnet(DevnetOptions options, std::optional<GenesisFile> file);
  Result<void> init();
  Result<std::string> moderationGenesis(const chain::Codec& cdc) const;
  Result<std::string> builtAppState() const;
  // As a host wires the agent-key module: its spend authorization, the storage spend rules in
  // its registry, and the hooks between the two modules.
  Result<void> wireAgentKeys();
  HttpAnswer refuse(const std::string& hash, uint32_t code, std::string codespace, std::string log);
  void blockLoop(std::stop_token stop);

  DevnetOptions options_;
  std::optional<GenesisFile> file_;
  ChainHost host_;
  std::unique_ptr<NodeAccounts> accounts_;
  std::unique_ptr<::korvel::storage::Keeper> storage_;
  std::unique_ptr<::korvel::storage::ModuleServices> services_;
  std::unique_ptr<::korvel::multisig::Keeper> multisig_;
  std::unique_ptr<::korvel::moderation::StorageKeeperAdapter> moderationStorage_;
  std::unique_ptr<::korvel::moderation::BankKeeperAdapter> moderationBank_;
  std::unique_ptr<::korvel::moderation::MultisigKeeperAdapter> moderationMultisig_;
  std::unique_ptr<::korvel::moderation::Keeper> moderation_;
  std::unique_ptr<::korvel::agentkey::Keeper> agentKeys_;
  std::unique_ptr<::korvel::storage::AgentKeyHooks> agentKeyHooks_;

  // Held for every change of the chain: admission, blocks, funding.
  std::mutex chainMu_;
  mutable std::mutex outcomesMu_;
  std::map<std::string, TxOutcome> outcomes_;  // by transaction hash

  // Last: they stop first, before the chain they serve goes away.
  std::unique_ptr<LoopbackHttpServer> gateway_;
  std::unique_ptr<ChainRpcServer> rpc_;
  std::jthread blocks_;
};

}  // namespace korvel::testing
