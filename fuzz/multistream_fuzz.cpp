// multistream-select as a peer speaks it: the first byte picks the side we play and how the
// bytes arrive; the rest is what the peer sends. Every exchange ends with a protocol, an error
// or end of data, never a hang, and what is read is exactly what the encoder writes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/memory_stream.h"
#include "libp2p/mss/multistream.h"

using namespace korvel;
using namespace korvel::fuzz;
using namespace korvel::libp2p;

namespace {

const std::vector<std::string> kOffered = {"/korvel/shard/1.0.0", "/yamux/1.0.0", "/noise"};

bool supported(std::string_view p) {
  for (const auto& o : kOffered) {
    if (o == p) return true;
  }
  return false;
}

Task<std::vector<std::string>> readAll(MemoryStream& s) {
  std::vector<std::string> out;
  for (;;) {
    const size_t before = s.unread();
    auto msg = co_await mss::readMessage(s);
    if (!msg) co_return out;
    // The message took exactly its own encoding off the stream.
    check(before - s.unread() == mss::encodeMessage(*msg).size());
    check(msg->size() < mss::kMaxMessage);
    out.push_back(*std::move(msg));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static boost::asio::io_context ctx;
  const uint8_t mode = data[0] & 3;
  const size_t chunk = (data[0] >> 2) == 0 ? SIZE_MAX : data[0] >> 2;
  auto s = std::make_shared<MemoryStream>(ctx.get_executor(), Bytes(data + 1, data + size), chunk);

  switch (mode) {
    case 0: {  // we answer
      auto r = runToEnd(ctx, mss::handle(*s, supported));
      if (r) {
        check(supported(*r));
        // Nothing past the proposal taken was read: what follows it is the protocol's.
        MemoryStream again(ctx.get_executor(), Bytes(data + 1, data + size));
        for (;;) {
          auto m = runToEnd(ctx, mss::readMessage(again));
          check(m.has_value());
          if (*m == *r) break;
        }
        check(again.unread() == s->unread());
        const Bytes echo = mss::encodeMessage(*r);
        const Bytes& w = s->written();
        check(w.size() >= echo.size() && equal(BytesView(w).last(echo.size()), echo));
      }
      break;
    }
    case 1: {  // we propose
      auto r = runToEnd(ctx, mss::select(*s, kOffered));
      if (r) check(supported(*r));
      break;
    }
    default: {  // messages back to back, and each re-encoded reads back the same
      const auto msgs = runToEnd(ctx, readAll(*s));
      Bytes again;
      for (const auto& m : msgs) append(again, mss::encodeMessage(m));
      auto back = std::make_shared<MemoryStream>(ctx.get_executor(), again, chunk);
      check(runToEnd(ctx, readAll(*back)) == msgs);
      break;
    }
  }
  return 0;
}
