/*
 * Lets a test register a miner whose public key really belongs to its signer: a text seed gives
 * the key, the key gives the account bytes, and those give the address text. Setup connects the
 * recording services, stores parameters without a cooldown and funds the account. The helpers for
 * balances, events and parameters work on the keeper fixture's current context.
 */
#pragma once
// Test fixture for the miner handlers: the keeper fixture with the neighbour services recorded,
// small miner parameters, and a funded account whose secp256k1 key is known.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "chain/address.h"
#include "crypto/eth_address.h"
#include "crypto/keccak.h"
#include "crypto/secp256k1.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/recording_services.h"
#include "x/storage/types/params.h"

namespace korvel::storage::testing {

// Hashing the seed gives 32 bytes, so equal seeds give equal keys on each run. The result is
// dereferenced unchecked, so a seed has to hash to a valid private key.
inline Secp256k1PrivateKey keyOf(std::string_view seed) {
  return *Secp256k1PrivateKey::fromBytes(keccak256(asBytes(seed)));
}
// This is the same derivation that registration applies to a public key, which is why key_ and
// signer_ match there.
inline Bytes accountOf(const Secp256k1PrivateKey& key) {
  const EthAddress a = ethAddress(key.publicKey());
  return Bytes(a.begin(), a.end());
}
// "0x" and the compressed key, as the daemon sends it.
inline std::string compressedHex(const Secp256k1PrivateKey& key) {
  return "0x" + hexEncode(key.publicKey().compressed());
}

class MinerTest : public KeeperTest {
 protected:
  static constexpr int64_t kMinStake = 1000;
  static constexpr uint64_t kMinCapacity = 1000;
  static constexpr int64_t kFunds = 1'000'000;
  // The three fees differ, so charging the wrong one shows up in a balance or an event.
  static constexpr int64_t kRegisterFee = 10;
  static constexpr int64_t kAdjustFee = 3;
  static constexpr int64_t kDeregisterFee = 5;

  MinerTest() {
    keeper_.SetNeighbourServices(rs_.all());
    setParams(0);
    EXPECT_TRUE(host_.fund(signer_, coins(kFunds)));
  }

  // Starts again from the defaults on each call, so a second call changes the cooldown but also
  // undoes other parameter edits made in between.
  void setParams(int64_t cooldown) {
    v1::Params p = DefaultParams();
    p.set_min_miner_stake(std::to_string(kMinStake));
    p.set_min_miner_capacity_bytes(kMinCapacity);
    p.set_miner_cooldown_seconds(cooldown);
    p.mutable_service_fees()->set_miner_register(std::to_string(kRegisterFee));
    p.mutable_service_fees()->set_miner_adjust(std::to_string(kAdjustFee));
    p.mutable_service_fees()->set_miner_deregister(std::to_string(kDeregisterFee));
    auto r = k().SetParams(ctx(), p);
    ASSERT_TRUE(r) << r.error().text();
  }

  static chain::Coins coins(int64_t n) {
    return chain::Coins::of(std::string(kDenom), math::Int(n));
  }
  math::Int balance(BytesView address) {
    return host_.bank().GetBalance(ctx(), address, kDenom).amount;
  }
  math::Int moduleBalance(std::string_view module) {
    return balance(host_.accounts().GetModuleAddress(module));
  }

  // The storage events emitted since the fixture was set up, in order.
  std::vector<chain::Event> storageEvents() {
    std::vector<chain::Event> out;
    for (const auto& e : ctx().events().events()) {
      if (e.type.starts_with("korvel.storage.")) out.push_back(e);
    }
    return out;
  }
  void clearEvents() { (void)ctx().events().take(); }

  RecordingServices rs_{keeper_};
  // Each of these three values is built from the one before it, so their order of declaration must
  // stay as it is.
  const Secp256k1PrivateKey key_ = keyOf("miner");
  const Bytes signer_ = accountOf(key_);
  const std::string address_ = chain::accAddressToBech32(signer_);
  const Secp256k1PrivateKey otherKey_ = keyOf("someone else");
};

}  // namespace korvel::storage::testing
