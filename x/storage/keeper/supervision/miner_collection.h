#pragma once
// Bounded walks over the miner records in store-key order, for work that is spread over
// blocks and resumes after the last miner it visited.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "chain/context.h"
#include "korvel/storage/v1/storage.pb.h"
#include "util/bytes.h"
#include "x/storage/keeper/core/keeper.h"

namespace korvel::storage {

struct MinerBatch {
  std::vector<v1::Miner> miners;
  // The walk passed the last miner record: also when exactly the requested number were left,
  // but not when any record, decodable or not, follows the last one taken.
  bool end = false;
};

// At most n miners strictly after cursor (from the first when it is empty); records that do not
// decode are skipped and not counted. n below 1 gives nothing and end false.
MinerBatch collectMinersBounded(const Keeper& keeper, const chain::Context& ctx,
                                std::string_view cursor, int64_t n);

enum class MinerWalkEnd : uint8_t {
  Stopped,  // the visitor asked to stop
  Limit,    // n miners were visited and more records follow
  End,      // the last miner record was passed
};

// Miner records decoded by earlier walks from the first miner, in key order: every new draw
// slot walks from the first miner again, and decoding is most of what a walk costs. An entry
// is reused only while its key and stored bytes are unchanged, so a walk with the cache visits
// exactly what one without it would.
class MinerRecordCache {
 public:
  // The record at this position of a walk from the first miner, stored as value under key;
  // null when the value does not decode.
  const v1::Miner* decode(size_t position, BytesView key, BytesView value);

 private:
  struct Entry {
    Bytes key;
    Bytes value;
    std::optional<v1::Miner> miner;
  };
  std::vector<Entry> prefix_;
};

// The same walk, decoding one record at a time so that a caller that stops early reads no
// more than it visited. The visitor returns true to stop.
MinerWalkEnd walkMinersBounded(const Keeper& keeper, const chain::Context& ctx,
                               std::string_view cursor, int64_t n,
                               const std::function<bool(const v1::Miner&)>& visit,
                               MinerRecordCache* cache = nullptr);

}  // namespace korvel::storage
