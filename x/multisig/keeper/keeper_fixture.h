#pragma once
// Test fixture: a chain test host with the multisig store mounted, the multisig messages in its
// registry, and a keeper over them routed through the host's router, with one block open; and
// the account and message helpers the module's tests share.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/address.h"
#include "chain/store.h"
#include "cosmos/bank/v1beta1/tx.pb.h"
#include "testing/chain_host/chain_host.h"
#include "util/hex.h"
#include "x/multisig/keeper/keeper.h"
#include "x/multisig/keeper/keys.h"
#include "x/multisig/types/codec.h"
#include "x/multisig/types/wallet_rules.h"

namespace korvel::multisig::testing {

inline constexpr int64_t kBlockTime = 1'700'000'100;

inline Bytes account(uint8_t fill) { return Bytes(20, fill); }
inline std::string bech(uint8_t fill) { return chain::accAddressToBech32(account(fill)); }

// A bank send of amount akvl.
inline cosmos::bank::v1beta1::MsgSend sendOf(const std::string& from, const std::string& to,
                                             uint64_t amount) {
  cosmos::bank::v1beta1::MsgSend m;
  m.set_from_address(from);
  m.set_to_address(to);
  auto* c = m.add_amount();
  c->set_denom("akvl");
  c->set_amount(std::to_string(amount));
  return m;
}

// A wallet as creation would record it.
inline v1::Wallet walletOf(const std::string& id, std::vector<std::string> members,
                           uint32_t threshold = 1) {
  v1::Wallet w;
  w.set_wallet_id(id);
  w.set_address(WalletAddressBech32(id));
  w.set_creator(members.empty() ? std::string() : members.front());
  for (auto& m : members) w.add_members(m);
  w.set_threshold(threshold);
  return w;
}

class KeeperTest : public ::testing::Test {
 protected:
  KeeperTest()
      : storeKey_(host_.storeKey("multisig")),
        keeper_(host_.codec(), storeKey_, bech(0xa0), &host_.bank(), "akvl") {
    RegisterInterfaces(host_.registry());
    keeper_.SetRouter(host_.router());
    EXPECT_TRUE(host_.initChain());
    EXPECT_TRUE(host_.beginBlock({.timeUnix = kBlockTime}));
  }

  chain::Context ctx() { return host_.blockContext(); }
  chain::KVStore& kv() { return keeper_.store(host_.blockContext()); }
  std::vector<std::string> keysUnder(uint8_t prefix) {
    std::vector<std::string> out;
    const uint8_t p[] = {prefix};
    for (auto it = chain::prefixIterator(kv(), p); it->valid(); it->next()) {
      out.push_back(hexEncode(it->key()));
    }
    return out;
  }
  void setWallet(const v1::Wallet& w) {
    auto r = keeper_.SetWallet(ctx(), w);
    ASSERT_TRUE(r) << r.error().text();
  }

  ::korvel::testing::ChainHost host_;
  const chain::StoreKey& storeKey_;
  Keeper keeper_;
};

}  // namespace korvel::multisig::testing
