#pragma once
// A reliable, ordered byte stream: a TCP socket, a secured channel or a multiplexed stream.
// Operations run on the stream's executor; a stream allows one reader and one writer at a time.

#include <cstddef>
#include <span>

#include "libp2p/io/task.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::libp2p {

class ByteStream {
 public:
  virtual ~ByteStream() = default;

  // At least one byte, or an error (NetErrc::kEof once the peer closed and all data was read).
  virtual Task<Result<size_t>> readSome(std::span<uint8_t> out) = 0;
  // Bytes that readSome calls would hand over at once, without waiting for the peer (0 when
  // the stream cannot tell).
  virtual size_t readable() const { return 0; }
  // All of data, or an error.
  virtual Task<Result<>> write(BytesView data) = 0;
  // The parts in order, as one write where the stream can (frames gathered by a multiplexer).
  virtual Task<Result<>> writeMany(std::span<const BytesView> parts) {
    Bytes all;
    size_t n = 0;
    for (const auto& p : parts) n += p.size();
    all.reserve(n);
    for (const auto& p : parts) append(all, p);
    co_return co_await write(all);
  }
  // Closes both directions; pending operations fail.
  virtual Task<Result<>> close() = 0;
  // Closes at once from any thread, without flushing; pending operations fail.
  virtual void abort() = 0;

  virtual Executor executor() const = 0;
};

// A multiplexed stream: half-close, reset and deadlines on top of a byte stream.
class MuxedStream : public ByteStream {
 public:
  // Sends end-of-data; reading goes on until the peer closes its side.
  virtual Task<Result<>> closeWrite() = 0;
  // Drops the stream at once on both sides. Safe from any thread.
  virtual void reset() = 0;
  // Absolute deadlines; TimePoint{} clears one. A passed deadline fails pending and later
  // operations with NetErrc::kTimedOut until it is changed. Safe from any thread.
  virtual void setReadDeadline(TimePoint t) = 0;
  virtual void setWriteDeadline(TimePoint t) = 0;
  void setDeadline(TimePoint t) {
    setReadDeadline(t);
    setWriteDeadline(t);
  }
};

}  // namespace korvel::libp2p
