#pragma once
// Blocking calls on a host stream, for code written as plain sequential functions (the shard
// servers and clients). Each call runs on the stream's strand and waits for it, so it must
// never be made from a network thread: that thread would wait on itself.

#include <memory>

#include "libp2p/host/stream.h"

namespace korvel::libp2p {

class BlockingStream {
 public:
  explicit BlockingStream(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

  // At least one byte, or an error (NetErrc::kEof at the end).
  Result<size_t> read(std::span<uint8_t> out);
  Result<> readFull(std::span<uint8_t> out);
  Result<> write(BytesView data);
  Result<> closeWrite();
  Result<> close();
  void reset() { stream_->reset(); }
  void setDeadline(TimePoint t) { stream_->setDeadline(t); }
  void setReadDeadline(TimePoint t) { stream_->setReadDeadline(t); }
  void setWriteDeadline(TimePoint t) { stream_->setWriteDeadline(t); }

  Stream& stream() { return *stream_; }
  const std::shared_ptr<Stream>& shared() const { return stream_; }

 private:
  std::shared_ptr<Stream> stream_;
};

}  // namespace korvel::libp2p
