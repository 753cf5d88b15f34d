#pragma once
// Test fixture: a chain test host running the storage module with the given neighbour services
// (the recording double, or the module's real ones), blocks run at chosen times.

#include <functional>
#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/store.h"
#include "testing/chain_host/chain_host.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/recording_services.h"
#include "x/storage/module.h"
#include "x/storage/module_services.h"
#include "x/storage/types/params.h"
#include "x/storage/types/params_validate.h"

namespace korvel::storage::testing {

using HostWiring = std::function<void(Keeper&, ::korvel::testing::ChainHost&)>;

// One chain test host running the storage module with the given neighbour services; a test may
// hold several (an export and a chain started from it).
template <class Services>
struct StorageChain {
  // wire sets the keeper's late fields before the services and the module take their copies.
  explicit StorageChain(const HostWiring& wire = [](Keeper&, ::korvel::testing::ChainHost&) {})
      : key(host.storeKey("storage")), keeper(wiredKeeper(wire)), services(keeper) {
    host.accounts().addModuleAccount("storage");
    host.accounts().addModuleAccount("feepool");
    keeper.SetNeighbourServices(services.all());
    host.addModule(std::make_shared<AppModule>(keeper));
  }

  ::korvel::testing::ChainHost host;
  const chain::StoreKey& key;
  Keeper keeper;
  Services services;

 private:
  Keeper wiredKeeper(const HostWiring& wire) {
    Keeper k(key, host.bank(), host.accounts(), host.staking(), &host.router(), bech(0xa0),
             std::string(kDenom));
    wire(k, host);
    return k;
  }
};

template <class Services>
class StorageHostTest : public ::testing::Test {
 private:
  StorageChain<Services> chain_;

 protected:
  StorageHostTest() = default;
  explicit StorageHostTest(const HostWiring& wire) : chain_(wire) {}

  // Genesis with the default state, or the given storage genesis JSON.
  void start(const std::string& storageGenesis = {}) {
    std::string app = storageGenesis.empty() ? "" : "{\"storage\":" + storageGenesis + "}";
    auto r = host_.initChain(app);
    ASSERT_TRUE(r) << r.error().text();
    if constexpr (requires { services_.calls; }) services_.calls.clear();
  }
  // A genesis whose parameters are the defaults changed by fn.
  template <class F>
  std::string genesisWith(F fn) {
    v1::GenesisState state;
    *state.mutable_params() = DefaultParams();
    fn(*state.mutable_params());
    return *host_.codec().toJson(state);
  }

  Result<::korvel::testing::BlockResult> block(int64_t timeUnix,
                                               std::vector<::korvel::testing::Tx> txs = {}) {
    return host_.runBlock(std::move(txs), {.timeUnix = timeUnix});
  }

  // A committed-state read of the module store.
  std::optional<Bytes> stored(BytesView key) {
    auto view = host_.queryView();
    return keeper_.store(view.ctx).get(key);
  }
  std::vector<std::string> keysUnder(uint8_t prefix) {
    auto view = host_.queryView();
    std::vector<std::string> out;
    const uint8_t p[] = {prefix};
    for (auto it = chain::prefixIterator(keeper_.store(view.ctx), p); it->valid(); it->next()) {
      out.push_back(hexEncode(it->key()));
    }
    return out;
  }
  template <class F>
  void write(F fn) {
    auto r = host_.write([&](chain::Context& ctx) -> Result<void> { return fn(ctx); });
    ASSERT_TRUE(r) << r.error().text();
  }

  ::korvel::testing::ChainHost& host_ = chain_.host;
  const chain::StoreKey& storeKey_ = chain_.key;
  Keeper& keeper_ = chain_.keeper;
  Services& services_ = chain_.services;
};

using StorageModuleTest = StorageHostTest<RecordingServices>;

}  // namespace korvel::storage::testing
