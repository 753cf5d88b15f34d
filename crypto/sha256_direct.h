#pragma once
// SHA-256 run straight on the CPU's SHA instructions, for hashing many small pieces (tree leaves
// and nodes): no per-call set-up through the general digest interface. On a CPU without them
// these give the same digests through sha256().

#include "crypto/hash.h"
#include "util/bytes.h"

namespace korvel {

Hash256 sha256Direct(BytesView data);

// Two messages of the same length at once. The rounds of one message wait on each other; the
// other message's rounds fill those waits, so two cost much less than twice one.
void sha256PairDirect(BytesView a, BytesView b, Hash256& outA, Hash256& outB);

// Whether the SHA instructions are in use (for benchmarks and tests).
bool sha256DirectUsesCpu();

}  // namespace korvel
