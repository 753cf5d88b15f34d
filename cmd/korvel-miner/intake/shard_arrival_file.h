#pragma once
// A whole shard's bytes written to a partial file of the store as they arrive over libp2p, on
// the thread that hashes them behind the network, so acceptance finds them on their way to the
// disk instead of writing them after the body is in. A failed write drops the file, and
// acceptance then writes the bytes itself as it always has.

#include <cstddef>
#include <optional>

#include "cmd/korvel-miner/store/shard_store.h"
#include "p2pnet/arrival_sink.h"
#include "util/bytes.h"

namespace korvel::miner {

class ShardArrivalFile : public p2pnet::ArrivalSink {
 public:
  // store outlives the file's commit.
  explicit ShardArrivalFile(const ShardStore& store) : store_(store) {}

  // The file is made with the first piece, off the network thread.
  void write(BytesView piece) override;
  // The partial file when it holds exactly size bytes, its write-back started; none otherwise.
  std::optional<PendingShard> take(size_t size);

 private:
  const ShardStore& store_;
  std::optional<PendingShard> file_;
  size_t written_ = 0;
  bool failed_ = false;
};

}  // namespace korvel::miner
