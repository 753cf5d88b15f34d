/*
 * Builds sample miners, receipts and intents and runs a real keeper against them in an in-process
 * chain. The constructor starts the chain and opens the first block, so a test body can write at
 * once through the put helpers and read back through the keeper or straight from the store. Reads
 * and writes take their context from the block now open, so they belong between open and close;
 * advanceTo commits one block and moves on to the next.
 */
#pragma once
// Test fixture: a chain test host with the storage store mounted, its module accounts, and a
// keeper over them, with one block open at a settable time.

#include <map>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "chain/address.h"
#include "chain/store.h"
#include "testing/chain_host/chain_host.h"
#include "util/hex.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/core/legacy_requests.h"
#include "x/storage/types/deal_records.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/types/record_codec.h"

namespace korvel::storage::testing {

inline constexpr int64_t kGenesisTime = 1'700'000'000;
inline constexpr std::string_view kDenom = "akvl";

// The fill byte is the whole identity: equal fills give the same account. 0xa0 is already the
// keeper's authority.
inline Bytes account(uint8_t fill) { return Bytes(20, fill); }
inline std::string bech(uint8_t fill) { return chain::accAddressToBech32(account(fill)); }

inline v1::Miner activeMiner(const std::string& address) {
  v1::Miner m;
  m.set_miner_address(address);
  m.set_status(std::string(kMinerActive));
  m.set_capacity_bytes(1ull << 40);
  return m;
}

// The CID is derived from the hash, so hash "h1" gives "cid-h1".
inline v1::MinerReceipt receiptOf(const std::string& intentId, int32_t segment, int32_t shard,
                                  const std::string& miner, const std::string& hash, int64_t size) {
  v1::MinerReceipt r;
  r.set_intent_id(intentId);
  r.set_segment_index(segment);
  r.set_shard_index(shard);
  r.set_miner_address(miner);
  r.set_shard_hash(hash);
  r.set_shard_cid("cid-" + hash);
  r.set_shard_size(size);
  return r;
}

// An intent whose receipts count for rewards.
inline v1::Intent paidIntent(const std::string& id, const std::string& user) {
  // File and segment size are equal, so the file fills exactly one segment. The root follows the
  // id ("i1" gives "root-i1"), so a test of intents sharing a root must overwrite it. No expiry is
  // set, which makes retentionDeleteAt return 0.
  v1::Intent i;
  i.set_intent_id(id);
  i.set_user(user);
  i.set_file_root("root-" + id);
  i.set_file_size(1000);
  i.set_segment_size(1000);
  i.set_status(std::string(kIntentFinalized));
  i.set_storage_status(std::string(kStorageActive));
  return i;
}

// An "address" put with an ephemeral key, as a delegating host hands it over after its own
// checks (no signature).
inline CreateKeyEnvelopeRequest delegatedEnvelopeRequest(std::string chainId, std::string intentId,
                                                         std::string owner, std::string dataKeyHash,
                                                         int64_t expiresAtUnix) {
  CreateKeyEnvelopeRequest r;
  r.chain_id = std::move(chainId);
  r.intent_id = std::move(intentId);
  r.owner = std::move(owner);
  r.recipient_type = "address";
  r.algorithm = "ecdh-wrap";
  r.encrypted_data_key = "k2";
  r.data_key_hash = std::move(dataKeyHash);
  r.nonce = "d-1";
  r.ephemeral_public_key = "epk";
  r.salt = "s";
  r.expires_at_unix = expiresAtUnix;
  return r;
}

class KeeperTest : public ::testing::Test {
 protected:
  // The fee grant, agent key and neighbour services stay unset, so a test that needs them must set
  // them on keeper_ first. The check is EXPECT because a fatal assertion cannot return from a
  // constructor.
  KeeperTest()
      : storeKey_(host_.storeKey("storage")),
        keeper_(storeKey_, host_.bank(), host_.accounts(), host_.staking(), &host_.router(),
                bech(0xa0), std::string(kDenom)) {
    host_.accounts().addModuleAccount("storage");
    host_.accounts().addModuleAccount("feepool");
    auto r = host_.initChain();
    EXPECT_TRUE(r) << r.error().text();
    open(kGenesisTime + 5);
  }
  // A test may have closed the block itself, so only an open one is closed here.
  ~KeeperTest() override {
    if (host_.blockOpen()) close();
  }

  // A failed assertion leaves only this helper; the calling test carries on.
  void open(int64_t timeUnix) {
    auto r = host_.beginBlock({.timeUnix = timeUnix});
    ASSERT_TRUE(r) << r.error().text();
  }
  void close() {
    auto r = host_.endBlock();
    ASSERT_TRUE(r) << r.error().text();
    host_.commit();
  }
  // Commits the open block and opens the next one at timeUnix.
  void advanceTo(int64_t timeUnix) {
    close();
    open(timeUnix);
  }

  chain::Context ctx() { return host_.blockContext(); }
  const Keeper& k() const { return keeper_; }
  chain::KVStore& kv() { return keeper_.store(ctx()); }

  // Every entry of the module store.
  std::map<Bytes, Bytes> dump() {
    // Keys and values are copied out, so dumps taken before and after a call can be compared.
    std::map<Bytes, Bytes> out;
    for (auto it = kv().iterator({}, {}); it->valid(); it->next()) {
      out.emplace(Bytes(it->key().begin(), it->key().end()),
                  Bytes(it->value().begin(), it->value().end()));
    }
    return out;
  }
  // The keys under one prefix byte, as hex, in order.
  std::vector<std::string> keysUnder(uint8_t prefix) {
    // The prefix byte stays in the result: key bytes 0x12 0x34 under prefix 0x12 give "1234".
    std::vector<std::string> out;
    const uint8_t p[] = {prefix};
    for (auto it = chain::prefixIterator(kv(), p); it->valid(); it->next()) {
      out.push_back(hexEncode(it->key()));
    }
    return out;
  }

  void putMiner(const v1::Miner& m) {
    auto r = k().SetMiner(ctx(), m);
    ASSERT_TRUE(r) << r.error().text();
  }
  void putIntent(const v1::Intent& i) {
    auto r = k().SetIntent(ctx(), i);
    ASSERT_TRUE(r) << r.error().text();
  }
  void append(const v1::MinerReceipt& r) {
    auto a = k().AppendReceipt(ctx(), r);
    ASSERT_TRUE(a) << a.error().text();
  }
  // A missing miner fails the test but still yields an empty record, so later checks run on
  // defaults.
  v1::Miner miner(const std::string& address) {
    auto m = k().GetMiner(ctx(), address);
    EXPECT_TRUE(m.has_value()) << address;
    return m.value_or(v1::Miner{});
  }

  ::korvel::testing::ChainHost host_;
  // Members initialise in declaration order, and keeper_ is built from the two above it, so keep
  // this order.
  const chain::StoreKey& storeKey_;
  Keeper keeper_;
};

}  // namespace korvel::storage::testing
