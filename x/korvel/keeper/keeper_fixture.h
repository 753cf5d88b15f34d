/*
 * Sets up a test host with the keepers from ModerationWiring and gives tests a block that is
 * already open, so keeper calls and queries can run at once. The constructor starts the chain and
 * opens the first block, advanceTo ends and commits it and opens the next, and the destructor
 * closes whatever block is left open. Helpers that read or write state go through ctx(), which
 * asks the host for the current block's context on each call. Nothing stores moderation parameters
 * until a test calls setUpModeration or setParams or writes them itself, so a fresh fixture runs
 * on the defaults.
 */
#pragma once
// Test fixture: the moderation wiring with one block open at a settable time, and helpers for
// intents, wallets, reports and balances.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chain/address.h"
#include "chain/store.h"
#include "testing/chain_host/chain_host.h"
#include "util/hex.h"
#include "x/korvel/keeper/adapters.h"
#include "x/korvel/keeper/keeper.h"
#include "x/korvel/keeper/msg_server.h"
#include "x/korvel/keeper/query_server.h"
#include "x/korvel/keeper/wiring_fixture.h"
#include "x/korvel/types/keys.h"
#include "x/korvel/types/params.h"
#include "x/multisig/keeper/keeper.h"
#include "x/multisig/types/wallet_rules.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/module_services.h"
#include "x/storage/types/deal_records.h"

namespace korvel::moderation::testing {

// An operator is enabled unless the caller says otherwise. Permissions go in unchecked and in the
// given order, so tests can also build operators meant to be refused.
inline v1::Operator operatorOf(const std::string& address, std::vector<std::string> perms,
                               bool enabled = true) {
  v1::Operator o;
  o.set_address(address);
  for (auto& p : perms) o.add_permissions(p);
  o.set_enabled(enabled);
  return o;
}

// A report as filing writes it.
inline v1::Report reportOf(const std::string& id, const std::string& reporter,
                           const std::string& intent, int64_t created,
                           std::string_view status = kReportPending,
                           const math::Int& stake = kvl(1000)) {
  v1::Report r;
  r.set_report_id(id);
  r.set_reporter(reporter);
  r.set_intent_id(intent);
  r.set_stake(stake.toString());
  r.set_status(std::string(status));
  r.set_created_at_unix(created);
  // The stake status follows the report status: pending gives locked, and every other status gives
  // refunded. A test that needs another pairing must set it on the returned report.
  r.set_stake_status(std::string(status == kReportPending ? kStakeLocked : kStakeRefunded));
  return r;
}

inline v1::ModerationRecord recordOf(const std::string& intent, std::string_view action,
                                     std::string_view status, int64_t created,
                                     int64_t expires = 0) {
  v1::ModerationRecord r;
  // The sequence argument is fixed at 1, so two records with the same action, intent and time get
  // the same id. Vary one of them when a test needs separate records.
  r.set_record_id(recordID(action, intent, created, 1));
  r.set_intent_id(intent);
  r.set_action(std::string(action));
  r.set_status(std::string(status));
  r.set_actor(bech(0x0f));
  r.set_reason_hash("reason");
  r.set_created_at_unix(created);
  r.set_expires_at_unix(expires);
  return r;
}

class ModerationKeeperTest : public ::testing::Test, public ModerationWiring {
 protected:
  ModerationKeeperTest() {
    auto r = host_.initChain();
    // EXPECT is used because an ASSERT macro returns from the function, which a constructor does
    // not allow. The open() call below may assert, but its failure leaves only open() itself.
    EXPECT_TRUE(r) << r.error().text();
    open(kGenesisTime + 5);
  }
  ~ModerationKeeperTest() override {
    // A test may have closed the block itself, and ending it a second time would report a false
    // failure.
    if (host_.blockOpen()) close();
  }

  void open(int64_t timeUnix) {
    auto r = host_.beginBlock({.timeUnix = timeUnix});
    ASSERT_TRUE(r) << r.error().text();
  }
  void close() {
    auto r = host_.endBlock();
    // A failed end of block returns here, before the commit, so the block's writes are not
    // committed.
    ASSERT_TRUE(r) << r.error().text();
    host_.commit();
  }
  // Writes of the current block are committed before the next one opens, so state carries over
  // while time moves to timeUnix. Take ctx() again afterwards instead of keeping an earlier one.
  void advanceTo(int64_t timeUnix) {
    close();
    open(timeUnix);
  }

  chain::Context ctx() { return host_.blockContext(); }
  // The block context as the message handlers take it.
  chain::Context& msgCtx() {
    // Handlers take a non-const reference, which cannot bind to the temporary that ctx() returns,
    // so the context is kept in a member. Each call replaces it; do not hold the reference across
    // calls.
    msgCtx_.emplace(host_.blockContext());
    return *msgCtx_;
  }
  chain::KVStore& kv() { return keeper_.store(ctx()); }
  MsgServer msgs() const { return MsgServer(keeper_); }
  QueryServer queries() const { return QueryServer(keeper_); }

