/*
 * Moves a shard body over a stream in steps and gives each step a fresh deadline: a stalled peer
 * is given up after the idle time, while a slow but steady one may go on until the overall
 * deadline. Both loops end at the first error.
 */
#include "p2pnet/upload_io.h"

#include <algorithm>

#include "libp2p/io/net_error.h"
#include "p2pnet/length_prefixed.h"
#include "util/json_writer.h"

namespace korvel::p2pnet {

using libp2p::Clock;
using libp2p::Task;
using libp2p::TimePoint;

namespace {

// A default TimePoint means no overall deadline. With an idle time of 15 s and 10 s left overall,
// the step gets 10 s.
TimePoint stepDeadline(std::chrono::milliseconds idle, TimePoint deadline) {
  TimePoint t = Clock::now() + idle;
  if (deadline != TimePoint{} && deadline < t) t = deadline;
  return t;
}

}  // namespace

Task<Result<>> readUploadBody(libp2p::MuxedStream& s, std::span<uint8_t> body,
                              std::chrono::milliseconds idle, TimePoint deadline,
                              HashBehind* hashing) {
  size_t done = 0;
  while (done < body.size()) {
    s.setReadDeadline(stepDeadline(idle, deadline));
    auto n = co_await s.readSome(body.subspan(done));
    if (!n) {
      if (libp2p::isNetError(n.error(), libp2p::NetErrc::kEof)) {
        // An end inside the body becomes a protocol error, so no caller can take it for a normal
        // end of stream.
        co_return fail(libp2p::netError(libp2p::NetErrc::kProtocol, "unexpected EOF"));
      }
      co_return fail(n.error());
    }
    done += *n;
    // Called after the bytes are in place, and with the total so far rather than the size of this
    // piece.
    if (hashing != nullptr) hashing->filled(done);
  }
  co_return Result<>{};
}

Task<Result<>> writeShardBody(libp2p::MuxedStream& s, BytesView data,
                              std::chrono::milliseconds idle, TimePoint deadline) {
  for (size_t off = 0; off < data.size(); off += kUploadPiece) {
    s.setWriteDeadline(stepDeadline(idle, deadline));
    // The last piece may be shorter: 70000 bytes go out as 32768, 32768 and 4464.
    const size_t n = std::min(kUploadPiece, data.size() - off);
    if (auto w = co_await s.write(data.subspan(off, n)); !w) co_return w;
  }
  co_return Result<>{};
}

Task<void> writeUploadStatus(libp2p::MuxedStream& s, uint8_t status, std::string_view message) {
  if (!co_await s.write(BytesView(&status, 1))) co_return;
  JsonWriter w;
  w.beginObject().key("error").string(message).endObject();
  const std::string body = w.take();
  (void)co_await libp2p::writeFramed(s, asBytes(body));
}

}  // namespace korvel::p2pnet
