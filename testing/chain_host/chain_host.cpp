/*
 * Drives chain modules through genesis, blocks, transactions and queries in one process, over a
 * single root store. Genesis, the open block and mempool checks each write to their own cache over
 * that store, and a failure is undone by dropping the cache instead of writing it. A block must go
 * beginBlock, deliverTx, endBlock, commit; runBlock does this in one call, and calls out of order
 * throw std::logic_error. The last committed header and the root writes change together under
 * commitMu_, so queries from other threads get a matching pair. Exceptions thrown by handlers,
 * hooks and admission rules are turned into ordinary errors at the call.
 */
#include "testing/chain_host/chain_host.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "chain/address.h"
#include "chain/errors.h"

namespace korvel::testing {

using chain::Context;

namespace {

// Gives a thrown exception the form of a returned error, keeping its text: an overflow thrown in a
// message handler ends up in the log as "integer overflow: result exceeds 256 bits: panic".
Error aborted(const std::exception& e) { return chain::wrap(chain::kErrPanic, e.what()); }

// The app state's sections of the framework's bank and fee grants; no module has these names.
constexpr const char* kBankSection = "bank";
constexpr const char* kFeeGrantSection = "feegrant";

}  // namespace

// The keepers are built from other members (stores, accounts_, bank_, router_, registry_), so this
// list depends on the declaration order in the class: a keeper must be declared after what it is
// given.
ChainHost::ChainHost(ChainHostOptions options)
    : options_(std::move(options)),
      bank_(root_.mount("bank"), accounts_),
      staking_(root_.mount("staking"), bank_, options_.bondDenom),
      authz_(root_.mount("authz"), router_, registry_),
      feeGrant_(root_.mount("feegrant"), registry_) {
  accounts_.addModuleAccount("fee_collector");
  accounts_.addModuleAccount("distribution");
  accounts_.addModuleAccount("bonded_tokens_pool", {chain::Permission::Burner});
  accounts_.addModuleAccount("not_bonded_tokens_pool", {chain::Permission::Burner});
  accounts_.addModuleAccount("korvel", {chain::Permission::Burner});
  registry_.registerInterface(chain::kMsgInterface);
  bank_.registerInterfaces(registry_);
  staking_.registerInterfaces(registry_);
  authz_.registerInterfaces(registry_);
  feeGrant_.registerInterfaces(registry_);
  bank_.registerServices(configurator_);
  staking_.registerServices(configurator_);
  authz_.registerServices(configurator_);
  feeGrant_.registerServices(configurator_);
  // A header exists even before initChain, because height(), timeUnix(), beginBlock and queryView
  // dereference or pass on committed_ without a null check.
  committed_ = std::make_shared<chain::BlockHeader>(chain::BlockHeader{
      options_.initialHeight - 1, options_.genesisTimeUnix, {}, options_.chainId, {}});
}

// The returned reference stays good when more modules are added: modules_ holds shared pointers,
// so growing the vector moves the pointers and not the modules.
chain::AppModule& ChainHost::addModule(std::shared_ptr<chain::AppModule> module) {
  module->registerInterfaces(registry_);
  module->registerLegacyAmino(amino_);
  module->registerServices(configurator_);
  modules_.push_back(std::move(module));
  return *modules_.back();
}

// The context refers to stores and events without owning them, so the caller must keep both alive
// for as long as the context is used.
Context ChainHost::contextOver(chain::MultiStore& stores, chain::EventManager& events,
                               std::shared_ptr<const chain::BlockHeader> header,
                               bool readOnly) const {
  return Context(std::move(header), stores, events, chain::Logger(logs_), readOnly);
}

Result<void> ChainHost::initChain(std::string_view appState) {
  if (blockOpen()) throw std::logic_error("initChain while a block is open");
  if (auto r = configurator_.verify(); !r) return r;
  // With exceptions switched off, malformed JSON parses to a discarded value, which the is_object
  // check below then refuses together with arrays and scalars.
  auto state = appState.empty() ? nlohmann::ordered_json::object()
                                : nlohmann::ordered_json::parse(appState, nullptr, false);
  if (!state.is_object()) return fail("app genesis state is not a JSON object");

  // As a chain node does: genesis runs at the initial height when that is above 1, else at 0.
  const int64_t genesisHeight = options_.initialHeight > 1 ? options_.initialHeight : 0;
  auto header = std::make_shared<chain::BlockHeader>(
      chain::BlockHeader{genesisHeight, options_.genesisTimeUnix, {}, options_.chainId, {}});
  // Genesis writes go to this branch, so each early return below leaves the root store as it was.
  chain::CacheMultiStore branch(root_);
  chain::EventManager events;
  Context ctx = contextOver(branch, events, header, false);
  if (state.contains(kBankSection)) {
    if (auto r = bank_.initGenesis(ctx, state[kBankSection].dump()); !r) {
      return fail(wrap(r.error(), "init genesis of bank"));
    }
  }
  if (state.contains(kFeeGrantSection)) {
    if (auto r = feeGrant_.initGenesis(ctx, state[kFeeGrantSection].dump()); !r) {
      return fail(wrap(r.error(), "init genesis of feegrant"));
    }
  }
  for (const auto& m : modules_) {
    std::string name(m->name());
    // dump() turns the module's section back into text, since modules take their genesis as a
    // string.
    std::string json = state.contains(name) ? state[name].dump() : m->defaultGenesis(codec_);
    Result<void> r;
    try {
      r = m->initGenesis(ctx, codec_, json);
    } catch (const std::exception& e) {
      r = fail(aborted(e));
    }
    if (!r) return fail(wrapf(r.error(), "init genesis of {}", name));
  }
  // Reached only once each module's genesis has succeeded, so a failed initChain does not seal the
  // codec.
  amino_.seal();
  std::lock_guard lock(commitMu_);
  branch.write();
  // The committed height is one below the first block's, because beginBlock adds one. With
  // initialHeight 50, genesis runs at height 50, height() then reports 49, and the first block is
  // 50.
  committed_ = std::make_shared<chain::BlockHeader>(chain::BlockHeader{
      options_.initialHeight - 1, options_.genesisTimeUnix, {}, options_.chainId, {}});
  return {};
}

// Checks the sections without a context or store, and stops at the first one refused. Empty text
// does not parse and is refused here, whereas initChain reads it as an empty object.
Result<void> ChainHost::validateGenesis(std::string_view appState) const {
  auto state = nlohmann::ordered_json::parse(appState, nullptr, false);
  if (!state.is_object()) return fail("app genesis state is not a JSON object");
  if (state.contains(kBankSection)) {
    if (auto r = chain::BankKeeper::validateGenesis(state[kBankSection].dump()); !r) return r;
  }
  if (state.contains(kFeeGrantSection)) {
    if (auto r = feeGrant_.validateGenesis(state[kFeeGrantSection].dump()); !r) return r;
  }
  for (const auto& m : modules_) {
    std::string name(m->name());
    std::string json = state.contains(name) ? state[name].dump() : m->defaultGenesis(codec_);
    if (auto r = m->validateGenesis(codec_, json); !r) return r;
  }
  return {};
}

Result<std::string> ChainHost::exportGenesis() const {
  // One view serves every section, so the export describes a single committed height even if
  // another thread commits meanwhile.
  QueryView view = queryView();
  // ordered_json keeps insertion order, which is what puts the sections in module order and makes
  // equal states export as equal text.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out[kBankSection] = nlohmann::ordered_json::parse(bank_.exportGenesis(view.ctx));
  auto allowances = feeGrant_.exportGenesis(view.ctx);
  if (!allowances) return fail(wrap(allowances.error(), "export genesis of feegrant"));
  out[kFeeGrantSection] = nlohmann::ordered_json::parse(*allowances);
  for (const auto& m : modules_) {
    auto json = m->exportGenesis(view.ctx, codec_);
    if (!json) return fail(wrapf(json.error(), "export genesis of {}", m->name()));
    auto doc = nlohmann::ordered_json::parse(*json, nullptr, false);
    if (doc.is_discarded()) return failf("export genesis of {}: not JSON", m->name());
    out[std::string(m->name())] = std::move(doc);
  }
  return out.dump();
}

Result<void> ChainHost::beginBlock(const BlockParams& params) {
  if (blockOpen()) throw std::logic_error("beginBlock while a block is open");
  // Only the pointer is copied under the lock. The header it points to is const and is replaced as
  // a whole, so it can be read afterwards without locking.
  auto last = [&] {
    std::lock_guard lock(commitMu_);
    return committed_;
  }();
  // With the default options the first block after genesis gets height 0 + 1 = 1 and time
  // 1700000000 + 5 = 1700000005, unless params sets them.
  blockHeader_ = std::make_shared<chain::BlockHeader>(
      chain::BlockHeader{params.height.value_or(last->height + 1),
                         params.timeUnix.value_or(last->timeUnix + options_.blockSeconds),
                         params.hash, options_.chainId, params.proposer});
  block_ = std::make_unique<chain::CacheMultiStore>(root_);
  blockEvents_.take();
  beginEvents_.clear();
  // Upgrades come first so that the begin-block hooks already run on migrated state.
  if (auto r = runUpgrades(); !r) {
    dropBlock();
    return r;
  }
  if (auto r = runHooks(true, beginEvents_); !r) {
    dropBlock();
    return r;
  }
  return {};
}

void ChainHost::addUpgrade(std::string name, int64_t height, UpgradeHandler run) {
  upgrades_.push_back(Upgrade{std::move(name), height, std::move(run)});
}

Result<void> ChainHost::runUpgrades() {
  Context ctx = blockContext();
  for (const auto& u : upgrades_) {
    if (u.height != ctx.height()) continue;
    // Each upgrade gets its own branch, committed before the next one runs, so two upgrades at the
    // same height run in the order added and the second sees the first one's writes.
    chain::Branch branch = ctx.CacheContext();
    Result<void> r;
    try {
      r = u.run(branch.ctx());
    } catch (const std::exception& e) {
      r = fail(aborted(e));
    }
    if (!r) return fail(wrapf(r.error(), "upgrade {} at height {}", u.name, u.height));
    branch.commit();
  }
  return {};
}

// Calls the modules in the order added and stops at the first error. They share the block's store
// without a branch each, so after an error the block may hold partial writes and the caller has to
// drop it.
Result<void> ChainHost::runHooks(bool begin, std::vector<chain::Event>& events) {
  Context ctx = blockContext();
  for (const auto& m : modules_) {
    Result<void> r;
    try {
      r = begin ? m->beginBlock(ctx) : m->endBlock(ctx);
    } catch (const std::exception& e) {
      r = fail(aborted(e));
    }
    if (!r) return r;
  }
  // Collects what was emitted on the block's context since the last take. For the end-block hooks
  // this includes events from keepers called directly through blockContext() between transactions.
  events = blockEvents_.take();
  return {};
}

// Closes the block without writing it. It serves both for failure, where the cached writes are
// lost, and for commit, which has already written them.
void ChainHost::dropBlock() {
  block_.reset();
  blockHeader_.reset();
  blockEvents_.take();
}

namespace {

// The result has no events or responses, so a refused transaction reports only its code, codespace
// and log.
TxResult refusalOf(const Error& e) {
  chain::ResultCode rc = chain::resultCodeOf(e);
  TxResult res;
  res.code = rc.code;
  res.codespace = rc.codespace;
  res.log = rc.log;
  return res;
}

}  // namespace

// Checks messages in order and, within a message, handler first, then validateBasic, then signers;
// the first failure is the one reported. When handlers is given, entry i belongs to message i,
// which deliverTx relies on. After a refusal the list may be partly filled and must not be used.
std::optional<TxResult> ChainHost::statelessRefusal(
    const Tx& tx, std::vector<const chain::MsgHandler*>* handlers) const {
  if (tx.msgs.empty()) {
    return refusalOf(chain::wrap(chain::kErrInvalidRequest, "must contain at least one message"));
  }
  // Every message must have a handler and carry only signatures the transaction has.
  for (size_t i = 0; i < tx.msgs.size(); ++i) {
    const auto& msg = *tx.msgs[i];
    const auto* h = router_.Handler(msg);
    if (h == nullptr) {
      return refusalOf(chain::wrapf(chain::kErrUnknownRequest, "unrecognized message type: {}",
                                    chain::typeUrlOf(msg)));
    }
    if (handlers != nullptr) handlers->push_back(h);
    if (auto basic = registry_.validateBasic(msg); !basic) return refusalOf(basic.error());
    auto signers = registry_.signers(msg);
    if (!signers) return refusalOf(signers.error());
    for (const auto& s : *signers) {
      if (s.empty()) continue;  // no account: the handler refuses the message itself
      bool signedBy = false;
      for (const auto& t : tx.signers) signedBy = signedBy || equal(s, t);
      if (!signedBy) {
        return refusalOf(
            chain::wrapf(chain::kErrUnauthorized, "message {} ({}) needs the signature of {}", i,
                         msg.GetDescriptor()->full_name(), chain::accAddressToBech32(s)));
      }
    }
  }
  return std::nullopt;
}

void ChainHost::addAdmission(std::shared_ptr<const chain::TxAdmission> admission) {
  admissions_.push_back(std::move(admission));
}

// The rules share one branch: each sees the writes of those before it, and a refusal by a later
// rule discards them all. The view holds raw pointers to messages that tx owns, so it is valid
// only during this call.
Result<void> ChainHost::admit(const Context& ctx, const Tx& tx, bool checkOnly) const {
  if (admissions_.empty() && tx.ante.empty()) return {};
  chain::AdmissionTx view;
  for (const auto& m : tx.msgs) view.msgs.push_back(m.get());
  view.signers = tx.signers;
  view.feeFree = tx.feeFree;
  view.checkOnly = checkOnly;
  chain::Branch branch = ctx.CacheContext();
  // The transaction's own rules run before the host's. Both pointers have the same const type
  // because admit is a const method, which the braced list needs.
  for (const auto* rules : {&tx.ante, &admissions_}) {
    for (const auto& a : *rules) {
      Result<void> r;
      try {
        r = a->admit(branch.ctx(), view);
      } catch (const std::exception& e) {
        r = fail(aborted(e));
      }
      if (!r) return r;
    }
  }
  branch.commit();
  return {};
}

Result<void> ChainHost::admitOnCheckState(const Tx& tx) {
  // Created on first use and then kept between calls, so a second pending transaction is judged
  // with what the first one's admission wrote.
  if (!checkState_) checkState_ = std::make_unique<chain::CacheMultiStore>(root_);
  std::shared_ptr<const chain::BlockHeader> header;
  {
    std::lock_guard lock(commitMu_);
    header = committed_;
  }
  chain::EventManager events;
  return admit(contextOver(*checkState_, events, header, false), tx, true);
}

void ChainHost::resetCheckState() {
  checkState_.reset();
  // The list is moved out first because the loop refills mempool_ with the transactions that still
  // pass, in their old order.
  std::vector<Tx> pending = std::move(mempool_);
  mempool_.clear();
  for (auto& tx : pending) {
    if (statelessRefusal(tx, nullptr)) continue;
    if (admitOnCheckState(tx)) mempool_.push_back(std::move(tx));
  }
}

// Success means admitted, not executed: no handler runs here, so the transaction can still fail in
// deliverTx.
TxResult ChainHost::checkTx(const Tx& tx) {
  if (auto refused = statelessRefusal(tx, nullptr)) return *refused;
  if (auto r = admitOnCheckState(tx); !r) return refusalOf(r.error());
  mempool_.push_back(tx);
  return {};
}

void ChainHost::dropPending() {
  mempool_.clear();
  checkState_.reset();
}

Result<BlockResult> ChainHost::runPendingBlock(const BlockParams& params, size_t maxTxs) {
  const size_t n = std::min(maxTxs, mempool_.size());
  std::vector<Tx> txs(mempool_.begin(), mempool_.begin() + static_cast<ptrdiff_t>(n));
  // Chosen transactions leave the mempool before the block runs, so the re-admission at commit
  // covers only those left. With three pending and maxTxs 2, the first two go into the block and
  // the third is checked again.
  mempool_.erase(mempool_.begin(), mempool_.begin() + static_cast<ptrdiff_t>(n));
  return runBlock(std::move(txs), params);
}

TxResult ChainHost::deliverTx(const Tx& tx) {
  if (!blockOpen()) throw std::logic_error("deliverTx with no block open");
  std::vector<const chain::MsgHandler*> handlers;
  if (auto refused = statelessRefusal(tx, &handlers)) return *refused;
  TxResult res;
  // Replacing the whole result also discards the responses already gathered from earlier messages.
  auto refuse = [&res](const Error& e) {
    res = refusalOf(e);
    return res;
  };

  // Admission writes stand even when a message fails afterwards, as a fee taken would.
  chain::EventManager txEvents;
  if (auto r = admit(blockContext().withEvents(txEvents), tx, false); !r) return refuse(r.error());

  // All messages on one branch, kept only when every one succeeds.
  Context txCtx = blockContext().withEvents(txEvents);
  chain::Branch branch = txCtx.CacheContext();
  for (size_t i = 0; i < tx.msgs.size(); ++i) {
    Result<chain::MsgResult> r;
    try {
      r = (*handlers[i])(branch.ctx(), *tx.msgs[i]);
    } catch (const std::exception& e) {
      r = fail(aborted(e));
    }
    if (!r) return refuse(r.error());
    res.responses.push_back(std::move(*r));
  }
  branch.commit();
  // Events are attached only on this path, so a refused transaction returns none, not even those
  // of its admission.
  res.events = txEvents.take();
  return res;
}

// On success the block stays open until commit(); on a hook error it is dropped and must be
// started again.
Result<void> ChainHost::endBlock() {
  if (!blockOpen()) throw std::logic_error("endBlock with no block open");
  endEvents_.clear();
  if (auto r = runHooks(false, endEvents_); !r) {
    dropBlock();
    return r;
  }
  return {};
}

void ChainHost::commit() {
  if (!blockOpen()) throw std::logic_error("commit with no block open");
  {
    // The lock has to end before resetCheckState, which takes commitMu_ again through
    // admitOnCheckState; std::mutex is not recursive. The check state is rebuilt last, so it
    // starts from the new root and header.
    std::lock_guard lock(commitMu_);
    block_->write();
    committed_ = blockHeader_;
  }
  dropBlock();
  resetCheckState();
}

Result<BlockResult> ChainHost::runBlock(std::vector<Tx> txs, const BlockParams& params) {
  if (auto r = beginBlock(params); !r) return fail(r.error());
  BlockResult out;
  out.height = blockHeader_->height;
  out.beginEvents = beginEvents_;
  // A refused transaction does not stop the block: its result is recorded and the next one runs.
  // Only hook and upgrade errors end the block early.
  for (const auto& tx : txs) {
    out.txs.push_back(deliverTx(tx));
    out.txs.back().label = tx.label;
  }
  if (auto r = endBlock(); !r) return fail(r.error());
  out.endEvents = endEvents_;
  commit();
  return out;
}

// Failures are reported in the result, including exceptions thrown by the route. An unknown path
// sets only grpcCode and log, so callers should test grpcCode and not code.
QueryResult ChainHost::query(std::string_view path, BytesView request) const {
  QueryResult out;
  const auto* route = queries_.route(path);
  if (route == nullptr) {
    out.grpcCode = chain::kGrpcUnimplemented;
    out.log = fmt::format("unknown query path {}", path);
    return out;
  }
  QueryView view = queryView();
  Result<Bytes> r;
  try {
    r = (*route)(view.ctx, request);
  } catch (const std::exception& e) {
    r = fail(aborted(e));
  }
  if (!r) {
    chain::ResultCode rc = chain::resultCodeOf(r.error());
    out.grpcCode = rc.grpcCode;
    out.codespace = rc.codespace;
    out.code = rc.code;
    out.log = rc.log;
    return out;
  }
  out.value = std::move(*r);
  return out;
}

// The context points into block_ and blockEvents_, so it must not be used after the block is
// committed or dropped.
Context ChainHost::blockContext() {
  if (!blockOpen()) throw std::logic_error("no block is open");
  return contextOver(*block_, blockEvents_, blockHeader_, false);
}

ChainHost::QueryView ChainHost::queryView() const {
  std::unique_ptr<chain::MultiStore> stores;
  std::shared_ptr<const chain::BlockHeader> header;
  {
    // Snapshot and header are taken under one lock; otherwise a commit in between could pair old
    // stores with a new height.
    std::lock_guard lock(commitMu_);
    stores = root_.snapshot();
    header = committed_;
  }
  auto events = std::make_unique<chain::EventManager>();
  Context ctx = contextOver(*stores, *events, header, true);
  // The stores and the event manager live on the heap, so moving their owners into the view leaves
  // the addresses ctx refers to unchanged.
  return QueryView{std::move(stores), std::move(events), ctx};
}

// With a block open, fn writes straight into it and those writes share the block's fate. Otherwise
// they go to a branch that reaches the root only on success, and the height does not move. The
// lock is not held while fn runs, so fn may itself call height() or queryView().
Result<void> ChainHost::write(const std::function<Result<void>(Context&)>& fn) {
  if (blockOpen()) {
    Context ctx = blockContext();
    return fn(ctx);
  }
  std::shared_ptr<const chain::BlockHeader> header;
  {
    std::lock_guard lock(commitMu_);
    header = committed_;
  }
  chain::CacheMultiStore branch(root_);
  chain::EventManager events;
  Context ctx = contextOver(branch, events, header, false);
  if (auto r = fn(ctx); !r) return r;
  std::lock_guard lock(commitMu_);
  branch.write();
  return {};
}

Result<void> ChainHost::fund(BytesView address, const chain::Coins& coins) {
  return write([&](Context& ctx) { return bank_.fundAccount(ctx, address, coins); });
}

// Reports the last committed block: while a block is open this is still the previous height.
int64_t ChainHost::height() const {
  std::lock_guard lock(commitMu_);
  return committed_->height;
}

int64_t ChainHost::timeUnix() const {
  std::lock_guard lock(commitMu_);
  return committed_->timeUnix;
}

}  // namespace korvel::testing
