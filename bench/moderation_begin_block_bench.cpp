// The moderation module's begin-block and report filing. The begin-block ends at most 200 due
// freezes and clears at most 200 due report payloads, so with 10^4 of each due its cost should
// stay that of 1000 due. Filing reads every report of the reporter (the pending check and the
// pending count), so its cost should grow with the reporter's reports and nothing else.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>

#include "chain/address.h"
#include "testing/chain_host/chain_host.h"
#include "x/korvel/keeper/adapters.h"
#include "x/korvel/keeper/keeper.h"
#include "x/korvel/module.h"
#include "x/korvel/types/params.h"
#include "x/multisig/keeper/keeper.h"
#include "x/multisig/types/wallet_rules.h"
#include "x/storage/interim_services.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/types/deal_records.h"

namespace korvel::moderation {
namespace {

constexpr int64_t kBlockTime = 1'700'000'100;

void check(const Result<void>& r) {
  if (!r) throw std::runtime_error(r.error().text());
}
template <class T>
void check(const Result<T>& r) {
  if (!r) throw std::runtime_error(r.error().text());
}

std::string bech(uint8_t fill) { return chain::accAddressToBech32(Bytes(20, fill)); }
math::Int kvl(int64_t n) { return math::Int(n) * math::Int(1'000'000'000'000'000'000ull); }

storage::v1::Intent liveIntent(const std::string& id) {
  storage::v1::Intent i;
  i.set_intent_id(id);
  i.set_user(bech(0x50));
  i.set_file_root("root-" + id);
  i.set_file_size(1000);
  i.set_segment_size(1000);
  i.set_status(std::string(storage::kIntentFinalized));
  i.set_storage_status(std::string(storage::kStorageActive));
  return i;
}

v1::ReportKeyEnvelope envelopeFor(const std::string& member) {
  v1::ReportKeyEnvelope e;
  e.set_recipient(member);
  e.set_algorithm("AES-256-GCM/ecdh-wrap-v1");
  e.set_ephemeral_public_key("02" + std::string(64, 'a'));
  e.set_nonce("nonce");
  e.set_salt(std::string(32, '0'));
  e.set_encrypted_data_key("wrapped");
  return e;
}

struct Host {
  Host()
      : storageKey(host.storeKey("storage")),
        multisigKey(host.storeKey("multisig")),
        moderationKey(host.storeKey("korvel")),
        storageKeeper(storageKey, host.bank(), host.accounts(), host.staking(), &host.router(),
                      bech(0xa0), "akvl"),
        services(storageKeeper),
        multisigKeeper(host.codec(), multisigKey, bech(0xa0)),
        storageAdapter(storageKeeper),
        bankAdapter(host.bank()),
        multisigAdapter(multisigKeeper),
        keeper(host.codec(), moderationKey, bech(0xa0), &storageAdapter, &bankAdapter,
               &multisigAdapter, "akvl") {
    host.accounts().addModuleAccount("storage");
    host.accounts().addModuleAccount("feepool");
    storageKeeper.SetNeighbourServices(services.all());
    check(host.initChain());
    check(host.beginBlock({.timeUnix = kBlockTime}));
    const chain::Context ctx = host.blockContext();
    multisig::v1::Wallet w;
    w.set_wallet_id("committee");
    w.set_address(multisig::WalletAddressBech32("committee"));
    w.set_creator(members[0]);
    for (auto& m : members) w.add_members(m);
    w.set_threshold(2);
    check(multisigKeeper.SetWallet(ctx, w));
    auto p = DefaultParams();
    p.set_committee(w.address());
    *p.add_operators() = [] {
      v1::Operator o;
      o.set_address(bech(0x0f));
      o.add_permissions("freeze");
      o.set_enabled(true);
      return o;
    }();
    check(keeper.SetParams(ctx, p));
    check(keeper.EnsureModerationIndexes(ctx));
  }
  void commitAndOpen(int64_t time) {
    check(host.endBlock());
    host.commit();
    check(host.beginBlock({.timeUnix = time}));
  }

