// Key envelopes at scale. The KeyEnvelopes query meets at most 5000 envelopes per call, so an
// owner query over 10^3 to 10^5 stored envelopes should grow up to 5000 and stay flat beyond.
// An address put walks its intent's envelopes for a live duplicate, so it grows linearly in
// the envelopes its intent already holds.

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bench/bench_support.h"
#include "chain/address.h"
#include "config/address.h"
#include "testing/chain_host/chain_host.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/envelopes/envelope_store.h"
#include "x/storage/keeper/envelopes/key_envelopes_query.h"
#include "x/storage/keeper/envelopes/put_key_envelope.h"

namespace korvel::storage {
namespace {

constexpr int64_t kGenesisTime = 1'700'000'000;
const std::string kIntentId = "intent_bench";

using bench::check;

// A chain whose committed state holds one encrypted intent with n address envelopes (none for
// the owner queried below, so every query walks as far as the cap lets it).
struct Chain {
  explicit Chain(int64_t envelopes)
      : storeKey(host.storeKey("storage")),
        keeper(storeKey, host.bank(), host.accounts(), host.staking(), &host.router(),
               chain::accAddressToBech32(Bytes(20, 0xa0)), "akvl") {
    host.accounts().addModuleAccount("storage");
    host.accounts().addModuleAccount("feepool");
    check(host.initChain());
    check(host.beginBlock({.timeUnix = kGenesisTime}));
    const chain::Context ctx = host.blockContext();
    v1::Intent intent;
    intent.set_intent_id(kIntentId);
    intent.set_user(owner);
    intent.set_status("finalized");
    intent.set_storage_status("active");
    intent.mutable_encryption()->set_key_hash("kh");
    check(keeper.SetIntent(ctx, intent));
    for (int64_t i = 0; i < envelopes; ++i) {
      v1::KeyEnvelope e;
      e.set_envelope_id(fmt::format("env_{:016x}", i));
      e.set_intent_id(kIntentId);
      e.set_share_id(fmt::format("share_{:016x}", i));
      e.set_owner(ownerHex);
      e.set_recipient(fmt::format("recipient-{}", i));
      e.set_recipient_type("address");
      e.set_algorithm("ecdh-wrap");
      e.set_encrypted_data_key("wrapped");
      check(SetKeyEnvelope(keeper, ctx, e));
    }
    check(host.endBlock());
    host.commit();
    check(host.beginBlock({.timeUnix = kGenesisTime + 5}));
  }

  ::korvel::testing::ChainHost host;
  const chain::StoreKey& storeKey;
  Keeper keeper;
  const std::string owner = chain::accAddressToBech32(Bytes(20, 0x11));
  const std::string ownerHex = config::Bech32ToLegacyAddress(owner).value();
};

Chain& chainWith(int64_t envelopes) {
  static std::map<int64_t, std::unique_ptr<Chain>> chains;
  auto& c = chains[envelopes];
  if (!c) c = std::make_unique<Chain>(envelopes);
  return *c;
}

// Arg: stored envelopes. Every one belongs to another owner than the one asked for.
void BM_KeyEnvelopesByOwner(benchmark::State& state) {
  Chain& c = chainWith(state.range(0));
  auto view = c.host.queryView();
  v1::QueryKeyEnvelopesRequest req;
  req.set_owner(chain::accAddressToBech32(Bytes(20, 0x12)));
  for (auto _ : state) {
    auto r = QueryKeyEnvelopes(c.keeper, view.ctx, req);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_KeyEnvelopesByOwner)
    ->ArgName("envelopes")
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Arg(100000)
    ->Unit(benchmark::kMicrosecond);

// Arg: envelopes the intent already holds.
void BM_AddressPut(benchmark::State& state) {
  Chain& c = chainWith(state.range(0));
  v1::MsgPutKeyEnvelope msg;
  msg.set_signer(c.owner);
  msg.set_intent_id(kIntentId);
  msg.set_recipient_type("address");
  msg.set_legacy_request(nlohmann::json{{"chain_id", c.host.chainId()},
                                        {"intent_id", kIntentId},
                                        {"owner", c.ownerHex},
                                        {"recipient", chain::accAddressToBech32(Bytes(20, 0x22))},
                                        {"algorithm", "x25519-ecdh-wrap"},
                                        {"encrypted_data_key", "wrapped"},
                                        {"data_key_hash", "kh"},
                                        {"nonce", "n"},
                                        {"ephemeral_public_key", "epk"},
                                        {"salt", "s"}}
                             .dump());
  const chain::Context block = c.host.blockContext();
  for (auto _ : state) {
    // A fresh branch each time, dropped: the intent does not grow across iterations.
    chain::Branch branch = block.CacheContext();
    auto r = PutKeyEnvelope(c.keeper, branch.ctx(), msg);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_AddressPut)
    ->ArgName("intent_envelopes")
    ->Arg(0)
    ->Arg(1000)
    ->Arg(5000)
    ->Arg(20000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace korvel::storage
