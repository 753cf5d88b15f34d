// The moderation module's begin-block and report filing. The begin-block ends at most 200 due
// freezes and clears at most 200 due report payloads, so with 10^4 of each due its cost should
// stay that of 1000 due. Filing reads every report of the reporter (the pending check and the
// pending count), so its cost should grow with the reporter's reports and nothing else.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <string>

#include "bench/bench_support.h"
#include "chain/address.h"
#include "x/korvel/keeper/wiring_fixture.h"
#include "x/korvel/module.h"
#include "x/korvel/types/params.h"
#include "x/multisig/types/wallet_rules.h"

namespace korvel::moderation {
namespace {

using bench::check;
using bench::worldOf;
using testing::bech;
using testing::envelopeFor;
using testing::kvl;
using testing::liveIntent;

constexpr int64_t kBlockTime = 1'700'000'100;

// The moderation wiring with a committee wallet, one operator and the indexes in place.
struct Host : testing::ModerationWiring {
  Host() {
    check(host_.initChain());
    check(host_.beginBlock({.timeUnix = kBlockTime}));
    const chain::Context ctx = host_.blockContext();
    multisig::v1::Wallet w;
    w.set_wallet_id("committee");
    w.set_address(multisig::WalletAddressBech32("committee"));
    w.set_creator(members_[0]);
    for (auto& m : members_) w.add_members(m);
    w.set_threshold(2);
    check(multisigKeeper_.SetWallet(ctx, w));
    auto p = DefaultParams();
    p.set_committee(w.address());
    *p.add_operators() = [] {
      v1::Operator o;
      o.set_address(bech(0x0f));
      o.add_permissions("freeze");
      o.set_enabled(true);
      return o;
    }();
    check(keeper_.SetParams(ctx, p));
    check(keeper_.EnsureModerationIndexes(ctx));
  }
  void commitAndOpen(int64_t time) {
    check(host_.endBlock());
    host_.commit();
    check(host_.beginBlock({.timeUnix = time}));
  }
};

// n frozen intents and n reports whose payloads are due at the next block.
struct DueWorld : Host {
  explicit DueWorld(int64_t n) {
    const chain::Context ctx = host_.blockContext();
    for (int64_t i = 0; i < n; ++i) {
      const std::string id = fmt::format("intent_{:06d}", i);
      check(storageKeeper_.SetIntent(ctx, liveIntent(id)));
      check(keeper_.Freeze(ctx, bech(0x0f), id, "r", kBlockTime + 100));
      v1::Report r;
      r.set_report_id(fmt::format("rep_{:06d}", i));
      r.set_reporter(bech(0x31));
      r.set_intent_id(fmt::format("other_{:06d}", i));
      r.set_stake("0");
      r.set_status("withdrawn");
      r.set_encrypted_reason(std::string(64, 'x'));
      r.set_payload_expires_at_unix(kBlockTime + 100);
      check(keeper_.SetReport(ctx, r));
      keeper_.stagePayloadExpiry(ctx, r);
    }
    commitAndOpen(kBlockTime + 200);
  }
};

// One reporter holding n settled reports and a deposit, with one intent left to report.
struct ReporterWorld : Host {
  explicit ReporterWorld(int64_t n) {
    const chain::Context ctx = host_.blockContext();
    check(storageKeeper_.SetIntent(ctx, liveIntent("target")));
    for (int64_t i = 0; i < n; ++i) {
      v1::Report r;
      r.set_report_id(fmt::format("rep_{:06d}", i));
      r.set_reporter(bech(0x31));
      r.set_intent_id(fmt::format("old_{:06d}", i));
      r.set_stake(kvl(1000).toString());
      r.set_status("upheld");
      r.set_stake_status("refunded");
      check(keeper_.SetReport(ctx, r));
    }
    check(host_.bank().fundAccount(ctx, Bytes(20, 0x31), chain::Coins::of("akvl", kvl(10000))));
    check(keeper_.DepositReportStake(ctx, bech(0x31), kvl(10000).toString()));
    for (int i = 0; i < 2; ++i) *envelopes.Add() = envelopeFor(members_[static_cast<size_t>(i)]);
    commitAndOpen(kBlockTime + 10);
  }
  google::protobuf::RepeatedPtrField<v1::ReportKeyEnvelope> envelopes;
};

void BM_ModerationBeginBlock(benchmark::State& state) {
  DueWorld& world = worldOf<DueWorld>(state.range(0));
  const chain::Context block = world.host_.blockContext();
  AppModule module(world.keeper_);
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
  const chain::Context block = world.host_.blockContext();
  const std::string reason(64, 'x');
  for (auto _ : state) {
    chain::Branch branch = block.CacheContext();
    check(world.keeper_.Report(branch.ctx(), bech(0x31), "target", reason, world.envelopes));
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
