/*
 * Runs a whole chain in one process: a host with its modules, an HTTP gateway, a JSON-RPC server
 * and an optional thread that makes blocks. init wires keepers before modules, modules before
 * genesis and genesis before the servers, since each step relies on the earlier ones. A
 * transaction enters through broadcast, is checked, and waits for produceBlock, which files its
 * result under the hash for txOutcome to read. chainMu_ keeps blocks, checks and later writes
 * apart, and outcomesMu_ guards the table of results.
 */
#include "testing/devnet/devnet.h"

#include <condition_variable>
#include <iostream>

#include <fmt/format.h>

#include "chain/address.h"
#include "chain/codec.h"
#include "korvel/agentkey/v1/authz.pb.h"
#include "testing/devnet/devnet_gateway.h"
#include "testing/devnet/node_ante.h"
#include "testing/gateway_wire/gateway_records.h"
#include "util/files.h"
#include "x/agentkey/module.h"
#include "x/agentkey/types/authorization.h"
#include "x/agentkey/types/spend_registry.h"
#include "x/korvel/module.h"
#include "x/multisig/module.h"
#include "x/multisig/types/params.h"
#include "x/multisig/types/wallet_rules.h"
#include "x/storage/fee_exemption.h"
#include "x/storage/keeper/economy/tokenomics.h"
#include "x/storage/keeper/payments/solvency.h"
#include "x/storage/keeper/spend/spend_rules.h"
#include "x/storage/module.h"
#include "x/storage/types/params.h"

