#pragma once
// Reads from a byte stream through a buffer, so that small exact reads (frame headers) cost no
// extra system calls; large reads go straight to the caller's memory.

#include <memory>

#include "libp2p/io/byte_stream.h"

namespace korvel::libp2p {

class BufferedReader {
 public:
  explicit BufferedReader(std::shared_ptr<ByteStream> source, size_t capacity = 64 * 1024);

  // Exactly out.size() bytes; kEof before the first byte, a protocol error "unexpected EOF"
  // when the stream ends part way.
  Task<Result<>> readExact(std::span<uint8_t> out);
  Task<Result<size_t>> readSome(std::span<uint8_t> out);
  size_t buffered() const { return end_ - begin_; }
  // Bytes that reads return without waiting for the source.
  size_t readable() const { return buffered() + source_->readable(); }
  // Hands over what was read ahead and not yet consumed.
  Bytes takeBuffered();

 private:
  std::shared_ptr<ByteStream> source_;
  Bytes buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

}  // namespace korvel::libp2p
