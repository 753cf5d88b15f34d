// The end of intents on the chain test host with the services this build has, the deal fee
// payments aside (recorded, so that renewals and paid terminations go through): a large ended
// intent leaves over several blocks as delete tasks, and random message sequences never make
// the end-block fail nor let the running totals drift from the raw records.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <tuple>

#include "chain/address.h"
#include "chain/store.h"
#include "crypto/eth_address.h"
#include "korvel/storage/v1/tx.pb.h"
#include "legacysign/committed_receipt_fixture.h"
#include "legacysign/receipt.h"
#include "testing/chain_host/chain_host.h"
#include "util/base64.h"
#include "util/hex.h"
#include "x/storage/keeper/core/intent_indexes.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/core/keys.h"
#include "x/storage/keeper/deals/delete_tasks.h"
#include "x/storage/keeper/deals/governance_delete.h"
#include "x/storage/keeper/deals/ownership_transfer.h"
#include "x/storage/keeper/deals/purge_queue.h"
#include "x/storage/keeper/supervision/miner_fixture.h"
#include "x/storage/module_fixture.h"
#include "x/storage/types/miner_records.h"
#include "x/storage/types/params.h"
#include "x/storage/types/record_codec.h"
#include "x/storage/types/segment_path_fixture.h"
#include "x/storage/types/shard_merkle.h"

namespace korvel::storage::testing {
namespace purge_scenario_test {

using ::korvel::testing::Tx;
using ::korvel::testing::TxResult;

constexpr int64_t kT0 = kGenesisTime + 10;
constexpr int64_t kStake = 50;
constexpr int kShards = 6;
// A created segment holds 4 * 1000 = 4000 bytes of file but has six shards, so a fully committed
// one books 6000 bytes on miners.
constexpr int64_t kShardSize = 1000;

// This build's services with the recording double's deal fee payments.
class EndServices {
 public:
  explicit EndServices(const Keeper& keeper) : module_(keeper), payments_(keeper) {}
  NeighbourServices all() {
    // Takes the module's full set and swaps one pointer. That pointer leads into this object, so
    // the object must outlive the returned set.
    NeighbourServices s = module_.all();
    s.payments = &payments_;
    return s;
  }

