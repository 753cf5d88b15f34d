#pragma once
// Where a whole shard's bytes also go as they arrive at the upload server, in order, on the thread
// that hashes them: the daemon writes them to disk there, so its handler finds them written.

#include <functional>
#include <memory>

#include "util/bytes.h"

namespace korvel::p2pnet {

class ArrivalSink {
 public:
  virtual ~ArrivalSink() = default;
  virtual void write(BytesView piece) = 0;
};

// Made for a whole shard once it is authorized and holds a slot; none: the bytes only go to the
// buffer. Runs on a network thread, so it must not block.
using ArrivalSinkFactory = std::function<std::shared_ptr<ArrivalSink>()>;

}  // namespace korvel::p2pnet