  // Whole keys in hex, prefix byte included as the iterator yields it, in store order, so a test
  // can compare the exact index layout.
  std::vector<std::string> keysUnder(uint8_t prefix) {
    std::vector<std::string> out;
    const uint8_t p[] = {prefix};
    for (auto it = chain::prefixIterator(kv(), p); it->valid(); it->next()) {
      out.push_back(hexEncode(it->key()));
    }
    return out;
  }
  // Counts keys, so comparing it before and after a call reveals added or removed entries but not
  // an overwritten value.
  size_t storeSize() {
    size_t n = 0;
    for (auto it = kv().iterator({}, {}); it->valid(); it->next()) ++n;
    return n;
  }

  void putIntent(const storage::v1::Intent& i) {
    auto r = storageKeeper_.SetIntent(ctx(), i);
    ASSERT_TRUE(r) << r.error().text();
  }
  storage::v1::Intent intent(const std::string& id) {
    auto i = storageKeeper_.GetIntent(ctx(), id);
    EXPECT_TRUE(i.has_value()) << id;
    // A value must be returned, so the check above is an EXPECT. An absent intent marks the test
    // as failed and the test goes on with an empty one.
    return i.value_or(storage::v1::Intent{});
  }
  // A multisig wallet of the given members; answers its address.
  std::string putWallet(const std::string& id, std::vector<std::string> members,
                        uint32_t threshold) {
    multisig::v1::Wallet w;
    w.set_wallet_id(id);
    // The address is derived from the id, so storing the same id again with other members keeps
    // the address.
    w.set_address(multisig::WalletAddressBech32(id));
    // The first member becomes the creator, so members must not be empty.
    w.set_creator(members.front());
    for (auto& m : members) w.add_members(m);
    w.set_threshold(threshold);
    auto r = multisigKeeper_.SetWallet(ctx(), w);
    EXPECT_TRUE(r) << r.error().text();
    return w.address();
  }
  // A committee of three members (threshold 2) and one operator holding "freeze".
  void setUpModeration() {
    // The wallet goes first because its derived address is written into the parameters below.
    committee_ = putWallet("committee", members_, 2);
    auto p = DefaultParams();
    p.set_authority(kAuthority);
    p.set_committee(committee_);
    *p.add_operators() = operatorOf(kOperator, {"freeze"});
    auto r = keeper_.SetParams(ctx(), p);
    ASSERT_TRUE(r) << r.error().text();
  }
  // Reads, changes and writes back the parameters. On a fresh chain the change starts from the
  // defaults, and the write then stores all of them.
  void setParams(const std::function<void(v1::Params&)>& change) {
    auto p = keeper_.GetParams(ctx());
    change(p);
    ASSERT_TRUE(keeper_.SetParams(ctx(), p));
  }
  // One envelope for each of the first n members, so n must not exceed the size of members_.
  google::protobuf::RepeatedPtrField<v1::ReportKeyEnvelope> envelopes(size_t n = 2) {
    google::protobuf::RepeatedPtrField<v1::ReportKeyEnvelope> out;
    for (size_t i = 0; i < n; ++i) *out.Add() = envelopeFor(members_[i]);
    return out;
  }
  static std::string reason(size_t n = 64) { return std::string(n, 'x'); }
  // Deposits n KVL for the reporter, funding the account first.
  void depositFor(uint8_t who, int64_t n) {
    // Funds exactly the amount deposited next, so the deposit does not depend on an earlier
    // balance.
    fund(who, kvl(n));
    auto r = keeper_.DepositReportStake(ctx(), bech(who), kvl(n).toString());
    ASSERT_TRUE(r) << r.error().text();
  }
  // Returns the result without asserting, so the same helper serves tests of accepted and of
  // refused reports.
  Result<v1::Report> file(uint8_t who, const std::string& intentId) {
    return keeper_.Report(ctx(), bech(who), intentId, reason(), envelopes());
  }
  void putReceipt(const std::string& intentId, int32_t segment, int32_t shard,
                  const std::string& hash, const std::string& cid) {
    storage::v1::MinerReceipt r;
    r.set_intent_id(intentId);
    r.set_segment_index(segment);
    r.set_shard_index(shard);
    // Miner and size are fixed; a test varies the segment, the shard, the hash and the cid.
    r.set_miner_address(bech(0x60));
    r.set_shard_hash(hash);
    r.set_shard_cid(cid);
    r.set_shard_size(10);
    auto a = storageKeeper_.AppendReceipt(ctx(), r);
    ASSERT_TRUE(a) << a.error().text();
  }

  // Stores the report as given instead of filing it, so a test can place one with any status or
  // creation time.
  void putReport(const v1::Report& r) {
    auto s = keeper_.SetReport(ctx(), r);
    ASSERT_TRUE(s) << s.error().text();
  }
  void putRecord(const v1::ModerationRecord& r) {
    auto s = keeper_.SetRecord(ctx(), r);
    ASSERT_TRUE(s) << s.error().text();
  }
  void fund(uint8_t who, const math::Int& amount) {
    auto r = host_.bank().fundAccount(ctx(), account(who), chain::Coins::of(std::string(kDenom), amount));
    ASSERT_TRUE(r) << r.error().text();
  }
  math::Int balance(BytesView address) {
    return host_.bank().GetBalance(ctx(), address, kDenom).amount;
  }
  math::Int moduleBalance() {
    return balance(host_.accounts().GetModuleAddress(kModuleAccount));
  }

  // Empty until setUpModeration has run.
  std::string committee_;
  std::optional<chain::Context> msgCtx_;
};

}  // namespace korvel::moderation::testing
