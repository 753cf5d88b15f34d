#pragma once
// An in-memory byte stream for driving the protocol readers from fuzz input: no sockets, no
// threads, run to completion on one io_context in the calling thread.

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/io_context.hpp>

#include "libp2p/io/byte_stream.h"
#include "libp2p/io/net_error.h"
#include "libp2p/io/task.h"
#include "util/bytes.h"

namespace korvel::fuzz {

using namespace korvel::libp2p;

class MemoryStream : public MuxedStream {
 public:
  // onWrite sees each write as it happens and may feed() the answer to it.
  MemoryStream(Executor ex, Bytes input, size_t maxRead = SIZE_MAX)
      : ex_(std::move(ex)), in_(std::move(input)), maxRead_(std::max<size_t>(maxRead, 1)) {}

  void feed(BytesView more) { append(in_, more); }
  void onWrite(std::function<void(BytesView)> f) { onWrite_ = std::move(f); }
  const Bytes& written() const { return out_; }
  size_t unread() const { return in_.size() - pos_; }

  Task<Result<size_t>> readSome(std::span<uint8_t> out) override {
    if (closed_) co_return fail(netError(NetErrc::kClosed));
    if (pos_ == in_.size()) co_return fail(netError(NetErrc::kEof));
    const size_t n = std::min({out.size(), in_.size() - pos_, maxRead_});
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), n, out.begin());
    pos_ += n;
    co_return n;
  }
  size_t readable() const override { return std::min(unread(), maxRead_); }
  Task<Result<>> write(BytesView data) override {
    if (closed_) co_return fail(netError(NetErrc::kClosed));
    append(out_, data);
    if (onWrite_) onWrite_(data);
    co_return Result<>{};
  }
  Task<Result<>> close() override {
    closed_ = true;
    co_return Result<>{};
  }
  void abort() override { closed_ = true; }
  Executor executor() const override { return ex_; }
  Task<Result<>> closeWrite() override { co_return Result<>{}; }
  void reset() override { closed_ = true; }
  void setReadDeadline(TimePoint) override {}
  void setWriteDeadline(TimePoint) override {}

 private:
  Executor ex_;
  Bytes in_;
  size_t pos_ = 0;
  size_t maxRead_;
  Bytes out_;
  bool closed_ = false;
  std::function<void(BytesView)> onWrite_;
};

template <class T>
Task<void> storeResult(std::optional<T>& out, Task<T> task) {
  out.emplace(co_await std::move(task));
}

// Runs task on ctx until it is done and returns its value; a task still waiting once the
// context has no more work would wait for ever, and fails the run.
template <class T>
T runToEnd(boost::asio::io_context& ctx, Task<T> task) {
  std::optional<T> out;
  asio::co_spawn(ctx, storeResult(out, std::move(task)), [](std::exception_ptr e) {
    if (e) std::abort();
  });
  ctx.restart();
  ctx.run();
  if (!out) std::abort();
  return *std::move(out);
}

inline void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace korvel::fuzz