  testing::ChainHost host;
  const chain::StoreKey& storageKey;
  const chain::StoreKey& multisigKey;
  const chain::StoreKey& moderationKey;
  storage::Keeper storageKeeper;
  storage::InterimServices services;
  multisig::Keeper multisigKeeper;
  StorageKeeperAdapter storageAdapter;
  BankKeeperAdapter bankAdapter;
  MultisigKeeperAdapter multisigAdapter;
  Keeper keeper;
  std::vector<std::string> members = {bech(0x11), bech(0x12), bech(0x13)};
};

// n frozen intents and n reports whose payloads are due at the next block.
struct DueWorld : Host {
  explicit DueWorld(int64_t n) {
    const chain::Context ctx = host.blockContext();
    for (int64_t i = 0; i < n; ++i) {
      const std::string id = fmt::format("intent_{:06d}", i);
      check(storageKeeper.SetIntent(ctx, liveIntent(id)));
      check(keeper.Freeze(ctx, bech(0x0f), id, "r", kBlockTime + 100));
      v1::Report r;
      r.set_report_id(fmt::format("rep_{:06d}", i));
      r.set_reporter(bech(0x31));
      r.set_intent_id(fmt::format("other_{:06d}", i));
      r.set_stake("0");
      r.set_status("withdrawn");
      r.set_encrypted_reason(std::string(64, 'x'));
      r.set_payload_expires_at_unix(kBlockTime + 100);
      check(keeper.SetReport(ctx, r));
      keeper.stagePayloadExpiry(ctx, r);
    }
    commitAndOpen(kBlockTime + 200);
  }
};

// One reporter holding n settled reports and a deposit, with one intent left to report.
struct ReporterWorld : Host {
  explicit ReporterWorld(int64_t n) {
    const chain::Context ctx = host.blockContext();
    check(storageKeeper.SetIntent(ctx, liveIntent("target")));
    for (int64_t i = 0; i < n; ++i) {
      v1::Report r;
      r.set_report_id(fmt::format("rep_{:06d}", i));
      r.set_reporter(bech(0x31));
      r.set_intent_id(fmt::format("old_{:06d}", i));
      r.set_stake(kvl(1000).toString());
      r.set_status("upheld");
      r.set_stake_status("refunded");
      check(keeper.SetReport(ctx, r));
    }
    check(host.bank().fundAccount(ctx, Bytes(20, 0x31), chain::Coins::of("akvl", kvl(10000))));
    check(keeper.DepositReportStake(ctx, bech(0x31), kvl(10000).toString()));
    for (int i = 0; i < 2; ++i) *envelopes.Add() = envelopeFor(members[static_cast<size_t>(i)]);
    commitAndOpen(kBlockTime + 10);
  }
  google::protobuf::RepeatedPtrField<v1::ReportKeyEnvelope> envelopes;
};

template <class World, class... Args>
World& worldOf(Args... args) {
  static std::unique_ptr<World> world;
  static std::tuple<Args...> built{};
  static bool made = false;
  if (!made || built != std::tuple{args...}) {
    world.reset();
    world = std::make_unique<World>(args...);
    built = {args...};
    made = true;
  }
  return *world;
}

void BM_ModerationBeginBlock(benchmark::State& state) {
  DueWorld& world = worldOf<DueWorld>(state.range(0));
  const chain::Context block = world.host.blockContext();
  AppModule module(world.keeper);
  size_t events = 0;
  for (auto _ : state) {
    chain::Branch branch = block.CacheContext();
    check(module.beginBlock(branch.ctx()));
    events = branch.ctx().events().events().size();
  }
  state.counters["events"] = static_cast<double>(events);
}

BENCHMARK(BM_ModerationBeginBlock)
    ->ArgName("due_each")
    ->Arg(1'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMillisecond);

void BM_ReportFiling(benchmark::State& state) {
  ReporterWorld& world = worldOf<ReporterWorld>(state.range(0));
  const chain::Context block = world.host.blockContext();
  const std::string reason(64, 'x');
  for (auto _ : state) {
    chain::Branch branch = block.CacheContext();
    check(world.keeper.Report(branch.ctx(), bech(0x31), "target", reason, world.envelopes));
  }
}

BENCHMARK(BM_ReportFiling)
    ->ArgName("reporter_reports")
    ->Arg(10)
    ->Arg(100)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvel::moderation
