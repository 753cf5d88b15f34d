/*
 * Serves reads from one buffer, whose unread bytes lie between begin_ and end_, and asks the
 * source for more just when that window is empty. readExact loops over readSome, so both drain the
 * same read-ahead bytes.
 */
#include "libp2p/io/buffered_reader.h"

#include <algorithm>
#include <cstring>

#include "libp2p/io/net_error.h"

namespace korvel::libp2p {

BufferedReader::BufferedReader(std::shared_ptr<ByteStream> source, size_t capacity)
    : source_(std::move(source)), buf_(capacity) {}

Task<Result<size_t>> BufferedReader::readSome(std::span<uint8_t> out) {
  if (out.empty()) co_return size_t{0};
  if (buffered() == 0) {
    // Bypassing the buffer keeps the byte order because nothing is buffered at this point. With a
    // 65536-byte buffer, a 70000-byte request goes to the source directly.
    if (out.size() >= buf_.size()) co_return co_await source_->readSome(out);
    auto n = co_await source_->readSome(buf_);
    if (!n) co_return fail(n.error());
    begin_ = 0;
    end_ = *n;
  }
  size_t n = std::min(out.size(), buffered());
  std::memcpy(out.data(), buf_.data() + begin_, n);
  begin_ += n;
  co_return n;
}

Bytes BufferedReader::takeBuffered() {
  Bytes out(buf_.begin() + static_cast<ptrdiff_t>(begin_),
            buf_.begin() + static_cast<ptrdiff_t>(end_));
  begin_ = end_ = 0;
  return out;
}

Task<Result<>> BufferedReader::readExact(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    auto n = co_await readSome(out.subspan(done));
    if (!n) {
      if (done > 0 && isNetError(n.error(), NetErrc::kEof)) {
        co_return fail(netError(NetErrc::kProtocol, "unexpected EOF"));
      }
      co_return fail(n.error());
    }
    done += *n;
  }
  co_return Result<>{};
}

}  // namespace korvel::libp2p
