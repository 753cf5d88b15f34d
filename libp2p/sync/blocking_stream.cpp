/*
 * Runs each stream operation as a coroutine on the stream's own executor and blocks the caller
 * until its result arrives, so calls from other threads still take their turn with the stream's
 * other work.
 */
#include "libp2p/sync/blocking_stream.h"

#include "libp2p/io/framed.h"
#include "libp2p/io/run_sync.h"

namespace korvel::libp2p {

Result<size_t> BlockingStream::read(std::span<uint8_t> out) {
  return runSync(stream_->executor(), stream_->readSome(out));
}

Result<> BlockingStream::readFull(std::span<uint8_t> out) {
  return runSync(stream_->executor(), readExact(*stream_, out));
}

Result<> BlockingStream::write(BytesView data) {
  return runSync(stream_->executor(), stream_->write(data));
}

Result<> BlockingStream::closeWrite() {
  return runSync(stream_->executor(), stream_->closeWrite());
}

Result<> BlockingStream::close() { return runSync(stream_->executor(), stream_->close()); }

}  // namespace korvel::libp2p
