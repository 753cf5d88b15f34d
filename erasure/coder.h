#pragma once
// Reed-Solomon erasure coder over GF(2^8) for k data and m parity shards: the systematic code
// whose encoding matrix is the (k + m) x k Vandermonde matrix times the inverse of its top
// square, so data shards pass through and parity shard j is row k + j applied to the data.
// Shards of one segment all have the same length; a missing shard is an entry without a buffer.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "erasure/galois.h"
#include "util/bytes.h"
#include "util/error.h"
#include "util/shard_buffer.h"

namespace korvel::erasure {

using Shard = std::optional<Bytes>;

class Coder {
 public:
  // Refuses k < 1, m < 0 and more than 256 shards in all.
  static Result<Coder> create(int dataShards, int parityShards);

  int dataShards() const { return k_; }
  int parityShards() const { return m_; }
  int totalShards() const { return k_ + m_; }

  // Writes the m parity shards of k data shards of equal length into m buffers of that length.
  Result<void> encode(std::span<const BytesView> data,
                      std::span<const std::span<uint8_t>> parity) const;

  // Fills every missing entry of the k + m shards, data and parity, from the present ones.
  Result<void> reconstruct(std::span<Shard> shards) const;

  // Whether the parity shards agree with the data shards; every shard must be present.
  Result<bool> verify(std::span<const Shard> shards) const;

  // reconstruct, then verify the whole code, in one pass over the bytes.
  Result<bool> reconstructAndVerify(std::span<Shard> shards) const;

  // The same with the shards left as they are: each missing entry i is rebuilt into rebuilt[i],
  // a buffer leased from pool, so no new memory is filled or faulted in.
  Result<bool> reconstructAndVerify(std::span<const Shard> shards, ShardBufferPool& pool,
                                    std::vector<ShardBuffer>& rebuilt) const;

 private:
  struct Rebuild;
  Coder(int k, int m);
  Result<Rebuild> planRebuild(std::span<const Shard> shards, bool check) const;
  Result<bool> rebuild(std::span<Shard> shards, bool check) const;

  int k_ = 0;
  int m_ = 0;
  Matrix matrix_;
  std::vector<uint8_t> parityTables_;  // ISA-L tables of the parity rows
};

// Fills the missing entries of the k + m shards in place and verifies the whole code.
Result<void> Reconstruct(std::span<Shard> shards, int k, int m);

// Reconstruct for callers that keep shard buffers: the list is left as it is and the missing
// entries come back at their indexes in buffers leased from pool (the others empty).
Result<std::vector<ShardBuffer>> Reconstruct(std::span<const Shard> shards, int k, int m,
                                             ShardBufferPool& pool);

}  // namespace korvel::erasure
