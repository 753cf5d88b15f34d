/*
 * Runs the registration, top-up and capacity handlers and compares their answers, the stored miner
 * record, the balances and the emitted events. Where a test needs an existing miner it writes that
 * record first. Calls through registerOk work on the fixture's own context, so their writes stay
 * for the reads that follow. Calls meant to be refused, or tried one after another from the same
 * state, run on a cached branch that is never committed. AdjustCapacityTest differs in committing
 * each accepted change, so its steps build on one another.
 */
#include "x/storage/keeper/supervision/miner_registration.h"

#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include "x/storage/keeper/supervision/miner_fixture.h"
#include "x/storage/types/errors.h"
#include "x/storage/types/limits.h"
#include "x/storage/types/miner_records.h"

namespace korvel::storage {
namespace {

using google::protobuf::util::MessageDifferencer;
using testing::bech;
using testing::compressedHex;

class RegisterMinerTest : public testing::MinerTest {
 protected:
  // A message that passes every check as it stands: stake 5000 and capacity 4096 are over the
  // minimum of 1000 each, and the key is the signer's own. A case therefore edits only the field
  // it is about.
  v1::MsgRegisterMiner registration(const std::string& stake = "5000") const {
    v1::MsgRegisterMiner m;
    m.set_signer(address_);
    m.set_endpoint("https://miner.example:8443");
    m.set_capacity_bytes(4096);
    m.set_stake(stake);
    m.set_public_key(compressedHex(key_));
    return m;
  }
  // Writes to the fixture's context. A refusal marks the test failed but does not stop it, and the
  // empty response returned then keeps the caller from reading a value that is not there.
  v1::MsgRegisterMinerResponse registerOk(const v1::MsgRegisterMiner& m) {
    auto r = RegisterMinerAs(k(), ctx(), m);
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(v1::MsgRegisterMinerResponse{});
  }
  // The handler's error on a branch that is dropped, as the host drops a failed message.
  std::string refusal(const v1::MsgRegisterMiner& m) {
    auto branch = ctx().CacheContext();
    auto r = RegisterMiner(k(), branch.ctx(), m);
    // An accepted message leaves nothing behind either, as the branch is not committed in any
    // case.
    return r ? std::string("ok") : r.error().text();
  }
  // The record as the store gives it back: absent amounts read as zero, the drain present.
  static v1::Miner roundTrip(const v1::Miner& m) {
    v1::Miner out;
    EXPECT_TRUE(decodeRecord(encodeRecord(m), out));
    return out;
  }
  // Writes the encoded record straight under the miner's key, past the keeper and without moving
  // coins. ASSERT_TRUE leaves only this helper, so the calling test runs on after a failed
  // encoding.
  void putStored(const v1::Miner& m) {
    auto raw = encodeStored(m);
    ASSERT_TRUE(raw);
    kv().set(minerKey(m.miner_address()), *raw);
  }
};

TEST_F(RegisterMinerTest, NewMinerEscrowsItsStakeAndPaysTheFee) {
  // Moves the block time off genesis, so that the two timestamps below can only match if they
  // follow the block time.
  advanceTo(testing::kGenesisTime + 60);
  clearEvents();
  auto resp = registerOk(registration());
  EXPECT_EQ(resp.miner_address(), address_);
  EXPECT_EQ(resp.status(), "active");

  v1::Miner want;
  want.set_miner_address(address_);
  want.set_public_key(compressedHex(key_));
  want.set_endpoint("https://miner.example:8443");
  want.set_capacity_bytes(4096);
  want.set_stake("5000");
  want.set_status("active");
  want.set_registered_at_unix(testing::kGenesisTime + 60);
  want.set_last_announced_at_unix(testing::kGenesisTime + 60);
  v1::Miner got = miner(address_);
  // Equals compares all fields, so a value the test did not expect fails too. The expected record
  // goes through the same encoding and decoding as the stored one, which gives its unset fields
  // the form they have when read back.
  EXPECT_TRUE(MessageDifferencer::Equals(got, roundTrip(want))) << got.DebugString();

  // The signer is down by stake and fee together, while the two parts land in different module
  // accounts.
  EXPECT_EQ(balance(signer_), math::Int(kFunds - 5000 - kRegisterFee));
  EXPECT_EQ(moduleBalance("storage"), math::Int(5000));
  EXPECT_EQ(moduleBalance("feepool"), math::Int(kRegisterFee));
  // The list is compared in order: the fee event comes before the registration event.
  EXPECT_EQ(storageEvents(),
            (std::vector<chain::Event>{
                {"korvel.storage.service_fee",
                 {{"payer", address_}, {"amount_wei", std::to_string(kRegisterFee)}}},
                {"korvel.storage.register_miner", {{"miner", address_}, {"stake_wei", "5000"}}},
            }));
  EXPECT_TRUE(rs_.calls.empty());
}

TEST_F(RegisterMinerTest, KeysAreCheckedAgainstTheSignerAndStoredTrimmed) {
  struct Case {
    std::string key;
    std::string result;  // "ok" or the error text
  };
  const std::string mine = compressedHex(key_);
  const std::string theirs = compressedHex(otherKey_);
  const std::string theirsBech = chain::accAddressToBech32(testing::accountOf(otherKey_));
  const std::string uncompressed = "0x" + hexEncode(key_.publicKey().uncompressed());
  // One prefix byte and 64 digits make 33 bytes, so the length is right and the refusal comes with
  // another text than wrongForm.
  const std::string bad33 = "0x05" + std::string(64, '1');
  const std::string wrongForm =
      "public key must be a 33-byte compressed secp256k1 key: invalid request";
  // The signer's key is "0x" and 66 digits long, so its first 66 characters hold just 32 bytes and
  // are refused. Surrounding blanks are cut off before the check, and a key of blanks alone counts
  // as no key, which is allowed. The prefix must be a lowercase "0x" and may occur once.
  const std::vector<Case> cases = {
      {"", "ok"},
      {"  \t", "ok"},
      {mine, "ok"},
      {mine.substr(2), "ok"},
      {" " + mine + "\n", "ok"},
      {theirs, "public key belongs to " + theirsBech + ", not " + address_ + ": invalid request"},
      {uncompressed, wrongForm},
      {"0X" + mine.substr(2), wrongForm},
      {"0x0x" + mine.substr(2), wrongForm},
      {mine.substr(0, 66), wrongForm},
      {"0xzz" + mine.substr(4), wrongForm},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    v1::MsgRegisterMiner m = registration();
    m.set_public_key(c.key);
    // A fresh branch for each key keeps every case a new registration. On a shared context the
    // first accepted key would leave a record, and the cases after it would be top-ups.
    auto branch = ctx().CacheContext();
    auto r = RegisterMiner(k(), branch.ctx(), m);
    ASSERT_EQ(r ? std::string("ok") : r.error().text(), c.result);
    if (r) {
      // Stored as checked, so that the batch commit's key comparison sees the same key.
      EXPECT_EQ(k().GetMiner(branch.ctx(), address_)->public_key(), trimSpace(c.key));
    } else {
      EXPECT_TRUE(r.error().is(ErrInvalidRequest));
    }
  }
  // A compressed prefix byte that is no point on the curve.
  v1::MsgRegisterMiner m = registration();
  m.set_public_key(bad33);
  EXPECT_TRUE(refusal(m).starts_with("public key: ")) << refusal(m);
}

TEST_F(RegisterMinerTest, Refusals) {
  // The exiting miner has an address of its own, so the cases that keep address_ as signer still
  // meet no record.
  putStored([&] {
    v1::Miner exiting = testing::activeMiner(bech(4));
    exiting.set_status("exiting");
    exiting.set_redeem_at_unix(1'800'000'000);
    return exiting;
  }());
  const Bytes poor = testing::account(5);
  // One short of the fee plus the minimum stake of 1000: the fee can be paid, and the escrow of
  // 1000 then finds 999.
  ASSERT_TRUE(host_.fund(poor, coins(kRegisterFee + 999)));

  struct Case {
    std::string name;
    std::function<void(v1::MsgRegisterMiner&)> edit;
    std::string error;
  };
  // An empty stake and one that is not a number both read as 0 and fail the minimum, while a
  // negative one keeps its sign in the text.
  const std::vector<Case> cases = {
      {"bad signer", [](auto& m) { m.set_signer("korvel1bogus"); }, "invalid signer: "},
      {"exiting",
       [](auto& m) {
         // The baseline key belongs to address_, so it is cleared along with the change of signer;
         // otherwise the key could be the cause of the refusal.
         m.set_signer(bech(4));
         m.set_public_key("");
       },
       "miner is redeeming its stake until unix 1800000000: miner is not in a valid state for "
       "this operation"},
      {"no stake", [](auto& m) { m.set_stake(""); },
       "stake 0 below minimum 1000: insufficient stake"},
      {"negative stake", [](auto& m) { m.set_stake("-5000"); },
       "stake -5000 below minimum 1000: insufficient stake"},
      {"not a number", [](auto& m) { m.set_stake("5k"); },
       "stake 0 below minimum 1000: insufficient stake"},
      {"below minimum", [](auto& m) { m.set_stake("999"); },
       "stake 999 below minimum 1000: insufficient stake"},
      {"small capacity", [](auto& m) { m.set_capacity_bytes(999); },
       "capacity 999 bytes below minimum 1000: invalid request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    v1::MsgRegisterMiner m = registration();
    c.edit(m);
    const std::string got = refusal(m);
    // Only the start is compared, because the signer case lists just the beginning of its text.
    EXPECT_TRUE(got.starts_with(c.error)) << got;
  }
  // Exactly the minimum capacity is enough.
  v1::MsgRegisterMiner least = registration();
  least.set_capacity_bytes(kMinCapacity);
  EXPECT_EQ(refusal(least), "ok");

  // The fee is paid, the stake is not covered: the bank's refusal travels as 1105.
  v1::MsgRegisterMiner m = registration("1000");
  // Again the baseline key would not match the changed signer, so it is cleared.
  m.set_signer(chain::accAddressToBech32(poor));
  m.set_public_key("");
  auto branch = ctx().CacheContext();
  auto r = RegisterMiner(k(), branch.ctx(), m);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrInsufficientFunds));
  EXPECT_TRUE(r.error().text().ends_with(": insufficient funds")) << r.error().text();
  EXPECT_FALSE(k().GetMiner(ctx(), address_));
}

TEST_F(RegisterMinerTest, AnExitedMinerStartsAfresh) {
  // The old record carries values in fields that a new registration leaves unset, such as rewards,
  // slashes, proof counts and peer id. Any of them carried over would show in the full comparison
  // below.
  v1::Miner old = testing::activeMiner(address_);
  old.set_status("exited");
  old.set_public_key(compressedHex(otherKey_));
  old.set_endpoint("https://old.example");
  old.set_peer_id("16Uiu2old");
  old.set_rewards("77");
  old.set_total_slashed("12");
  old.set_last_slash_at_unix(99);
  old.set_proof_success(40);
  old.set_consecutive_failures(3);
  old.set_registered_at_unix(5);
  putStored(old);

  // The stake afterwards is exactly the 2000 sent here, and the key, though the old record had
  // one, is replaced by the signer's.
  registerOk(registration("2000"));
  v1::Miner got = miner(address_);
  v1::Miner want;
  want.set_miner_address(address_);
  want.set_public_key(compressedHex(key_));
  want.set_endpoint("https://miner.example:8443");
  want.set_capacity_bytes(4096);
  want.set_stake("2000");
  want.set_status("active");
  want.set_registered_at_unix(ctx().blockTimeUnix());
  want.set_last_announced_at_unix(ctx().blockTimeUnix());
  EXPECT_TRUE(MessageDifferencer::Equals(got, roundTrip(want))) << got.DebugString();
}

TEST_F(RegisterMinerTest, TopUpOfADegradedMinerKeepsItsStatusAndChargesNoFee) {
  // A stored key, endpoint and status that differ from the message's, so that the test can tell
  // kept values from replaced ones. The stake of 1500 plus the 250 sent gives 1750.
  v1::Miner degraded = testing::activeMiner(address_);
  degraded.set_status("degraded");
  degraded.set_stake("1500");
  degraded.set_endpoint("https://kept.example");
  degraded.set_public_key("stored-key");
  putStored(degraded);
  clearEvents();

  // An amount of 250 is accepted although the minimum stake is 1000, since a top-up only has to be
  // positive.
  v1::MsgRegisterMiner m = registration("250");
  m.set_capacity_bytes(1);  // ignored
  m.set_endpoint("");
  m.set_public_key(compressedHex(otherKey_));  // not checked: a key is stored
  auto resp = registerOk(m);
  EXPECT_EQ(resp.miner_address(), address_);
  EXPECT_EQ(resp.status(), "degraded");

  v1::Miner got = miner(address_);
  // The status stays "degraded" even though the stake of 1750 is above the minimum: paying in
  // stake does not by itself restore a miner.
  EXPECT_EQ(got.status(), "degraded");
  EXPECT_EQ(got.stake(), "1750");
  EXPECT_EQ(got.capacity_bytes(), degraded.capacity_bytes());
  EXPECT_EQ(got.endpoint(), "https://kept.example");
  EXPECT_EQ(got.public_key(), "stored-key");
  EXPECT_EQ(balance(signer_), math::Int(kFunds - 250));
  // Just the 250, as the 1500 in the record was written directly and never escrowed.
  EXPECT_EQ(moduleBalance("storage"), math::Int(250));
  EXPECT_EQ(moduleBalance("feepool"), math::Int(0));
  // The top-up event is the only one, so no fee event was emitted.
  EXPECT_EQ(storageEvents(), (std::vector<chain::Event>{
                                 {"korvel.storage.miner_stake_topped_up",
                                  {{"miner", address_},
                                   {"added_wei", "250"},
                                   {"stake_wei", "1750"},
                                   {"status", "degraded"},
                                   {"min_stake_wei", "1000"}}},
                             }));

  // A non-empty endpoint replaces the stored one.
  m.set_endpoint("https://new.example");
  // The message still carries 250, which takes the stake from 1750 to 2000.
  registerOk(m);
  EXPECT_EQ(miner(address_).endpoint(), "https://new.example");
  EXPECT_EQ(miner(address_).stake(), "2000");

  // Empty and unreadable amounts are refused with the same text as zero and negative ones. A miner
  // exists by now, so the minimum stake of a new registration is not what these cases meet.
  for (const std::string stake : {"", "0", "-1", "x"}) {
    SCOPED_TRACE(stake);
    EXPECT_EQ(refusal(registration(stake)), "top-up amount must be positive: insufficient stake");
  }
}

TEST_F(RegisterMinerTest, TopUpGivesAKeylessMinerItsCheckedKey) {
  // With no key on record, the key of a top-up is checked against the signer as in a registration:
  // the other account's key is refused, the signer's own is stored.
  v1::Miner keyless = testing::activeMiner(address_);
  keyless.set_stake("1000");
  putStored(keyless);

  v1::MsgRegisterMiner m = registration("1");
  m.set_public_key(compressedHex(otherKey_));
  EXPECT_TRUE(refusal(m).starts_with("public key belongs to ")) << refusal(m);

  m.set_public_key("  " + compressedHex(key_) + " ");
  registerOk(m);
  EXPECT_EQ(miner(address_).public_key(), compressedHex(key_));  // trimmed
}

// Starts each test with one active miner whose capacity can then be moved up or down.
class AdjustCapacityTest : public testing::MinerTest {
 protected:
  AdjustCapacityTest() {
    v1::Miner m = testing::activeMiner(address_);
    m.set_stake("5000");
    m.set_capacity_bytes(10'000);
    // 3000 used and 2000 reserved make 5000 the lowest capacity this miner may choose, so 4999 is
    // refused and 5000 accepted.
    m.set_used_bytes(3000);
    m.set_reserved_bytes(2000);
    putMiner(m);
  }
  // Commits the branch only on success, so an accepted capacity is the starting point of the next
  // call and a refused call changes nothing. Returns "ok" or the error text.
  std::string adjust(const std::string& signer, uint64_t capacity) {
    v1::MsgAdjustCapacity msg;
    msg.set_signer(signer);
    msg.set_new_capacity_bytes(capacity);
    auto branch = ctx().CacheContext();
    auto r = AdjustCapacityAs(k(), branch.ctx(), msg);
    if (!r) return r.error().text();
    branch.commit();
    EXPECT_EQ(r->miner_address(), signer);
    EXPECT_EQ(r->capacity_bytes(), capacity);
    return "ok";
  }
};

TEST_F(AdjustCapacityTest, BoundsAndStatus) {
  EXPECT_EQ(adjust(address_, 4999),
            "new capacity below used + reserved bytes (5000): invalid request");
  // The first 16 characters are exactly "invalid signer: "; what follows is left open.
  EXPECT_EQ(adjust("nonsense", 5000).substr(0, 16), "invalid signer: ");
  EXPECT_EQ(adjust(bech(6), 5000), "miner not found");
  // Cleared after the refusals, so that the list compared below belongs to the one accepted
  // change.
  clearEvents();
  EXPECT_EQ(adjust(address_, 5000), "ok");
  EXPECT_EQ(miner(address_).capacity_bytes(), 5000u);
  EXPECT_EQ(
      storageEvents(),
      (std::vector<chain::Event>{
          {"korvel.storage.service_fee",
           {{"payer", address_}, {"amount_wei", std::to_string(kAdjustFee)}}},
          {"korvel.storage.adjust_capacity", {{"miner", address_}, {"capacity_bytes", "5000"}}},
      }));

  // The minimum capacity applies even when the miner holds less.
  v1::Miner small = miner(address_);
  // With nothing held or reserved only the minimum of 1000 is left to decide, so 999 fails and
  // 1000 passes.
  small.set_used_bytes(0);
  small.set_reserved_bytes(0);
  putMiner(small);
  EXPECT_EQ(adjust(address_, 999), "capacity 999 bytes below minimum 1000: invalid request");
  EXPECT_EQ(adjust(address_, 1000), "ok");

  // used + reserved saturates instead of wrapping round.
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  v1::Miner huge = miner(address_);
  // Wrapping round, kMax + 2 would come to 1 and let kMax - 1 through. Held at kMax, the sum
  // leaves kMax as the only capacity accepted.
  huge.set_used_bytes(kMax);
  huge.set_reserved_bytes(2);
  putMiner(huge);
  EXPECT_EQ(adjust(address_, kMax - 1),
            "new capacity below used + reserved bytes (18446744073709551615): invalid request");
  EXPECT_EQ(adjust(address_, kMax), "ok");

  // The capacity kMax was accepted just above, so a refusal here can only come from the status. An
  // empty status is refused as well and does not pass for "active".
  for (const std::string status : {"degraded", "exiting", "exited", ""}) {
    v1::Miner m = miner(address_);
    m.set_status(status);
    putMiner(m);
    EXPECT_EQ(adjust(address_, kMax),
              "miner status " + status + ": miner is not in a valid state for this operation");
  }
}

}  // namespace
}  // namespace korvel::storage