 private:
  ModuleServices module_;
  RecordingServices payments_;
};

class PurgeScenario : public StorageHostTest<EndServices> {
 protected:
  // Starts the host from a genesis that carries only parameters: the defaults first, then small
  // stakes, fees and waits that the tests can reckon with.
  void start() {
    v1::GenesisState g;
    v1::Params& p = *g.mutable_params();
    p = DefaultParams();
    p.set_min_miner_stake(std::to_string(kStake));
    p.set_min_miner_capacity_bytes(1000);
    p.set_miner_cooldown_seconds(0);
    p.set_reward_capacity_bytes_per_kvl(0);
    p.set_base_fee_per_byte_per_day("1");
    p.set_fixed_fee_per_intent("100");
    p.set_create_intent_fee_per_gib("7");
    p.set_min_cancellation_fee("5");
    // Short against the random run, whose 160 blocks of 1 to 8 seconds span about 720 seconds, so
    // ended deals can outlast their retention within it.
    p.set_expired_retention_seconds(40);
    *p.mutable_service_fees() = v1::ServiceFees{};
    p.mutable_service_fees()->set_create_intent("3");
    p.mutable_service_fees()->set_batch_commit("2");
    StorageHostTest::start(*host_.codec().toJson(g));
  }
  std::vector<chain::Event> endEvents(const ::korvel::testing::BlockResult& b,
                                      std::string_view type) {
    std::vector<chain::Event> out;
    for (const auto& e : b.endEvents) {
      if (e.type == type) out.push_back(e);
    }
    return out;
  }
  // Counts the receipts held in the committed state. The callback returns false to go on;
  // returning true would cut the count short.
  size_t receiptCount(std::string_view intentId) {
    auto view = host_.queryView();
    size_t n = 0;
    EXPECT_TRUE(keeper_.IterateIntentReceipts(view.ctx, intentId, [&](const v1::MinerReceipt&) {
      ++n;
      return false;
    }));
    return n;
  }
};

// Each block takes at most 128 receipts of the purge: 300 - 128 = 172, 172 - 128 = 44, and the
// third block clears the last 44.
TEST_F(PurgeScenario, ThreeHundredReceiptsLeaveOverThreeBlocks) {
  start();
  const std::string miner = bech(0x21);
  const std::string id = "intent_big";
  // The records are written straight into the state, so no upload, signature or payment is needed
  // to get a deal of this size.
  write([&](chain::Context& ctx) -> Result<void> {
    v1::Miner m = activeMiner(miner);
    if (auto r = keeper_.SetMiner(ctx, m); !r) return r;
    v1::Intent i = paidIntent(id, bech(0x55));
    i.set_file_size(50 * 6 * kShardSize);
    i.set_segment_size(6 * kShardSize);
    if (auto r = keeper_.SetIntent(ctx, i); !r) return r;
    for (int s = 0; s < 300; ++s) {
      // The division spreads the receipts over 50 segments of six: s = 0 gives slot 0:0 and s =
      // 299 gives 49:5. Using s + 1 as the hash gives each receipt a different one.
      auto rc = receiptOf(id, s / 6, s % 6, miner, fmt::format("{:064x}", s + 1), kShardSize);
      if (auto r = keeper_.AppendReceipt(ctx, rc); !r) return r;
    }
    // The deal is ended only after its receipts are in place, and then queued. Queuing removes
    // nothing yet: the blocks below do the work.
    i.set_status("terminated");
    i.set_storage_status("deleted");
    if (auto r = keeper_.SetIntent(ctx, i); !r) return r;
    EnqueueIntentPurge(keeper_, ctx, id);
    return {};
  });
  const int64_t times[] = {kT0 + 5, kT0 + 10, kT0 + 15};
  const size_t left[] = {172, 44, 0};
  for (int n = 0; n < 3; ++n) {
    auto b = block(times[n]);
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ(receiptCount(id), left[n]) << "block " << n;
    EXPECT_TRUE(endEvents(*b, "korvel.storage.sweep_failed").empty());
    auto done = endEvents(*b, "korvel.storage.purge_completed");
    // Completion is announced once, in the block that removes the last receipt, and its counts
    // cover the whole purge: 300, not the 44 of that block.
    if (n < 2) {
      EXPECT_TRUE(done.empty());
      continue;
    }
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(*done[0].find("intent_id"), id);
    EXPECT_EQ(*done[0].find("receipts"), "300");
    EXPECT_EQ(*done[0].find("delete_tasks"), "300");
    EXPECT_EQ(*done[0].find("envelopes"), "0");
  }
  auto view = host_.queryView();
  EXPECT_FALSE(IntentPurgePending(keeper_, view.ctx, id));
  // A delete task is found by intent, segment and shard joined with colons.
  auto first = GetDeleteTask(keeper_, view.ctx, id + ":0:0");
  ASSERT_TRUE(first);
  // The deadline runs from the block that made the task, seven days on. Slot 0:0 goes in the first
  // block and 49:5 in the third, so their deadlines differ by ten seconds.
  EXPECT_EQ(first->deadline_unix(), times[0] + 604800);
  auto last = GetDeleteTask(keeper_, view.ctx, id + ":49:5");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->deadline_unix(), times[2] + 604800);
  EXPECT_EQ(last->miner_address(), miner);
  // The 300 * 1000 bytes booked by the receipts must be given back in full.
  EXPECT_EQ(keeper_.GetMiner(view.ctx, miner)->used_bytes(), 0u);
}

// Random messages over many blocks: miners register and leave, users create intents with short
// upload windows, commit signed receipts (and broken ones), have their slots reassigned, settle
// or terminate them, deals are made live with short terms and renewed (for a term or for
// good), governance deletes intents (and missing ones), owners hand intents on by signed
// transfers to hex-spelled accounts, and repairs are requested, claimed (also by miners that
// have left) and completed with the shard hash spelled in any case and with or without "0x".
// Every end-block must succeed and the running totals must equal what the raw records give.
class RandomEnds : public PurgeScenario {
 protected:
  // Fewer miners than shards: when all six slots of a segment are placed, some miner holds at
  // least two of them.
  static constexpr int kMiners = 4;
  static constexpr int kUsers = 3;

  // Shards and keys come from fixed formulas and labels, so each run has the same hashes and
  // addresses. The shards differ by their starting byte: shard 0 begins 0, 7, 14 and shard 1
  // begins 13, 20, 27.
  RandomEnds() {
    for (int i = 0; i < kShards; ++i) {
      Bytes d(kShardSize);
      for (size_t j = 0; j < d.size(); ++j) d[j] = static_cast<uint8_t>((j * 7 + i * 13) % 251);
      hashes_.push_back(ShardHash(d));
      shards_.push_back(std::move(d));
    }
    for (int m = 0; m < kMiners; ++m) {
      keys_.push_back(keyOf("end miner " + std::to_string(m)));
      accounts_.push_back(accountOf(keys_.back()));
      miners_.push_back(chain::accAddressToBech32(accounts_.back()));
    }
    for (int u = 0; u < kUsers; ++u) {
      userKeys_.push_back(keyOf("deal owner " + std::to_string(u)));
      users_.push_back(accountOf(userKeys_.back()));
    }
  }

  // Gives 0 to n - 1; n must be positive, since the remainder by zero is undefined. Each call
  // moves the stream on, so adding or dropping one changes all the choices that follow in the run.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  // The same draw from the second stream. Code reached from the main message switch uses pick, the
  // repairs and transfers use side.
  int side(int n) { return static_cast<int>(sideRng_() % static_cast<uint64_t>(n)); }

