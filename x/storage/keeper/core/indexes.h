#pragma once
// The seventeen typed index collections of the storage keeper, with the key and value forms
// they store: receipt slots, shard references and segment receipt counts.

#include <compare>
#include <cstdint>
#include <string>
#include <tuple>
#include <utility>

#include "chain/collections/map.h"
#include "korvel/storage/v1/storage.pb.h"

namespace korvel::storage {

// One shard slot of an intent; the segment and shard numbers as unsigned 32-bit.
struct ReceiptSlot {
  std::string intentId;
  uint32_t segment = 0;
  uint32_t shard = 0;

  static ReceiptSlot of(const v1::MinerReceipt& receipt);
  auto operator<=>(const ReceiptSlot&) const = default;
};

// The receipt slots of one miner and intent whose shard hashes normalise alike, and how many of
// them count for rewards. active <= total; both 0 is never stored.
struct ShardRef {
  uint32_t total = 0;
  uint32_t active = 0;
  bool operator==(const ShardRef&) const = default;
};

// How many receipts one segment holds.
struct SegmentReceiptCount {
  uint32_t value = 0;
  bool operator==(const SegmentReceiptCount&) const = default;
};

}  // namespace korvel::storage

namespace korvel::chain::collections {

// intent id (non-terminal text), BE32 segment, BE32 shard.
template <>
struct KeyCodec<storage::ReceiptSlot> {
  static Result<void> encode(Bytes& out, const storage::ReceiptSlot& v, bool terminal) {
    if (auto r = KeyCodec<std::string>::encode(out, v.intentId, false); !r) return r;
    if (auto r = KeyCodec<uint32_t>::encode(out, v.segment, false); !r) return r;
    return KeyCodec<uint32_t>::encode(out, v.shard, terminal);
  }
  static Result<storage::ReceiptSlot> decode(BytesView& in, bool terminal) {
    auto id = KeyCodec<std::string>::decode(in, false);
    if (!id) return fail(id.error());
    auto seg = KeyCodec<uint32_t>::decode(in, false);
    if (!seg) return fail(seg.error());
    auto shard = KeyCodec<uint32_t>::decode(in, terminal);
    if (!shard) return fail(shard.error());
    return storage::ReceiptSlot{std::move(*id), *seg, *shard};
  }
};

// A slot as a value: its key form.
template <>
struct ValueCodec<storage::ReceiptSlot> {
  static Bytes encode(const storage::ReceiptSlot& v);
  static Result<storage::ReceiptSlot> decode(BytesView raw);
};

// BE32 total, BE32 active.
template <>
struct ValueCodec<storage::ShardRef> {
  static Bytes encode(const storage::ShardRef& v);
  static Result<storage::ShardRef> decode(BytesView raw);
};

// BE32.
template <>
struct ValueCodec<storage::SegmentReceiptCount> {
  static Bytes encode(const storage::SegmentReceiptCount& v);
  static Result<storage::SegmentReceiptCount> decode(BytesView raw);
};

}  // namespace korvel::chain::collections

namespace korvel::storage {

namespace coll = chain::collections;

using UserIntentKey = std::pair<std::string, std::string>;              // (user, intent id)
using RootIntentKey = std::pair<std::string, std::string>;              // (file root, intent id)
using EpochChallengeKey = std::pair<std::string, std::string>;          // (epoch id, challenge id)
using MinerChallengeKey = std::pair<std::string, std::string>;          // (miner, challenge id)
using ShardSlotKey = std::pair<std::string, ReceiptSlot>;               // (shard hash, slot)
using MinerSlotKey = std::pair<std::string, ReceiptSlot>;               // (miner, slot)
using SegmentKey = std::pair<std::string, uint32_t>;                    // (intent id, segment)
using ShardRefKey = std::tuple<std::string, std::string, std::string>;  // (miner, intent, hash)
using DrainTaskKey = std::pair<std::string, std::string>;               // (drain miner, task id)
using EnvelopeIndexKey = std::pair<std::string, std::string>;  // (intent or share, envelope)

struct Indexes {
  explicit Indexes(const chain::StoreKey& store);

  coll::KeySet<UserIntentKey> intentsByUser;
  coll::KeySet<RootIntentKey> intentsByFileRoot;
  coll::KeySet<ReceiptSlot> receiptsByIntent;
  coll::KeySet<EpochChallengeKey> challengesByEpoch;
  coll::KeySet<MinerChallengeKey> challengesByMiner;
  coll::KeySet<ShardSlotKey> receiptsByShard;
  coll::KeySet<MinerSlotKey> receiptsByMiner;
  coll::Map<uint64_t, ReceiptSlot> receiptsByOrdinal;
  coll::Sequence receiptSequence;
  coll::Map<ReceiptSlot, uint64_t> receiptOrdinals;
  coll::Map<SegmentKey, SegmentReceiptCount> receiptSegments;
  coll::Map<ShardRefKey, ShardRef> minerShardRefs;
  coll::KeySet<std::string> reservedIntents;
  coll::KeySet<std::string> drainingMiners;
  coll::KeySet<DrainTaskKey> drainTasksByMiner;
  coll::KeySet<EnvelopeIndexKey> envelopesByIntent;
  coll::KeySet<EnvelopeIndexKey> envelopesByShare;
};

// The normal form of a shard hash in a shard reference: trimmed of white space, lower case.
std::string normalizeShardHash(std::string_view shardHash);

// Every key whose leading parts are these, for walks over one first part.
template <class... Parts>
Result<coll::Range> rangeOf(const Parts&... parts) {
  auto p = coll::encodePrefix(parts...);
  if (!p) return fail(p.error());
  return coll::Range::prefixed(*p);
}

}  // namespace korvel::storage
