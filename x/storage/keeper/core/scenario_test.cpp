// Random sequences of deal operations on the chain test host, with every running total and
// index checked against a recomputation from the raw records, and the backfill checked to
// rebuild the same bytes.

#include <algorithm>
#include <map>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "x/storage/keeper/core/intent_indexes.h"
#include "x/storage/keeper/core/keeper.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/types/params.h"

namespace korvel::storage {
namespace {

using testing::bech;

// Fixed-seed xorshift: the same sequence on every platform.
class Rng {
 public:
  // The seed must not be zero: shifts and xors of a zero state give zero again, and every draw
  // would then be 0.
  explicit Rng(uint64_t seed) : s_(seed) {}
  uint64_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return s_;
  }
  // n must not be zero, since it divides. Callers that draw from a list return early when the list
  // is empty.
  size_t below(size_t n) { return static_cast<size_t>(next() % n); }
  bool chance(int percent) { return below(100) < static_cast<size_t>(percent); }

 private:
  uint64_t s_;
};

// Matches the 4 data and 2 parity shards that createIntent puts into an erasure record.
constexpr int32_t kShardsPerSegment = 6;

// The simulation's hashes are ASCII: trimmed and lowered the plain way.
std::string asciiNormal(std::string_view h) {
  while (!h.empty() && std::isspace(static_cast<unsigned char>(h.front()))) h.remove_prefix(1);
  while (!h.empty() && std::isspace(static_cast<unsigned char>(h.back()))) h.remove_suffix(1);
  std::string out(h);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The oracle's own rules, written from the record and accounting rules rather than taken from
// the code under test.
bool oracleUnfinalized(const v1::Intent& i) {
  // Spelled as literals, so a status constant whose text changed would show up as a mismatch in
  // the checks.
  return i.status() == "pending" || i.status() == "uploaded" || i.status() == "committing";
}
bool oraclePending(const v1::Intent& i) { return oracleUnfinalized(i) && !i.user().empty(); }
bool oracleFinalizedActive(const v1::Intent& i) {
  return i.status() == "finalized" && i.storage_status() == "active";
}
// Bytes a slot of segment s reserves: its share of the segment over the data shards, rounded up.
uint64_t oracleSlotBytes(const v1::Intent& i, int32_t s) {
  // A missing erasure record and one with zero data shards both count as 4 data shards, which also
  // keeps the division below away from zero.
  const int64_t data = i.has_erasure() && i.erasure().data_shards() != 0
                           ? static_cast<int64_t>(i.erasure().data_shards())
                           : 4;
  if (s < 0) return 0;
  // The last segment may be short. For a file of 2501 bytes in segments of 1000, segment 2 has 501
  // bytes, and (501 + 3) / 4 gives 126 per slot; segment 3 comes out negative and reserves 0.
  const int64_t len = std::min(i.file_size() - int64_t{s} * i.segment_size(), i.segment_size());
  return len <= 0 ? 0 : static_cast<uint64_t>((len + data - 1) / data);
}
// With the stake cap off a miner's reward weight is its stored bytes.
uint64_t oracleNetworkWeight(const v1::Miner& m, uint64_t stored) {
  // A single failure takes an active miner out of this total, while the audit weight below ignores
  // failures and also admits degraded miners. The two totals therefore drift apart during a run.
  return m.status() == "active" && m.consecutive_failures() == 0 ? stored : 0;
}
uint64_t oracleAuditWeight(const v1::Miner& m, uint64_t stored) {
  const bool candidate = m.status() == "active" || m.status() == "degraded";
  return candidate && stored > 0 ? std::max<uint64_t>(stored, 1) : 0;
}

// Drives the keeper through random deal operations, then rebuilds each expected index and total
// from stored records and compares. An operation changes a record and makes the accounting call
// that belongs to it; checkConsistent trusts neither and starts from the raw bytes.
class ScenarioTest : public testing::KeeperTest {
 protected:
  ScenarioTest() {
    v1::Params p = DefaultParams();
    p.set_reward_capacity_bytes_per_kvl(0);  // weights are the stored bytes
    EXPECT_TRUE(k().SetParams(ctx(), p));
    for (uint8_t f = 1; f <= 5; ++f) {
      v1::Miner m = testing::activeMiner(bech(f));
      if (f == 4) m.set_consecutive_failures(1);  // failed a proof, still active
      if (f == 5) m.mutable_drain()->set_active(true);
      putMiner(m);
      miners_.push_back(bech(f));
    }
    // The drain flag on the record and this index entry are written separately, here and in
    // flipMiner. They have to agree, because the backfill test expects the rebuilt index to equal
    // the written one byte for byte.
    EXPECT_TRUE(k().indexes().drainingMiners.set(ctx(), bech(5)));
    // Receipts that miner 3 holds for its own deals count as used bytes but not as stored bytes,
    // so this user exercises the self-storage rule.
    users_ = {bech(0x31), bech(0x32), bech(3)};  // the last one also mines
    // A few challenges, so the backfill has some to index.
    for (int c = 0; c < 3; ++c) {
      v1::Challenge ch;
      ch.set_challenge_id(fmt::format("ch_{}", c));
      // Gives ch_0 and ch_2 to epoch_0 and ch_1 to epoch_1, the exact entries the last test
      // expects.
      ch.set_epoch_id(fmt::format("epoch_{}", c % 2));
      ch.set_miner_address(bech(static_cast<uint8_t>(c + 1)));
      kv().set(challengeKey(ch.challenge_id()), encodeRecord(ch));
      EXPECT_TRUE(k().indexChallenge(ctx(), ch));
    }
  }

  template <class R>
  void ok(const R& r) {
    // A failed ASSERT returns from this helper only, so the calling operation carries on; run()
    // looks for the fatal failure after the step.
    ASSERT_TRUE(r) << r.error().text();
  }

  // Returns copies once the walk has ended, so an operation can rewrite intents without disturbing
  // an open iterator. The callback returns false to keep the walk going.
  std::vector<v1::Intent> intentsWhere(const std::function<bool(const v1::Intent&)>& pred) {
    std::vector<v1::Intent> out;
    k().IterateIntents(ctx(), [&](const v1::Intent& i) {
      if (pred(i)) out.push_back(i);
      return false;
    });
    return out;
  }
  bool reserved(const std::string& id) { return *k().indexes().reservedIntents.has(ctx(), id); }

  // Shard hashes of one (intent, segment, miner) share a reference, spelled in varying case.
  std::string hashFor(const v1::MinerReceipt& r, size_t spelling) {
    uint64_t h = 1469598103934665603ull;  // FNV-1a of intent and miner
    for (char c : r.intent_id() + r.miner_address())
      h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
    // The shard index is left out on purpose of sharing: shards 0 and 1 of segment 2 held by one
    // miner get the same text, ending in 00000002.
    std::string base = fmt::format("{:016x}{:08x}", h, r.segment_index());
    switch (spelling % 3) {
      // All three spellings normalize to the same text and so to one shard reference, yet the
      // by-shard index is keyed by the spelling as written. checkConsistent expects exactly that
      // difference.
      case 0:
        return base;
      case 1: {
        for (char& c : base) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return base;
      }
      default:
        return " " + base + "\n";
    }
  }
  v1::MinerReceipt receiptFor(const v1::Intent& intent, const v1::StorageAssignment& a,
                              const std::string& miner) {
    v1::MinerReceipt r =
        testing::receiptOf(intent.intent_id(), a.segment_index(), a.shard_index(), miner, "",
                           static_cast<int64_t>(assignmentSlotBytes(intent, a.segment_index())));
    // Set after the receipt is built, because the hash is derived from the intent, miner and
    // segment already stored in it.
    r.set_shard_hash(hashFor(r, rng_.below(3)));
    r.set_signature(fmt::format("sig-{}", rng_.next()));
    return r;
  }

  // --- operations ---

  void createIntent() {
    const std::string user = users_[rng_.below(users_.size())];
    v1::Intent i;
    i.set_intent_id(k().NextIntentID(ctx(), user, "root"));
    i.set_user(user);
    // Only four roots exist, so several intents come to share one and the by-root index has to
    // keep them apart by id.
    i.set_file_root(fmt::format("root{}", rng_.below(4)));
    // With files of 1 to 6000 bytes, a deal ranges from one short segment to nine segments of 700.
    i.set_segment_size(std::vector<int64_t>{1000, 2048, 700}[rng_.below(3)]);
    i.set_file_size(1 + static_cast<int64_t>(rng_.below(6000)));
    // The other half has no erasure record and falls back to 4 data shards, so both halves must
    // reserve the same bytes per slot.
    if (rng_.chance(50)) {
      i.mutable_erasure()->set_data_shards(4);
      i.mutable_erasure()->set_parity_shards(2);
    }
    i.set_status(std::string(kIntentPending));
    i.set_storage_status("awaiting_upload");
    // The deadline lies at least 1000 seconds ahead, while a run of 600 steps moves the clock by
    // 15 times 5 seconds, so no upload becomes overdue. The narrow spread of 50 lets intents share
    // a deadline and differ only by id.
    i.set_deadline_unix(ctx().blockTimeUnix() + 1000 + static_cast<int64_t>(rng_.below(50)));
    const int64_t segments = intentSegmentCount(i);
    for (int32_t s = 0; s < segments; ++s) {
      for (int32_t sh = 0; sh < kShardsPerSegment; ++sh) {
        v1::StorageAssignment* a = i.add_assignments();
        a->set_segment_index(s);
        a->set_shard_index(sh);
        // About one slot in twenty goes to an address without a miner record. Reserving or storing
        // for it must not create one, which the miner count in checkConsistent confirms.
        a->set_miner_address(rng_.chance(5) ? bech(0x77) : miners_[rng_.below(miners_.size())]);
      }
    }
    putIntent(i);
    ok(k().reserveIntentAssignments(ctx(), nullptr, i));
  }

  // Adds up to four receipts to a random open intent. The intent becomes uploaded as soon as each
  // segment has one receipt, not when all slots are filled, so later batches may still add
  // receipts to an uploaded intent.
  void commitBatch() {
    auto open = intentsWhere([](const v1::Intent& i) { return isUnfinalized(i.status()); });
    if (open.empty()) return;
    v1::Intent intent = open[rng_.below(open.size())];
    ReceiptBatch batch;
    int added = 0;
    for (const auto& a : intent.assignments()) {
      if (added == 4) break;
      // Slots that already have a receipt are passed over without using up one of the four.
      if (k().GetReceipt(ctx(), intent.intent_id(), a.segment_index(), a.shard_index())) continue;
      if (!rng_.chance(60)) continue;
      ok(k().appendReceipt(ctx(), receiptFor(intent, a, a.miner_address()), &intent, &batch));
      ++added;
    }
    // The batch is applied even if the draws skipped every slot, so an empty batch is exercised as
    // well.
    ok(k().applyReceiptBatch(ctx(), &batch));
    bool all = true;
    for (int32_t s = 0; s < intentSegmentCount(intent); ++s) {
      all = all && k().segmentHasReceipt(ctx(), intent.intent_id(), static_cast<uint32_t>(s));
    }
    // An uploaded intent does not fall back to committing: it still holds its reservation, and
    // deleteReceipt leaves the receipts of such intents alone.
    intent.set_status(std::string(all ? kIntentUploaded : kIntentCommitting));
    if (all) intent.set_storage_status("committed");
    putIntent(intent);
  }

  void finalize() {
    auto ready = intentsWhere([](const v1::Intent& i) { return i.status() == kIntentUploaded; });
    if (ready.empty()) return;
    v1::Intent intent = ready[rng_.below(ready.size())];
    // The order matters to the accounting: reservations are released while the intent is still
    // uploaded, and stored bytes are added only after the active record is written, as that later
    // call is given just the id and a direction.
    ok(k().releaseIntentReservations(ctx(), intent));
    intent.set_status(std::string(kIntentFinalized));
    intent.set_storage_status(std::string(kStorageActive));
    // Zero means no expiry and no billing expiry entry. The other value is far beyond the seconds
    // a run covers, so deals expire only through expireOrRenew.
    intent.set_expires_at_unix(rng_.chance(50) ? 0 : ctx().blockTimeUnix() + 1'000'000);
    putIntent(intent);
    ok(k().adjustIntentStoredBytes(ctx(), intent.intent_id(), true));
  }

  // Flips a finalized deal between active and expired storage. Its receipts stay in place, so used
  // bytes must hold still while stored bytes go down or come back.
  void expireOrRenew() {
    auto deals = intentsWhere([](const v1::Intent& i) { return i.status() == kIntentFinalized; });
    if (deals.empty()) return;
    v1::Intent intent = deals[rng_.below(deals.size())];
    const bool on = intent.storage_status() == kStorageExpired;
    intent.set_storage_status(std::string(on ? kStorageActive : kStorageExpired));
    putIntent(intent);
    ok(k().adjustIntentStoredBytes(ctx(), intent.intent_id(), on));
  }

  // Ends an open intent for good, since no operation reopens it. Receipts already written remain
  // and still count as used bytes, and from then on deleteReceipt and repair may pick the intent.
  void cancel() {
    auto open = intentsWhere([](const v1::Intent& i) { return isUnfinalized(i.status()); });
    if (open.empty()) return;
    v1::Intent intent = open[rng_.below(open.size())];
    ok(k().releaseIntentReservations(ctx(), intent));
    intent.set_status(std::string(kIntentExpired));
    intent.set_storage_status(std::string(kStorageDeleted));
    putIntent(intent);
  }

  // Only open intents change hands. None of their receipts count as stored yet, so a new owner who
  // also mines calls for no stored-bytes change; the by-user index, pending usage and its totals
  // must follow the write.
  void transfer() {
    auto open = intentsWhere([](const v1::Intent& i) { return isUnfinalized(i.status()); });
    if (open.empty()) return;
    v1::Intent intent = open[rng_.below(open.size())];
    intent.set_user(users_[rng_.below(users_.size())]);
    putIntent(intent);
  }

  // Receipts of intents that hold no reservation (settled or ended deals).
  std::vector<v1::MinerReceipt> settledReceipts() {
    // In the recomputation an empty slot of a reserving intent counts as reserved, so deleting a
    // receipt there would raise reserved bytes again. Keeping to the other intents means only used
    // and stored bytes move.
    std::vector<v1::MinerReceipt> out;
    k().IterateReceipts(ctx(), [&](const v1::MinerReceipt& r) {
      if (!reserved(r.intent_id())) out.push_back(r);
      return false;
    });
    return out;
  }

  void deleteReceipt() {
    auto receipts = settledReceipts();
    if (receipts.empty()) return;
    auto deleted = k().DeleteReceipt(ctx(), receipts[rng_.below(receipts.size())]);
    ok(deleted);
    EXPECT_TRUE(*deleted);
  }

  // A repair: the slot's receipt (if any) replaced by another holder's.
  void repair() {
    auto deals = intentsWhere([&](const v1::Intent& i) { return !reserved(i.intent_id()); });
    if (deals.empty()) return;
    const v1::Intent intent = deals[rng_.below(deals.size())];
    if (intent.assignments().empty()) return;
    const auto& a = intent.assignments(static_cast<int>(rng_.below(intent.assignments_size())));
    // The new holder is drawn freely and may be the old one, or may already hold another shard of
    // the segment and thus the same reference. The assignment list is not rewritten, so a
    // receipt's miner can differ from the assigned one.
    ok(k().AppendReceipt(ctx(), receiptFor(intent, a, miners_[rng_.below(miners_.size())])));
  }

  void flipMiner() {
    v1::Miner m = miner(miners_[rng_.below(miners_.size())]);
    const size_t what = rng_.below(3);
    if (what == 0) {
      const bool degrade = m.status() == kMinerActive;
      // Degrading also sets two failures and reactivating clears them, so the miner leaves or
      // rejoins the network weight in one write.
      m.set_status(std::string(degrade ? kMinerDegraded : kMinerActive));
      m.set_consecutive_failures(degrade ? 2 : 0);
    } else if (what == 1) {
      // A failed proof while active, or the success that ends the run.
      m.set_consecutive_failures(m.consecutive_failures() == 0 ? 1 + rng_.below(3) : 0);
    } else {
      // The flag and the index entry change together; a flag flipped alone would make the backfill
      // produce different bytes.
      m.mutable_drain()->set_active(!m.drain().active());
      if (m.drain().active()) {
        ok(k().indexes().drainingMiners.set(ctx(), m.miner_address()));
      } else {
        ok(k().indexes().drainingMiners.remove(ctx(), m.miner_address()));
      }
    }
    putMiner(m);
  }

  // Draws commits three times in twelve and creations twice, the rest once each, so deals build up
  // faster than they end. An operation that finds no candidate changes nothing but still uses up a
  // step.
  void step() {
    switch (rng_.below(12)) {
      case 0:
      case 1:
        return createIntent();
      case 2:
      case 3:
      case 4:
        return commitBatch();
      case 5:
        return finalize();
      case 6:
        return expireOrRenew();
      case 7:
        return cancel();
      case 8:
        return transfer();
      case 9:
        return deleteReceipt();
      case 10:
        return repair();
      default:
        return flipMiner();
    }
  }

  // --- recomputation from the raw records ---

  template <class C>
  auto keysOf(const C& collection) {
    using K = std::decay_t<decltype(*collection.iterate(ctx()).key())>;
    // Comparing whole sets catches leftover entries as well as missing ones.
    std::set<K> out;
    for (auto it = collection.iterate(ctx()); it.valid(); it.next()) out.insert(*it.key());
    return out;
  }

  // Every record under one prefix, decoded straight from the store.
  template <class R>
  std::vector<R> rawRecords(uint8_t prefix) {
    std::vector<R> out;
    const uint8_t p[] = {prefix};
    for (auto it = chain::prefixIterator(kv(), p); it->valid(); it->next()) {
      R record;
      // A record that does not decode is reported by its key and still added, so the walk goes on
      // to the rest.
      EXPECT_TRUE(decodeRecord(it->value(), record)) << hexEncode(it->key());
      out.push_back(std::move(record));
    }
    return out;
  }

  // Reads the intents, receipts, miners and parameters first, derives what each index and total
  // should hold, and compares. Intent indexes come first, then receipts and their references, then
  // ordinals, and last the miners' byte counts and the two weights.
  void checkConsistent() {
    const Indexes& idx = k().indexes();
    std::map<std::string, v1::Intent> intents;
    for (auto& i : rawRecords<v1::Intent>(kIntentPrefix)) intents[i.intent_id()] = std::move(i);
    const std::vector<v1::MinerReceipt> receipts = rawRecords<v1::MinerReceipt>(kReceiptPrefix);
    std::map<std::string, v1::Miner> miners;
    for (auto& m : rawRecords<v1::Miner>(kMinerPrefix)) miners[m.miner_address()] = std::move(m);
    v1::Params params;
    ASSERT_TRUE(decodeRecord(*kv().get(singletonKey(kParamsKey)), params));
    ASSERT_EQ(params.reward_capacity_bytes_per_kvl(), 0u);  // the weight rule below needs it

    std::set<UserIntentKey> byUser;
    std::set<RootIntentKey> byRoot;
    std::set<std::string> holding;
    std::map<std::string, PendingUsageTotals> pending;
    std::set<std::string> deadlines, expiries;
    for (const auto& [id, i] : intents) {
      byUser.insert({i.user(), id});
      byRoot.insert({i.file_root(), id});
      // An intent without assignments reserves nothing and must not appear in the index.
      if (oracleUnfinalized(i) && i.assignments_size() > 0) holding.insert(id);
      if (oraclePending(i)) {
        pending[i.user()].count += 1;
        pending[i.user()].bytes += static_cast<uint64_t>(i.file_size());
        deadlines.insert(hexEncode(uploadDeadlineKey(i.deadline_unix(), id)));
      }
      if (oracleFinalizedActive(i) && i.expires_at_unix() > 0) {
        expiries.insert(hexEncode(billingExpiryKey(i.expires_at_unix(), id)));
      }
    }
    EXPECT_EQ(keysOf(idx.intentsByUser), byUser);
    EXPECT_EQ(keysOf(idx.intentsByFileRoot), byRoot);
    EXPECT_EQ(keysOf(idx.reservedIntents), holding);
    auto keySet = [&](uint8_t prefix) {
      auto v = keysUnder(prefix);
      return std::set<std::string>(v.begin(), v.end());
    };
    EXPECT_EQ(keySet(kUploadDeadlinePrefix), deadlines);
    EXPECT_EQ(keySet(kBillingExpiryPrefix), expiries);
    // For a user with no open intents, pending[u] creates zero totals, so the keeper has to report
    // zeros as well.
    for (const auto& u : users_) EXPECT_EQ(k().PendingUsage(ctx(), u), pending[u]) << u;

    std::set<ReceiptSlot> slots;
    std::set<MinerSlotKey> byMiner;
    std::set<ShardSlotKey> byShard;
    std::map<SegmentKey, uint32_t> segments;
    std::map<ShardRefKey, ShardRef> refs;
    std::map<ShardRefKey, int64_t> refSize;
    std::map<std::string, uint64_t> used, stored, reservedBytes;
    for (const auto& r : receipts) {
      const ReceiptSlot slot{r.intent_id(), static_cast<uint32_t>(r.segment_index()),
                             static_cast<uint32_t>(r.shard_index())};
      slots.insert(slot);
      byMiner.insert({r.miner_address(), slot});
      byShard.insert({r.shard_hash(), slot});
      // A segment without receipts gets no entry here, so a stored counter that dropped to zero
      // must be gone rather than kept as 0.
      segments[{r.intent_id(), slot.segment}] += 1;
      const ShardRefKey key{r.miner_address(), r.intent_id(), asciiNormal(r.shard_hash())};
      // A receipt whose intent is missing makes at() throw, which fails the test.
      const auto& owner = intents.at(r.intent_id());
      // Expiry never passes within the run; addresses are ASCII.
      const bool counts = oracleFinalizedActive(owner) &&
                          asciiNormal(r.miner_address()) != asciiNormal(owner.user());
      refs[key].total += 1;
      refs[key].active += counts ? 1 : 0;
      // Overwriting is harmless: receipts with the same key belong to the same segment of the same
      // intent, so their sizes are equal.
      refSize[key] = r.shard_size();
      used[r.miner_address()] += static_cast<uint64_t>(r.shard_size());
    }
    for (const auto& [key, ref] : refs) {
      // Stored bytes count a reference once, however many receipts share it. A miner holding
      // shards 0 and 1 of a 1000-byte segment has 500 used bytes but 250 stored bytes, and none
      // stored if no receipt is active.
      if (ref.active > 0) stored[std::get<0>(key)] += static_cast<uint64_t>(refSize[key]);
    }
    for (const auto& id : holding) {
      const v1::Intent& i = intents.at(id);
      for (const auto& a : i.assignments()) {
        // A receipt takes over its slot's reservation, so only slots still without one count as
        // reserved.
        if (slots.contains(ReceiptSlot{id, static_cast<uint32_t>(a.segment_index()),
                                       static_cast<uint32_t>(a.shard_index())})) {
          continue;
        }
        reservedBytes[a.miner_address()] += oracleSlotBytes(i, a.segment_index());
      }
    }
    EXPECT_EQ(keysOf(idx.receiptsByIntent), slots);
    EXPECT_EQ(keysOf(idx.receiptsByMiner), byMiner);
    EXPECT_EQ(keysOf(idx.receiptsByShard), byShard);

    std::map<SegmentKey, uint32_t> storedSegments;
    for (auto it = idx.receiptSegments.iterate(ctx()); it.valid(); it.next()) {
      storedSegments[*it.key()] = it.value()->value;
    }
    EXPECT_EQ(storedSegments, segments);
    std::map<ShardRefKey, ShardRef> storedRefs;
    for (auto it = idx.minerShardRefs.iterate(ctx()); it.valid(); it.next()) {
      storedRefs[*it.key()] = *it.value();
    }
    EXPECT_EQ(storedRefs, refs);

    // Ordinals: one per slot, both ways, all below the sequence.
    const uint64_t issued = *idx.receiptSequence.peek(ctx());
    std::map<uint64_t, ReceiptSlot> byOrdinal;
    for (auto it = idx.receiptsByOrdinal.iterate(ctx()); it.valid(); it.next()) {
      byOrdinal[*it.key()] = *it.value();
      // The sequence is the next ordinal to issue, so one equal to it would be issued twice.
      EXPECT_LT(*it.key(), issued);
    }
    std::set<ReceiptSlot> ordinalSlots;
    for (const auto& [ordinal, slot] : byOrdinal) {
      ordinalSlots.insert(slot);
      EXPECT_EQ(*idx.receiptOrdinals.get(ctx(), slot), ordinal);
    }
    EXPECT_EQ(ordinalSlots, slots);
    // The set above would hide two ordinals pointing at one slot; the equal counts rule that out,
    // and the next line rules out leftover entries in the other direction.
    EXPECT_EQ(byOrdinal.size(), slots.size());
    EXPECT_EQ(keysOf(idx.receiptOrdinals).size(), slots.size());

    uint64_t network = 0, audit = 0;
    // Fails if accounting for the address without a miner record created one.
    ASSERT_EQ(miners.size(), miners_.size());
    for (const auto& address : miners_) {
      const v1::Miner& m = miners.at(address);
      EXPECT_EQ(m.used_bytes(), used[address]) << address;
      EXPECT_EQ(m.stored_bytes(), stored[address]) << address;
      EXPECT_EQ(m.reserved_bytes(), reservedBytes[address]) << address;
      network += oracleNetworkWeight(m, stored[address]);
      audit += oracleAuditWeight(m, stored[address]);
      // Counts the cases where the network and audit weights must differ, so the first test can
      // show that the run reached them.
      if (m.status() == "active" && m.consecutive_failures() > 0 && stored[address] > 0) {
        ++weighedFailingMiners_;
      }
    }
    EXPECT_EQ(k().aggregate(ctx(), kNetworkStoredWeightKey), network);
    EXPECT_EQ(k().aggregate(ctx(), kAuditWeightKey), audit);
  }

  // Every index entry gone, except those named.
  void dropIndexes(std::set<uint8_t> keep) {
    // dump() returns its own map, so removing keys from the store does not upset this loop.
    // Entries are chosen by the first byte of the key, and keep lists the bytes to spare.
    for (const auto& [key, value] : dump()) {
      if (key[0] >= kReceiptOrdinalsPrefix && key[0] <= kEnvelopesBySharePrefix &&
          !keep.contains(key[0])) {
        kv().remove(key);
      }
    }
  }

  void run(int steps) {
    for (int n = 1; n <= steps; ++n) {
      step();
      if (HasFatalFailure()) return;
      if (n % 40 == 0) {
        // Moves the clock a little, so later intents get other deadlines and expiries without any
        // earlier one coming due.
        advanceTo(ctx().blockTimeUnix() + 5);
        checkConsistent();
      }
    }
    checkConsistent();
  }

  // Each test has its own fixture and starts from this seed, so a failure repeats exactly, and the
  // 400 steps of the backfill test are the first 400 of the longer run.
  Rng rng_{0x6b6f7276656c3031};
  // Checks that met an active miner storing bytes with failures in a row.
  int weighedFailingMiners_ = 0;
  std::vector<std::string> miners_;
  std::vector<std::string> users_;
};

TEST_F(ScenarioTest, RandomOperationsKeepTotalsAndIndexesConsistent) {
  run(600);
  size_t receipts = 0;
  k().IterateReceipts(ctx(), [&](const v1::MinerReceipt&) { return ++receipts, false; });
  EXPECT_GT(receipts, 50u);  // the sequence exercised the receipt paths
  EXPECT_GT(*k().indexes().receiptSequence.peek(ctx()), receipts);  // and deleted some
  EXPECT_GT(weighedFailingMiners_, 0);  // and weighed an active miner with failures
}

TEST_F(ScenarioTest, BackfillRebuildsTheSameBytes) {
  run(400);
  if (HasFatalFailure()) return;
  const auto written = dump();

  // With ordinals issued before: every other collection comes back byte for byte.
  dropIndexes({kReceiptSequenceKey, kReceiptsByOrdinalPrefix});
  // Shows that something was really removed; otherwise the byte comparison below would prove
  // nothing.
  ASSERT_NE(dump(), written);
  ok(k().BackfillIndexes(ctx()));
  // Reservations are rebuilt by a call of their own, and the bytes are expected to match only
  // after both calls.
  ok(k().rebuildIntentReservations(ctx()));
  EXPECT_TRUE(dump() == written);

  // From raw records alone: the same, with fresh ordinals 0..n-1 in receipt key order.
  dropIndexes({});
  ok(k().BackfillIndexes(ctx()));
  ok(k().rebuildIntentReservations(ctx()));
  auto rebuilt = dump();
  std::vector<ReceiptSlot> keyOrder;
  k().IterateReceipts(ctx(), [&](const v1::MinerReceipt& r) {
    keyOrder.push_back(ReceiptSlot::of(r));
    return false;
  });
  // The sequence was dropped too, so numbering restarts: three remaining receipts get 0, 1 and 2
  // and the sequence reads 3, whatever gaps deletions had left before.
  EXPECT_EQ(*k().indexes().receiptSequence.peek(ctx()), keyOrder.size());
  for (uint64_t n = 0; n < keyOrder.size(); ++n) {
    EXPECT_EQ(*k().indexes().receiptsByOrdinal.get(ctx(), n), keyOrder[n]);
    EXPECT_EQ(*k().indexes().receiptOrdinals.get(ctx(), keyOrder[n]), n);
  }
  // Takes the map by value, so entries are erased from a copy and rebuilt stays whole for the last
  // comparison.
  auto withoutOrdinals = [](std::map<Bytes, Bytes> m) {
    std::erase_if(m, [](const auto& e) {
      return e.first[0] == kReceiptOrdinalsPrefix || e.first[0] == kReceiptSequenceKey ||
             e.first[0] == kReceiptsByOrdinalPrefix;
    });
    return m;
  };
  EXPECT_TRUE(withoutOrdinals(rebuilt) == withoutOrdinals(written));
  checkConsistent();

  // Running it again changes nothing.
  ok(k().BackfillIndexes(ctx()));
  // Only the backfill is repeated, so it must also leave the rebuilt reservations untouched.
  EXPECT_TRUE(dump() == rebuilt);
}

TEST_F(ScenarioTest, BackfillDropsDrainEntriesThatNoLongerHold) {
  auto task = [&](const std::string& id, const std::string& reason, const std::string& status,
                  const std::string& drainMiner) {
    v1::RepairTask t;
    t.set_task_id(id);
    t.set_reason(reason);
    t.set_status(status);
    t.set_drain_miner_address(drainMiner);
    kv().set(repairTaskKey(id), encodeRecord(t));
  };
  // Only r1 and r2 belong in the index. r3 is completed, r4 has another reason, and r5 names no
  // miner to drain.
  task("r1", "miner_drain", "open", bech(5));
  task("r2", "miner_drain", "claimed", bech(5));
  task("r3", "miner_drain", "completed", bech(5));
  task("r4", "proof_timeout", "open", bech(5));
  task("r5", "miner_drain", "pending", "");
  // Plants an entry for the completed task, so the backfill has to remove entries as well as add
  // them.
  ok(k().indexes().drainTasksByMiner.set(ctx(), {bech(5), "r3"}));
  ok(k().indexes().drainingMiners.set(ctx(), bech(2)));  // its drain is not active
  ok(k().BackfillIndexes(ctx()));
  EXPECT_EQ(keysOf(k().indexes().drainingMiners), std::set<std::string>{bech(5)});
  EXPECT_EQ(keysOf(k().indexes().drainTasksByMiner),
            (std::set<DrainTaskKey>{{bech(5), "r1"}, {bech(5), "r2"}}));
  // The constructor already indexed these challenges, so clearing stale drain entries must not
  // cost or duplicate any of them.
  EXPECT_EQ(
      keysOf(k().indexes().challengesByEpoch),
      (std::set<EpochChallengeKey>{{"epoch_0", "ch_0"}, {"epoch_0", "ch_2"}, {"epoch_1", "ch_1"}}));
}

}  // namespace
}  // namespace korvel::storage
