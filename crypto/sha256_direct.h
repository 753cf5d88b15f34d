#pragma once
// SHA-256 run straight on the CPU's SHA instructions, for hashing many small pieces (tree leaves
// and nodes): no per-call set-up through the general digest interface. On a CPU without them
// these give the same digests through sha256().

#include <cstdint>
#include <optional>

#include "crypto/hash.h"
#include "crypto/sha256.h"
#include "util/bytes.h"

namespace korvel {

Hash256 sha256Direct(BytesView data);

// Two messages of the same length at once. The rounds of one message wait on each other; the
// other message's rounds fill those waits, so two cost much less than twice one.
void sha256PairDirect(BytesView a, BytesView b, Hash256& outA, Hash256& outB);

// A running SHA-256 of one long message on the SHA instructions (OpenSSL's on a CPU without
// them). sha256WithStream feeds it alongside a message of its own.
class Sha256DirectStream {
 public:
  Sha256DirectStream();
  void update(BytesView data);
  // The digest of everything fed; the stream then starts over.
  Hash256 final();

 private:
  friend Hash256 sha256WithStream(BytesView message, Sha256DirectStream& stream);
  void reset();

  uint32_t state_[8] = {};
  uint8_t block_[64] = {};
  size_t buffered_ = 0;  // bytes waiting in block_
  uint64_t total_ = 0;
  std::optional<Sha256Hasher> fallback_;
};

// The digest of message, which is also appended to stream, in one pass over it: the message's
// own rounds and the stream's run interleaved on the same blocks, so both cost little more than
// one. (A tree leaf and the plain digest of the whole shard it belongs to.)
Hash256 sha256WithStream(BytesView message, Sha256DirectStream& stream);

// Whether the SHA instructions are in use (for benchmarks and tests).
bool sha256DirectUsesCpu();

}  // namespace korvel