namespace korvel::testing {

namespace {

constexpr int kGatewayThreads = 8;

int64_t nowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

ChainHostOptions hostOptions(const DevnetOptions& o, const std::optional<GenesisFile>& file) {
  ChainHostOptions h;
  h.chainId = o.chainId;
  h.bondDenom = o.denom;
  // A restart imports at the time the exported chain stopped, so that what the import
  // schedules from "now" (subsidy windows, releases) goes on from there and not from the
  // first genesis.
  h.genesisTimeUnix =
      file && file->lastBlockTimeUnix ? *file->lastBlockTimeUnix : o.genesisTimeUnix;
  h.blockSeconds = 1;
  // Block numbers go on from the exported chain: an export at height 41 writes 42 here.
  if (file) h.initialHeight = file->initialHeight;
  return h;
}

constexpr std::string_view kCommitteeWallet = "moderation-committee";

}  // namespace

// The address is derived from a fixed label, so it is the same on each start and needs no
// configuration.
std::string devnetFoundationAddress() {
  return chain::accAddressToBech32(chain::moduleAddress("devnet foundation"));
}
std::string devnetRetrievalAddress() {
  return chain::accAddressToBech32(chain::moduleAddress("devnet retrieval"));
}

::korvel::storage::v1::Params devnetParams() {
  auto p = ::korvel::storage::DefaultParams();
  p.set_min_miner_stake("1000000000000000000000");  // 1,000 KVL
  // A decimal gigabyte, 10^9 bytes and not 2^30.
  p.set_min_miner_capacity_bytes(1'000'000'000);
  return p;
}

// host_ is built from options_ and file_ after these have been moved into, so both must be
// declared before it in the class.
Devnet::Devnet(DevnetOptions options, std::optional<GenesisFile> file)
    : options_(std::move(options)), file_(std::move(file)), host_(hostOptions(options_, file_)) {}

Result<std::unique_ptr<Devnet>> Devnet::start(DevnetOptions options) {
  std::optional<GenesisFile> file;
  if (!options.genesisFile.empty()) {
    auto text = readFile(options.genesisFile);
    if (!text) return fail(wrapf(text.error(), "read genesis file {}", options.genesisFile));
    auto parsed = parseGenesisFile(toString(*text));
    if (!parsed) return fail(wrapf(parsed.error(), "{}", options.genesisFile));
    // The file decides the chain id and genesis time, whatever the options said. This has to
    // happen before the options are moved into the devnet, because the host takes its chain id at
    // construction.
    options.chainId = parsed->chainId;
    options.genesisTimeUnix = parsed->genesisTimeUnix;
    file = std::move(*parsed);
  }
  // Zero means that neither the options nor a file gave a time. The value is fixed here once, so
  // that a later export repeats the same genesis time.
  if (options.genesisTimeUnix == 0) options.genesisTimeUnix = nowUnix();
  std::unique_ptr<Devnet> net(new Devnet(std::move(options), std::move(file)));
  // When init fails, net is destroyed half built, which is why the destructor checks gateway_
  // before stopping it.
  if (auto r = net->init(); !r) return fail(r.error());
  return net;
}

Result<void> Devnet::init() {
  // The address of the gov module is the authority handed to the storage, agentkey, multisig and
  // moderation keepers alike.
  const std::string authority = chain::accAddressToBech32(chain::moduleAddress("gov"));
  accounts_ = std::make_unique<NodeAccounts>(host_.storeKey("acc"), options_.minGasPriceWei);
  host_.accounts().addModuleAccount(std::string(kFeeCollector));
  host_.accounts().addModuleAccount(std::string(::korvel::storage::kStorageModuleAccount));
  host_.accounts().addModuleAccount(std::string(::korvel::storage::kFeePoolModuleAccount));
  // The devnet mints what it funds.
  host_.accounts().addModuleAccount("mint", {chain::Permission::Minter});
  // The genesis tokenomics mints the supply there and moves it into "storage".
  host_.accounts().addModuleAccount(std::string(::korvel::storage::kSupplyModuleAccount),
                                    {chain::Permission::Minter});

  storage_ = std::make_unique<::korvel::storage::Keeper>(
      host_.storeKey("storage"), host_.bank(), host_.accounts(), host_.staking(), &host_.router(),
      authority, options_.denom);
  storage_->SetFeeGrantKeeper(host_.feeGrant());
  agentKeys_ = std::make_unique<::korvel::agentkey::Keeper>(
      host_.storeKey("agentkey"),
      ::korvel::agentkey::PlatformKeepers{.accounts = &host_.accounts(),
                                          .bank = &host_.bank(),
                                          .authz = &host_.authz(),
                                          .feeGrant = &host_.feeGrant(),
                                          .router = &host_.router(),
                                          .evm = &host_.evm()},
      authority, options_.denom);
  // Storage and agentkey refer to each other, so the lookup is set once both keepers exist and not
  // passed to a constructor.
  storage_->SetAgentKeyLookup(*agentKeys_);
  services_ = std::make_unique<::korvel::storage::ModuleServices>(*storage_);
  // services_ is built on the storage keeper and then handed back to it, so it is kept as a member
  // for as long as the keeper uses it.
  storage_->SetNeighbourServices(services_->all());
  if (auto r = wireAgentKeys(); !r) return fail(wrap(r.error(), "wire agent keys"));
  multisig_ = std::make_unique<::korvel::multisig::Keeper>(
      host_.codec(), host_.storeKey("multisig"), authority, &host_.bank(), options_.denom);
  multisig_->SetRouter(host_.router());

  // The host wants a shared pointer but accounts_ stays the owner, so the deleter does nothing; a
  // real one would free the object twice.
  host_.addModule(std::shared_ptr<chain::AppModule>(accounts_.get(), [](chain::AppModule*) {}));
  host_.addModule(std::make_shared<::korvel::storage::AppModule>(*storage_));
  host_.addModule(std::make_shared<::korvel::multisig::AppModule>(*multisig_));
  host_.addModule(std::make_shared<::korvel::agentkey::AppModule>(*agentKeys_));
  host_.accounts().addModuleAccount(std::string(::korvel::moderation::kModuleAccount),
                                    {chain::Permission::Burner});
  // The adapters are passed to the moderation keeper as raw pointers and must stay alive as long
  // as it does.
  moderationStorage_ = std::make_unique<::korvel::moderation::StorageKeeperAdapter>(*storage_);
  moderationBank_ = std::make_unique<::korvel::moderation::BankKeeperAdapter>(host_.bank());
  moderationMultisig_ = std::make_unique<::korvel::moderation::MultisigKeeperAdapter>(*multisig_);
  moderation_ = std::make_unique<::korvel::moderation::Keeper>(
      host_.codec(), host_.storeKey("korvel"), authority, moderationStorage_.get(),
      moderationBank_.get(), moderationMultisig_.get(), options_.denom);
  host_.addModule(std::make_shared<::korvel::moderation::AppModule>(*moderation_));
  accounts_->registerQueries(host_.queryRouter());
  host_.addAdmission(std::make_shared<::korvel::storage::StorageFeeExemption>(*storage_));

  // A genesis file replaces the built state as a whole, so the params, committeeMembers and
  // moderationOperators options do not shape the genesis when one is given.
  auto appState = file_ ? Result<std::string>(file_->appState) : builtAppState();
  if (!appState) return fail(appState.error());
  if (auto r = host_.initChain(*appState); !r) return fail(wrap(r.error(), "init chain"));
  // Runs after initChain, because it works on storage state and module accounts that genesis has
  // set up.
  if (options_.tokenomics) {
    const std::string foundation =
        options_.foundationAddress.empty() ? devnetFoundationAddress() : options_.foundationAddress;
    const std::string retrieval =
        options_.retrievalAddress.empty() ? devnetRetrievalAddress() : options_.retrievalAddress;
    auto r = host_.write([&](chain::Context& ctx) {
      return ::korvel::storage::InitTokenomics(*storage_, ctx, foundation, retrieval);
    });
    if (!r) return fail(wrap(r.error(), "init tokenomics"));
  }

  // Several threads: a shard relay waits on a holder that may itself ask the gateway first.
  gateway_ = std::make_unique<LoopbackHttpServer>(
      [this](const HttpExchange& x) { return serveDevnetGateway(*this, x); }, kGatewayThreads);
  // The servers start after genesis has been applied, so a request cannot reach a chain without
  // state.
  rpc_ = std::make_unique<ChainRpcServer>(host_);
  // With an interval of zero there is no thread, and the chain moves when produceBlock is called.
  if (options_.blockInterval.count() > 0) {
    blocks_ = std::jthread([this](std::stop_token stop) { blockLoop(stop); });
  }
  return {};
}

// The storage parameters of the options, and the committee and operators in the moderation
// genesis.
Result<std::string> Devnet::builtAppState() const {
  ::korvel::storage::v1::GenesisState genesis;
  *genesis.mutable_params() = options_.params ? *options_.params : devnetParams();
  auto storageJson = host_.codec().toJson(genesis);
  if (!storageJson) return fail(wrap(storageJson.error(), "storage genesis"));
  auto moderationJson = moderationGenesis(host_.codec());
  if (!moderationJson) return fail(wrap(moderationJson.error(), "moderation genesis"));
  // moderationGenesis returns two members without the braces around them, so they can be joined to
  // the storage member in one object.
  return "{\"storage\":" + *storageJson + "," + *moderationJson + "}";
}

Result<std::string> Devnet::exportGenesisFile() {
  std::lock_guard lock(chainMu_);
  auto appState = host_.exportGenesis();
  if (!appState) return fail(appState.error());
  // The time of the last block goes into the file beside the original genesis time; hostOptions
  // prefers it on import. The initial height is one past the last block, so no number is used
  // twice.
  return renderGenesisFile(GenesisFile{.genesisTimeUnix = options_.genesisTimeUnix,
                                       .chainId = options_.chainId,
                                       .initialHeight = host_.height() + 1,
                                       .appState = std::move(*appState),
                                       .lastBlockTimeUnix = host_.timeUnix()});
}

std::string Devnet::committeeAddress() const {
  // Without members there is no wallet, and the empty text tells callers so.
  if (options_.committeeMembers.empty()) return {};
  return ::korvel::multisig::WalletAddressBech32(kCommitteeWallet);
}

// "multisig": the committee wallet, "korvel": the parameters naming it and the operators.
Result<std::string> Devnet::moderationGenesis(const chain::Codec& cdc) const {
  ::korvel::multisig::v1::GenesisState wallets;
  *wallets.mutable_params() = ::korvel::multisig::DefaultParams();
  auto state = ::korvel::moderation::DefaultGenesis();
  // The wallet and the parameter naming it are written together, so moderation does not point at a
  // wallet missing from the multisig genesis. The first member is also the creator, which needs
  // the list to be non-empty.
  if (!options_.committeeMembers.empty()) {
    auto* w = wallets.add_wallets();
    w->set_wallet_id(std::string(kCommitteeWallet));
    w->set_address(committeeAddress());
    w->set_creator(options_.committeeMembers.front());
    for (const auto& m : options_.committeeMembers) w->add_members(m);
    w->set_threshold(2);
    state.mutable_params()->set_committee(committeeAddress());
  }
  for (const auto& address : options_.moderationOperators) {
    auto* op = state.mutable_params()->add_operators();
    op->set_address(address);
    op->add_permissions("freeze");
    op->set_enabled(true);
  }
  auto walletsJson = cdc.toJson(wallets);
  if (!walletsJson) return fail(walletsJson.error());
  auto moderationJson = cdc.toJson(state);
  if (!moderationJson) return fail(moderationJson.error());
  return "\"multisig\":" + *walletsJson + ",\"korvel\":" + *moderationJson;
}

// Runs before genesis and the first transaction, so that spend authorizations can be resolved by
// then. AgentKeyWiring belongs to the process and not to this object: wiring a second devnet
// replaces the pointers of the first, and destroying either one clears them.
Result<void> Devnet::wireAgentKeys() {
  namespace ak = ::korvel::agentkey;
  host_.authz().registerAuthorizationType(ak::v1::KorvelSpendAuthorization::default_instance(),
                                          ak::MakeKorvelSpendAuthorization);
  agentKeyHooks_ = std::make_unique<::korvel::storage::AgentKeyHooks>(*storage_);
  ak::AgentKeyWiring& wiring = ak::AgentKeyWiring::Process();
  wiring.SetAllowanceLedger(agentKeys_.get());
  wiring.SetDataScopeResolver(agentKeyHooks_.get());
  wiring.SetUploadSessionAuthorizer(agentKeyHooks_.get());
  wiring.SetSessionGasGrantRevoker(agentKeyHooks_.get());
  return ::korvel::storage::registerSpendExtractors(*storage_);
}

Devnet::~Devnet() {
  // Assigning an empty jthread asks the old thread to stop and joins it, so no block is running
  // when the gateway and the wiring go away.
  blocks_ = {};
  if (gateway_) gateway_->stop();
  // Its rules and hooks point into this devnet.
  ::korvel::agentkey::AgentKeyWiring::ResetProcess();
}

// Deadlines advance by a fixed interval from the start, so the time a block takes does not add up.
// With an interval of 1 s and a block of 0.3 s the next wait is 0.7 s; after a slow block the
// following waits end at once until the schedule is caught up.
void Devnet::blockLoop(std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now();
  while (!stop.stop_requested()) {
    next += options_.blockInterval;
    {
      std::unique_lock lock(m);
      // The predicate stays false, so the wait ends at the deadline or on a stop request and
      // yields false in both cases; the check after it tells the two apart.
      if (cv.wait_until(lock, stop, next, [] { return false; })) return;
    }
    if (stop.stop_requested()) return;
    // A failed block is reported and the loop goes on, so one bad block does not halt the chain.
    if (auto r = produceBlock(); !r) {
      std::cerr << "korvel-devnet: block failed: " << r.error().text() << "\n";
    }
  }
}

Result<void> Devnet::fund(BytesView address, const math::Int& amount) {
  std::lock_guard lock(chainMu_);
  return host_.write([&](chain::Context& ctx) -> Result<void> {
    // The account is made even for an amount of zero, which lets a caller register an address
    // without giving it coins.
    accounts_->getOrCreate(ctx, address);
    if (!amount.isPositive()) return {};
    const auto coins = chain::Coins::of(options_.denom, amount);
    if (auto r = host_.bank().MintCoins(ctx, "mint", coins); !r) return r;
    return host_.bank().SendCoinsFromModuleToAccount(ctx, "mint", address, coins);
  });
}

// The function runs with chainMu_ held, so it sees no half-finished block, and blocks and checks
// wait until it returns.
Result<void> Devnet::write(const std::function<Result<void>(chain::Context&)>& fn) {
  std::lock_guard lock(chainMu_);
  return host_.write(fn);
}

Result<BlockResult> Devnet::produceBlock(std::optional<int64_t> timeUnix) {
  std::lock_guard lock(chainMu_);
  // Block time has to move forward even when blocks come faster than one a second: with the last
  // block at 1000 and the clock still at 1000, the new one gets 1001. A time given by the caller
  // is used as it is.
  const int64_t t = timeUnix.value_or(std::max(nowUnix(), host_.timeUnix() + 1));
  auto block = host_.runPendingBlock({.timeUnix = t});
  if (!block) {
    // A failed block keeps nothing; what it carried is dropped with it.
    host_.dropPending();
    return block;
  }
  for (const auto& e : block->endEvents) {
    if (e.type != "korvel.storage.solvency_mismatch") continue;
    std::cerr << "korvel-devnet: solvency mismatch at height " << block->height << ":";
    for (const auto& [key, value] : e.attributes) std::cerr << " " << key << "=" << value;
    std::cerr << "\n";
  }
  // Taken while chainMu_ is still held. This is the lock order to keep; code holding outcomesMu_
  // must not go on to take chainMu_.
  std::lock_guard outcomes(outcomesMu_);
  for (const auto& r : block->txs) {
    // Transactions without a label did not come through broadcast, and nobody can ask for them by
    // hash.
    if (r.label.empty()) continue;
    outcomes_[r.label] = TxOutcome{r.code, r.codespace, r.log, block->height};
  }
  return block;
}

Result<std::vector<chain::Event>> Devnet::auditSolvency() {
  std::lock_guard lock(chainMu_);
  if (host_.height() == 0) return fail("solvency audit: no block has run yet");
  std::vector<chain::Event> events;
  auto r = host_.write([&](chain::Context& ctx) -> Result<void> {
    auto checked = ::korvel::storage::CheckSolvency(*storage_, ctx);
    // The events are copied inside the callback, while the context that collected them still
    // exists. They reach the caller when the check itself succeeds, so a mismatch shows up as an
    // event in the list.
    events = ctx.events().events();
    return checked;
  });
  if (!r) return fail(wrap(r.error(), "solvency audit"));
  return events;
}

HttpAnswer Devnet::refuse(const std::string& hash, uint32_t code, std::string codespace,
                          std::string log) {
  std::lock_guard lock(outcomesMu_);
  // Height 0 marks a transaction that was turned away before reaching a block.
  outcomes_[hash] = TxOutcome{code, std::move(codespace), std::move(log), 0};
  return gatewayBroadcastAnswer(hash, code);
}

HttpAnswer Devnet::broadcast(const std::string& body) {
  auto doc = decodeBroadcastDocument(body);
  // Without a readable document there is no hash to file a result under, so this is the one case
  // answered with a plain 400. Later refusals are recorded and answered with their code.
  if (!doc) return HttpAnswer::text(400, doc.error().text());
  auto signedTx = std::make_shared<SignedTx>();
  if (auto refused = decodeSignedTx(*doc, *signedTx)) {
    return refuse(signedTx->hash, refused->code, refused->codespace, refused->log);
  }
  Tx tx;
  tx.signers = {signedTx->sender};
  // A transaction counts as fee free when it names no fee coins; the gas limit plays no part in
  // this.
  tx.feeFree = signedTx->authInfo.fee().amount_size() == 0;
  tx.label = signedTx->hash;
  for (const auto& any : signedTx->body.messages()) {
    auto msg = host_.registry().unpackAny(any, chain::kMsgInterface);
    if (!msg) {
      // One message that cannot be resolved refuses the whole transaction, before the host has
      // seen it.
      return refuse(signedTx->hash, chain::kErrTxDecode.code, "sdk",
                    fmt::format("unable to resolve type URL {}: tx parse error", any.type_url()));
    }
    tx.msgs.push_back(std::shared_ptr<const google::protobuf::Message>(std::move(*msg)));
  }
  // The ante step shares ownership of signedTx, because the transaction can wait for its block
  // long after this call has returned.
  tx.ante.push_back(std::make_shared<NodeAnte>(*accounts_, host_.bank(), options_.chainId,
                                               options_.denom, signedTx));
  TxResult checked;
  {
    std::lock_guard lock(chainMu_);
    // The lock covers the check alone and is released before outcomesMu_ is taken, so the two are
    // not nested here.
    checked = host_.checkTx(tx);
  }
  if (!checked.ok()) {
    return refuse(signedTx->hash, checked.code, checked.codespace, checked.log);
  }
  {
    std::lock_guard lock(outcomesMu_);
    // An empty outcome marks the hash as accepted and waiting; produceBlock replaces it with the
    // real result.
    outcomes_[signedTx->hash] = TxOutcome{};
  }
  return gatewayBroadcastAnswer(signedTx->hash, 0);
}

// No value means the hash is unknown here, which differs from a default outcome, the mark of a
// transaction that still waits for its block.
std::optional<TxOutcome> Devnet::txOutcome(const std::string& hash) const {
  std::lock_guard lock(outcomesMu_);
  auto it = outcomes_.find(hash);
  if (it == outcomes_.end()) return std::nullopt;
  return it->second;
}

}  // namespace korvel::testing