  Tx registerTx(int m) {
    v1::MsgRegisterMiner reg;
    reg.set_signer(miners_[m]);
    reg.set_endpoint("https://miner.example.net");
    reg.set_capacity_bytes(1ull << 40);
    reg.set_stake(std::to_string(kStake));
    reg.set_public_key(compressedHex(keys_[m]));
    return Tx::of({accounts_[m]}, reg);
  }
  Tx deregisterTx(int m) {
    v1::MsgDeregisterMiner leave;
    leave.set_signer(miners_[m]);
    return Tx::of({accounts_[m]}, leave);
  }
  Tx createTx(int u, bool valid) {
    v1::MsgCreateIntent create;
    // The invalid form spoils only the signer text; the transaction still carries a real user's
    // account.
    create.set_signer(valid ? chain::accAddressToBech32(users_[u]) : "korvel1nonsense");
    create.set_file_size(4 * kShardSize);
    create.set_segment_size(4 * kShardSize);
    // The counter gives each new intent its own file root; the byte wraps, so roots would repeat
    // after 256 intents.
    create.set_file_root(hexEncode(Bytes(32, static_cast<uint8_t>(++roots_))));
    create.add_segment_roots(MerkleRoot(hashes_));
    create.mutable_policy()->set_duration_seconds(86400);
    // The upload window closes 5 to 64 seconds from now, which lets many intents run out before
    // they are fully committed.
    create.set_deadline_unix(now_ + 5 + pick(60));
    return Tx::of({users_[u]}, create);
  }
  // Builds the receipt that the miner assigned to this slot would sign. The miner's key is found
  // by its address, as the intent stores no key.
  v1::MinerReceipt signedReceipt(const v1::Intent& intent, const v1::StorageAssignment& a) {
    int m = 0;
    while (m < kMiners && miners_[m] != a.miner_address()) ++m;
    if (m == kMiners) m = 0;  // a stranger's receipt: refused
    const auto& key = keys_[m];
    legacysign::MinerReceipt r;
    r.minerAddress = "0x" + hexEncode(ethAddress(key.publicKey()));
    r.minerPublicKey = compressedHex(key);
    r.user = intent.user();
    r.intentId = intent.intent_id();
    r.fileRoot = intent.file_root();
    r.segmentId = 0;
    r.segmentRoot = intent.segment_roots(0);
    r.shardIndex = a.shard_index();
    r.shardId = fmt::format("0-{}", a.shard_index());
    r.shardHash = hashes_[a.shard_index()];
    r.shardCid = "cid-" + r.shardHash.substr(0, 8);
    r.shardSize = kShardSize;
    r.sectorCommitment = r.shardHash;
    // The seal is made from the shard hash and the miner's address, so the same shard held by
    // another miner needs another seal.
    r.minerSeal = MinerSeal(r.shardHash, miners_[m]);
    r.expiresAtUnix = now_ + 86400;
    r.minerEndpoint = "https://miner.example.net";
    r.merklePath = segmentPath(hashes_, static_cast<size_t>(a.shard_index()));
    // A leaf is larger than the 1000-byte shard, so each shard is a single leaf; completeRepairTx
    // relies on this when it sends the whole shard as the leaf payload.
    r.leafSize = 4096;
    EXPECT_TRUE(legacysign::SignReceipt(r, key));
    return legacysign::testing::committedOf(r);
  }
  // Returns copies, so callers can go on to write to the state, as makeLive does, without an open
  // iteration over it.
  std::vector<v1::Intent> intents() {
    auto view = host_.queryView();
    std::vector<v1::Intent> out;
    keeper_.IterateIntents(view.ctx, [&](const v1::Intent& i) {
      out.push_back(i);
      return false;
    });
    return out;
  }
  std::optional<Tx> commitTx(bool valid) {
    std::vector<v1::Intent> open;
    for (auto& i : intents()) {
      // Only intents still in their upload stage and with slots assigned can take receipts.
      if (isUnfinalized(i.status()) && i.assignments_size() > 0) open.push_back(i);
    }
    if (open.empty()) return std::nullopt;
    const v1::Intent& intent = open[static_cast<size_t>(pick(static_cast<int>(open.size())))];
    v1::MsgBatchCommit commit;
    commit.set_signer(intent.user());
    // The added letter makes an id that no intent has, while signer and receipts stay right.
    commit.set_intent_id(valid ? intent.intent_id() : intent.intent_id() + "x");
    for (const auto& a : intent.assignments()) {
      // Each slot is left out one time in three, so batches are often partial and an intent may
      // need several commits before it is complete. A batch may even be empty.
      if (pick(3) != 0) *commit.add_receipts() = signedReceipt(intent, a);
    }
    auto user = chain::accAddressFromBech32(intent.user());
    return Tx::of({user ? *user : users_[0]}, commit);
  }
  // An uploaded intent is made live the way finalizing leaves it, with a short term so that
  // expiry, retention and renewal come round within the run.
  void makeLive() {
    for (auto& i : intents()) {
      // Each uploaded intent has an even chance per call; those passed over stay uploaded and may
      // be taken by a later call.
      if (i.status() != "uploaded" || pick(2) != 0) continue;
      write([&](chain::Context& ctx) -> Result<void> {
        // What was reserved for the upload is released before the deal counts as stored.
        // checkTotals rebuilds the reservations from the records and would show any left behind.
        if (auto r = keeper_.releaseIntentReservations(ctx, i); !r) return r;
        i.set_status("finalized");
        i.set_storage_status("active");
        i.set_locked_fee("0");
        // The term is 10 to 59 seconds, a few blocks up to a few dozen.
        i.set_expires_at_unix(now_ + 10 + pick(50));
        // The record has to be saved before the next call, which is given only the id and so
        // cannot see the changes made to this copy.
        if (auto r = keeper_.SetIntent(ctx, i); !r) return r;
        return keeper_.adjustIntentStoredBytes(ctx, i.intent_id(), true);
      });
    }
  }
  // Any intent, or none; its owner signs when valid, another user or a malformed text when not.
  std::optional<v1::Intent> anyIntent(const std::function<bool(const v1::Intent&)>& fits) {
    // Collects the fitting intents first and draws once among them, so each is equally likely.
    // With none fitting, nothing is drawn and the caller sends no message.
    std::vector<v1::Intent> all;
    for (auto& i : intents()) {
      if (fits(i)) all.push_back(i);
    }
    if (all.empty()) return std::nullopt;
    return all[static_cast<size_t>(pick(static_cast<int>(all.size())))];
  }
  // Returns the signer text for the message and the account that signs the transaction. They
  // disagree only in the malformed case.
  std::pair<std::string, Bytes> signerFor(const v1::Intent& intent, bool valid) {
    auto decoded = chain::accAddressFromBech32(intent.user());
    const Bytes owner = decoded ? *decoded : users_[0];
    if (valid) return {intent.user(), owner};
    if (pick(2) == 0) return {"korvel1nonsense", owner};
    // The draw covers all users, so it can hit the owner: a request meant to be invalid may then
    // be accepted. The test therefore counts outcomes instead of expecting one for each message.
    const Bytes& other = users_[static_cast<size_t>(pick(kUsers))];
    return {chain::accAddressToBech32(other), other};
  }
  template <class Msg>
  std::optional<Tx> ownerTx(Msg msg, bool valid,
                            const std::function<bool(const v1::Intent&)>& fits) {
    auto intent = anyIntent(fits);
    if (!intent) return std::nullopt;
    // An invalid request still gets the right signer half the time, and below the right id half
    // the time. So some fail on a single fault, and about a quarter have both right and depend on
    // the deal's state or the other fields.
    auto [signer, account] = signerFor(*intent, valid || pick(2) == 0);
    msg.set_signer(signer);
    msg.set_intent_id(valid || pick(2) == 0 ? intent->intent_id() : "intent_missing");
    return Tx::of({account}, msg);
  }
  std::optional<Tx> renewTx(bool valid) {
    v1::MsgRenewDeal renew;
    // Read from the left: an invalid renewal has a negative duration one time in three; otherwise
    // one in four is 0, a renewal for good, and the rest run 5 to 54 seconds.
    renew.set_duration(!valid && pick(3) == 0 ? -1 : pick(4) == 0 ? 0 : 5 + pick(50));
    return ownerTx(renew, valid, [](const v1::Intent& i) { return i.status() == "finalized"; });
  }
  // A valid request names an intent that has not ended; an invalid one may name any.
  std::optional<Tx> terminateTx(bool valid) {
    return ownerTx(v1::MsgTerminateDeal{}, valid, [valid](const v1::Intent& i) {
      return !valid || i.storage_status() != "deleted";
    });
  }
  std::optional<Tx> settleTx(bool valid) {
    // Settling is valid both during the upload and for a finalized deal; the invalid form also
    // picks deals that are already over.
    return ownerTx(v1::MsgSettleIntent{}, valid, [valid](const v1::Intent& i) {
      return !valid || isUnfinalized(i.status()) || i.status() == "finalized";
    });
  }
  std::optional<Tx> reassignTx(bool valid) {
    return ownerTx(v1::MsgReassignShards{}, valid,
                   [](const v1::Intent& i) { return isUnfinalized(i.status()); });
  }
  // Finds the index of a user by address, or -1 for an address outside the fixture, for which no
  // key is held.
  int userOf(const std::string& bech32) {
    for (int u = 0; u < kUsers; ++u) {
      if (chain::accAddressToBech32(users_[u]) == bech32) return u;
    }
    return -1;
  }
  // The owner signs a transfer to another user, whose account it spells in hex: with or
  // without "0x", in either case.
  void signedTransfer() {
    std::vector<v1::Intent> fits;
    for (auto& i : intents()) {
      // The owner must be a known user because the transfer is signed with that user's key. Ended
      // intents are let in one time in four, to exercise refusals too.
      if (userOf(i.user()) >= 0 && (side(4) == 0 || (i.status() != "terminated" &&
                                                     i.status() != "expired" &&
                                                     i.storage_status() != "deleted"))) {
        fits.push_back(i);
      }
    }
    if (fits.empty()) return;
    const v1::Intent* intent = &fits[static_cast<size_t>(side(static_cast<int>(fits.size())))];
    const int from = userOf(intent->user());
    // Skips ahead by one or two places, so the new owner differs from the old: from user 2 the
    // result is 3 % 3 = 0 or 4 % 3 = 1.
    const int to = (from + 1 + side(kUsers - 1)) % kUsers;
    std::string hex = hexEncode(users_[to]);
    if (side(2) == 0) {
      for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    // No prefix, "0x" and "0X" are equally likely: one third, then half of the remaining two
    // thirds each. checkTotals later requires every stored owner to decode as bech32, so the hex
    // spelling must not reach the record.
    const std::string newOwner = (side(3) == 0 ? "" : side(2) == 0 ? "0x" : "0X") + hex;
    Hash256 digest{};
    // The keeper call takes the digest as an argument, so any 32 bytes will do as long as the
    // owner's key signs those same bytes.
    for (auto& b : digest) b = static_cast<uint8_t>(sideRng_());
    const RecoverableSignature sig = userKeys_[from].sign(digest);
    // The nonce is read from the record, so each transfer presents the one the intent currently
    // holds.
    const uint64_t nonce = intent->transfer_nonce();
    auto r = host_.write([&](chain::Context& ctx) {
      return TransferIntentWithSig(keeper_, ctx, intent->intent_id(), intent->user(), newOwner,
                                   nonce, 0, digest, {}, sig);
    });
    // A refusal is a normal outcome here and is only counted; the end of the test asks for at
    // least one success.
    outcomes_[r ? "signed transfer ok" : "signed transfer refused"] += 1;
  }
  // The owner, or another user, asks for a repair of a committed slot.
  std::optional<Tx> requestRepairTx(bool valid) {
    // Works from committed receipts, not from assignments, so the request names a slot and a hash
    // that the state really holds.
    std::vector<v1::MinerReceipt> slots;
    {
      auto view = host_.queryView();
      keeper_.IterateReceipts(view.ctx, [&](const v1::MinerReceipt& r) {
        slots.push_back(r);
        return false;
      });
    }
    if (valid) {
      // Receipts can still be present after their deal has ended, until the purge reaches them, so
      // a valid request has to filter them out.
      std::erase_if(slots, [&](const v1::MinerReceipt& r) { return !dealHolds(r.intent_id()); });
    }
    if (slots.empty()) return std::nullopt;
    const v1::MinerReceipt& slot = slots[static_cast<size_t>(side(static_cast<int>(slots.size())))];
    auto intent = [&] {
      auto view = host_.queryView();
      return keeper_.GetIntent(view.ctx, slot.intent_id());
    }();
    if (!intent) return std::nullopt;
    const int owner = userOf(intent->user());
    // The owner asks when the request is valid; otherwise any user does, which may by chance be
    // the owner.
    const int by = valid && owner >= 0 ? owner : side(kUsers);
    const std::string signer =
        !valid && side(3) == 0 ? "korvel1nonsense" : chain::accAddressToBech32(users_[by]);
    const Bytes account = users_[by];
    v1::MsgRequestRepair req;
    req.set_signer(signer);
    req.set_intent_id(slot.intent_id());
    req.set_segment_index(slot.segment_index());
    req.set_shard_index(slot.shard_index());
    req.set_shard_hash(slot.shard_hash());
    req.set_reason(side(2) == 0 ? "missing_shard" : "unavailable_miner");
    return Tx::of({account}, req);
  }
  // The deal has not ended: its receipts are still its own.
  bool dealHolds(const std::string& intentId) {
    // Both status fields are checked, as either one can mark the end. A missing intent counts as
    // ended.
    auto view = host_.queryView();
    auto i = keeper_.GetIntent(view.ctx, intentId);
    return i && i->status() != "terminated" && i->status() != "expired" &&
           i->status() != "settled" && i->storage_status() != "deleted" &&
           i->storage_status() != "expired";
  }
  // Gathers the tasks that are still unfinished: open, pending or claimed.
  std::vector<v1::RepairTask> liveTasks() {
    auto view = host_.queryView();
    std::vector<v1::RepairTask> out;
    keeper_.IterateRepairTasks(view.ctx, [&](const v1::RepairTask& t) {
      if (t.status() == "open" || t.status() == "pending" || t.status() == "claimed") {
        out.push_back(t);
      }
      return false;
    });
    return out;
  }
  // An empty text means the miner is not registered, which claimRepairTx keeps apart from one that
  // has left.
  std::string minerStatus(int m) {
    auto view = host_.queryView();
    auto miner = keeper_.GetMiner(view.ctx, miners_[m]);
    return miner ? miner->status() : std::string();
  }
  // Any miner claims any live task: registered or not, serving or gone.
  std::optional<Tx> claimRepairTx() {
    int m = side(kMiners);
    // Prefer a miner that has left, so that such claims come round often.
    for (int n = 0; n < kMiners; ++n) {
      // Each exited miner replaces the choice with an even chance, so a later one can displace an
      // earlier one: with two exited, the second is taken half the time by this rule and the first
      // a quarter.
      if (minerStatus(n) == kMinerExited && side(2) == 0) m = n;
    }
    // Being registered is part of the condition: an unregistered miner has no status and does not
    // count as having left.
    const bool left = !challengedMinerStatus(minerStatus(m)) && !minerStatus(m).empty();
    auto tasks = liveTasks();
    std::erase_if(tasks, [&](const v1::RepairTask& t) {
      // One that left gets tasks it could otherwise take.
      if (left) return t.status() == "claimed" || t.assignee() == miners_[m];
      // For other miners, tasks of ended deals are mostly dropped; one in four stays, so such
      // claims are tried as well.
      return side(4) != 0 && !dealHolds(t.intent_id());
    });
    if (tasks.empty()) return std::nullopt;
    const v1::RepairTask& t = tasks[static_cast<size_t>(side(static_cast<int>(tasks.size())))];
    // Counts the attempt, not its success. The test loop checks separately that accepted claims
    // come from miners that may take repairs.
    if (left) outcomes_["claim by a miner that left"] += 1;
    v1::MsgClaimRepair claim;
    claim.set_signer(miners_[m]);
    claim.set_task_id(t.task_id());
    return Tx::of({accounts_[m]}, claim);
  }
  // The assignee completes a claimed task with the one-leaf proof of the shard, the hash
  // spelled as the message likes.
  std::optional<Tx> completeRepairTx() {
    // Only deals whose receipts are still theirs: a slot booked after its deal's purge would
    // outlive every sweep.
    std::vector<v1::RepairTask> claimed;
    for (auto& t : liveTasks()) {
      if (t.status() == "claimed" && dealHolds(t.intent_id())) claimed.push_back(t);
    }
    if (claimed.empty()) return std::nullopt;
    const v1::RepairTask& t = claimed[static_cast<size_t>(side(static_cast<int>(claimed.size())))];
    int m = 0;
    while (m < kMiners && miners_[m] != t.assignee()) ++m;
    // Without the assignee's key the task cannot be answered in its name.
    if (m == kMiners) return std::nullopt;
    // The task names the shard only by its hash; the fixture's list leads from there to the bytes
    // needed for the proof.
    int shard = 0;
    while (shard < kShards && hashes_[shard] != t.shard_hash()) ++shard;
    if (shard == kShards) shard = 0;
    std::string hash = hashes_[shard];
    if (side(2) == 0) {
      // Upper-casing comes before the prefix is added, so the prefix stays a small "0x": "ab12"
      // becomes "0xAB12".
      for (char& c : hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    if (side(2) == 0) hash = "0x" + hash;
    // Now and then another miner answers, or the leaf is not the shard's.
    const int by = side(4) == 0 ? side(kMiners) : m;
    v1::MsgCompleteRepair done;
    done.set_signer(miners_[by]);
    done.set_task_id(t.task_id());
    done.set_shard_hash(hash);
    done.set_shard_size(side(2) == 0 ? kShardSize : 0);
    // The wrong leaf is the next shard's bytes, wrapping from shard 5 to 0: a real shard of the
    // right size whose hash does not match.
    done.set_proof_leaf_payload_base64(
        base64Encode(shards_[side(4) == 0 ? (shard + 1) % kShards : shard]));
    return Tx::of({accounts_[by]}, done);
  }

  void governanceDelete() {
    auto all = intents();
    std::string id = "intent_missing";
    // With no intents at all, or one time in four, the id stays one that does not exist.
    if (!all.empty() && pick(4) != 0) {
      id = all[static_cast<size_t>(pick(static_cast<int>(all.size())))].intent_id();
    }
    // Refusals are the caller's business; the writes of a refused call are dropped.
    (void)host_.write(
        [&](chain::Context& ctx) { return DeleteIntentForGovernance(keeper_, ctx, id); });
  }

  // Rebuilds indexes, reservations and aggregates on a scratch copy and recomputes the byte
  // counters and pending usage from the raw records; the scratch writes are dropped.
  void checkTotals() {
    auto r = host_.write([&](chain::Context& ctx) -> Result<void> {
      // Copies every key and value of the module's store, so that two moments can be compared byte
      // for byte.
      auto dump = [&] {
        std::map<Bytes, Bytes> out;
        for (auto it = keeper_.store(ctx).iterator({}, {}); it->valid(); it->next()) {
          out.emplace(Bytes(it->key().begin(), it->key().end()),
                      Bytes(it->value().begin(), it->value().end()));
        }
        return out;
      };
      std::map<std::string, uint64_t> used, stored;
      std::set<std::tuple<std::string, std::string, std::string>> counted;
      keeper_.IterateReceipts(ctx, [&](const v1::MinerReceipt& rc) {
        // Challenges prove against this text exactly: it must be a computed root's spelling.
        EXPECT_TRUE(std::find(hashes_.begin(), hashes_.end(), rc.shard_hash()) != hashes_.end())
            << rc.intent_id() << " " << rc.shard_index() << ": " << rc.shard_hash();
        used[rc.miner_address()] += static_cast<uint64_t>(rc.shard_size());
        if (keeper_.receiptCountsForRewards(ctx, rc) &&
            counted.insert({rc.miner_address(), rc.intent_id(), rc.shard_hash()}).second) {
          stored[rc.miner_address()] += static_cast<uint64_t>(rc.shard_size());
        }
        return false;
      });
      keeper_.IterateMiners(ctx, [&](const v1::Miner& m) {
        // A miner without receipts is missing from the map; the lookup then gives 0, which is what
        // its record must show.
        EXPECT_EQ(m.used_bytes(), used[m.miner_address()]) << m.miner_address();
        EXPECT_EQ(m.stored_bytes(), stored[m.miner_address()]) << m.miner_address();
        return false;
      });
      std::map<std::string, PendingUsageTotals> pending;
      keeper_.IterateIntents(ctx, [&](const v1::Intent& i) {
        EXPECT_TRUE(chain::accAddressFromBech32(i.user())) << i.intent_id() << ": " << i.user();
        if (countsAsPending(i)) {
          pending[i.user()].count += 1;
          // Pending usage goes by the size of the file, 4000 bytes for a created intent, not by
          // the 6000 bytes of its shards.
          pending[i.user()].bytes += static_cast<uint64_t>(i.file_size());
        }
        return false;
      });
      // Goes over the users and not over the map, so a user with nothing pending is also checked,
      // against zero.
      for (const auto& u : users_) {
        const std::string user = chain::accAddressToBech32(u);
        EXPECT_EQ(keeper_.PendingUsage(ctx, user), pending[user]) << user;
      }
      // Has to be taken before the rebuilds below. If the running updates kept everything in step,
      // rebuilding changes nothing; a stale, missing or surplus entry that a rebuild corrects
      // shows up as a difference.
      const auto before = dump();
      auto params = keeper_.GetParams(ctx);
      if (!params) return fail(params.error());
      if (auto b = keeper_.BackfillIndexes(ctx); !b) return b;
      if (auto b = keeper_.rebuildIntentReservations(ctx); !b) return b;
      keeper_.RebuildMinerAggregates(ctx, *params);
      EXPECT_TRUE(dump() == before) << "rebuilt state differs at time " << now_;
      // Failing on purpose is what makes the host drop the rebuilt state.
      return fail(Error("scratch"));
    });
    ASSERT_FALSE(r);
    // The text shows that the function ran to its end; an error from one of the rebuilds would
    // carry a different text and fail here.
    EXPECT_EQ(r.error().text(), "scratch");
  }

  // Fixed seeds make the run repeatable: a failing block number comes back on the next run.
  std::mt19937_64 rng_{20261216};
  std::mt19937_64 sideRng_{20261217};
  // The keys, accounts and addresses of miners share one index, as do the keys and accounts of
  // users, and the hashes and shards. Keep them filled together.
  std::vector<Secp256k1PrivateKey> keys_;
  std::vector<Bytes> accounts_;
  std::vector<std::string> miners_;
  std::vector<Secp256k1PrivateKey> userKeys_;
  std::vector<Bytes> users_;
  std::vector<std::string> hashes_;
  std::vector<Bytes> shards_;
  std::map<std::string, int> outcomes_;
  int64_t now_ = kT0;
  int roots_ = 0;
};

TEST_F(RandomEnds, NoMessageSequenceFailsTheEndBlock) {
  start();
  // Everyone is funded up front, so that fees and stakes do not run the accounts dry during the
  // run.
  for (const auto& a : accounts_) {
    ASSERT_TRUE(host_.fund(a, chain::Coins::of(std::string(kDenom), 10'000'000)));
  }
  for (const auto& u : users_) {
    ASSERT_TRUE(host_.fund(u, chain::Coins::of(std::string(kDenom), 1'000'000'000'000)));
  }
  std::map<std::string, int>& outcomes = outcomes_;
  for (int blockNo = 0; blockNo < 160; ++blockNo) {
    // Time moves 1 to 8 seconds per block, so deadlines are often stepped over instead of being
    // hit exactly.
    now_ += 1 + pick(8);
    std::vector<Tx> txs;
    // Between none and three messages, so some blocks run the end-block with no main message. All
    // are made from the state before the block, so an earlier one can make a later one fail.
    const int n = pick(4);
    std::vector<std::string> statusBefore;
    // Remembered for the claim check after the block, as the block itself may change a miner's
    // status.
    for (int m = 0; m < kMiners; ++m) statusBefore.push_back(minerStatus(m));
    for (int t = 0; t < n; ++t) {
      std::optional<Tx> tx;
      switch (pick(12)) {
        case 0:
          tx = registerTx(pick(kMiners));
          break;
        case 1:
          tx = deregisterTx(pick(kMiners));
          break;
        case 2:
        case 3:
          tx = createTx(pick(kUsers), pick(5) != 0);
          break;
        case 4:
          tx = renewTx(pick(4) != 0);
          break;
        case 5:
          tx = pick(2) == 0 ? terminateTx(pick(4) != 0) : std::nullopt;
          break;
        case 6:
          tx = pick(2) == 0 ? settleTx(pick(4) != 0) : std::nullopt;
          break;
        case 7:
          tx = reassignTx(pick(4) != 0);
          break;
        default:
          // Four of the twelve draws land here, because an intent usually needs several commits to
          // become complete.
          tx = commitTx(pick(6) != 0);
      }
      if (tx) txs.push_back(*tx);
    }
    // Repairs and signed transfers draw from a stream of their own, so that they do not
    // reshuffle the choices above.
    if (side(4) != 0) {
      std::optional<Tx> tx;
      switch (side(4)) {
        case 0:
          tx = requestRepairTx(side(4) != 0);
          break;
        case 1:
          tx = claimRepairTx();
          break;
        default:
          // Two of the four draws complete a repair, one requests and one claims.
          tx = completeRepairTx();
      }
      if (tx) txs.push_back(*tx);
    }
    auto b = block(now_, txs);
    ASSERT_TRUE(b) << "block " << blockNo << ": " << b.error().text();
    for (const auto& e : b->endEvents) {
      // A failed sweep is reported as an event while the block itself succeeds, so checking the
      // block result alone would miss it.
      ASSERT_NE(e.type, "korvel.storage.sweep_failed")
          << *e.find("sweep") << ": " << *e.find("error");
      outcomes[e.type] += 1;
    }
    // Results stand in the order the transactions were sent, so one index serves both lists.
    for (size_t t = 0; t < b->txs.size(); ++t) {
      const std::string type = txs[t].msgs.at(0)->GetDescriptor()->name();
      if (type == "MsgClaimRepair" && b->txs[t].ok()) {
        // A miner that challenges no longer draw takes no repair.
        const auto& claim = static_cast<const v1::MsgClaimRepair&>(*txs[t].msgs.at(0));
        for (int m = 0; m < kMiners; ++m) {
          if (miners_[m] != claim.signer()) continue;
          // The status at the moment of the claim is not visible, as the miner may register or
          // leave in the same block. It is enough that the status before or after the block allows
          // a repair.
          EXPECT_TRUE(challengedMinerStatus(statusBefore[m]) ||
                      challengedMinerStatus(minerStatus(m)))
              << "block " << blockNo << ": claim by a miner in status " << statusBefore[m];
        }
      }
      outcomes[type + (b->txs[t].ok() ? " ok" : " refused")] += 1;
      outcomes[b->txs[t].ok() ? "tx ok" : "tx refused"] += 1;
      // The prefix keeps events of transactions apart from end-block events of the same type,
      // which are counted above under the bare name.
      for (const auto& e : b->txs[t].events) outcomes["tx " + e.type] += 1;
    }
    // Right after an end-block: a deal ended between blocks keeps counting its stored bytes
    // until the next block's purge takes its receipts.
    if (blockNo % 10 == 9) {
      checkTotals();
      // Stops at the first drift, since later blocks would only repeat it and hide where it began.
      if (HasFailure()) return;
    }
    // These direct writes come after the check, so the next block's end has dealt with them before
    // the totals are compared again.
    if (pick(3) == 0) makeLive();
    if (pick(5) == 0) governanceDelete();
    if (side(4) == 0) signedTransfer();
  }
  checkTotals();
  // The run went through the paths it is meant to exercise.
  EXPECT_GT(outcomes["korvel.storage.intent_expired"], 0);
  // Without these counts the test could pass while hardly doing anything: a change in the draws or
  // the rules might leave a path untouched with no other sign.
  EXPECT_GT(outcomes["korvel.storage.purge_completed"], 0);
  EXPECT_GT(outcomes["tx refused"], 0);
  for (const char* type :
       {"MsgRenewDeal", "MsgTerminateDeal", "MsgSettleIntent", "MsgReassignShards"}) {
    // Each message must have both succeeded and been refused at least once, so that both ways
    // through its handler were run.
    EXPECT_GT(outcomes[std::string(type) + " ok"], 0) << type;
    EXPECT_GT(outcomes[std::string(type) + " refused"], 0) << type;
  }
  EXPECT_GT(outcomes["korvel.storage.storage_expired"], 0);
  EXPECT_GT(outcomes["signed transfer ok"], 0);
  EXPECT_GT(outcomes["claim by a miner that left"], 0);
  for (const char* type : {"MsgRequestRepair", "MsgClaimRepair", "MsgCompleteRepair"}) {
    EXPECT_GT(outcomes[std::string(type) + " ok"], 0) << type;
    EXPECT_GT(outcomes[std::string(type) + " refused"], 0) << type;
  }
  for (const char* type :
       {"renew_deal", "permanent_reserve", "terminate_deal", "settle_intent", "reassign_shards"}) {
    // Looks for the events of the transactions as well: permanent_reserve, for one, has no message
    // of its own and is seen only here.
    EXPECT_GT(outcomes[std::string("tx korvel.storage.") + type], 0) << type;
  }
}

}  // namespace
}  // namespace korvel::storage::testing
