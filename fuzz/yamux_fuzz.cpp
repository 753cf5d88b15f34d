// yamux as a peer sends it: frame headers on their own (decode and encode agree), and whole
// frame sequences fed to a session over an in-memory connection, whose streams are read to the
// end and answered (the first byte: bit 0 makes us the client, bit 1 opens a stream of our own,
// the rest sets how the bytes arrive). The session ends with the input, never crashes or hangs,
// and writes only whole frames within the windows the peer granted.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "fuzz/memory_stream.h"
#include "libp2p/yamux/frame.h"
#include "libp2p/yamux/session.h"
#include "libp2p/yamux/stream.h"

using namespace korvel;
using namespace korvel::fuzz;
using namespace korvel::libp2p;
using namespace korvel::libp2p::yamux;

namespace {

Task<void> drain(std::shared_ptr<Stream> s) {
  std::array<uint8_t, 4096> buf{};
  size_t total = 0;
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n) break;
    check(*n > 0 && *n <= buf.size());
    total += *n;
  }
  // An answer exercises the send window the peer granted.
  const Bytes reply(std::min<size_t>(total, 300 * 1024), 0x61);
  (void)co_await s->write(reply);
  (void)co_await s->closeWrite();
}

// What the peer let each stream send at most: the initial window each time the stream opens,
// and every window update the peer sent for it (valid or not, so this bounds from above).
std::map<uint32_t, uint64_t> grantsIn(BytesView in) {
  std::map<uint32_t, uint64_t> grants;
  while (in.size() >= kHeaderSize) {
    auto h = decodeHeader(in.first(kHeaderSize));
    if (!h) break;
    in = in.subspan(kHeaderSize);
    if (h->flags & kFlagSyn) grants[h->streamId] += kInitialWindow;
    if (h->type == FrameType::kWindowUpdate) grants[h->streamId] += h->length;
    if (h->type == FrameType::kData) in = in.subspan(std::min<size_t>(h->length, in.size()));
  }
  return grants;
}

// What the session wrote is whole frames, and no stream sent more than its window.
void checkWritten(BytesView out, BytesView in) {
  auto grants = grantsIn(in);
  std::map<uint32_t, uint64_t> sent;
  while (!out.empty()) {
    check(out.size() >= kHeaderSize);
    auto h = decodeHeader(out.first(kHeaderSize));
    check(h.has_value());
    out = out.subspan(kHeaderSize);
    // A stream we open starts with the initial window too.
    if (h->flags & kFlagSyn) grants[h->streamId] += kInitialWindow;
    if (h->type != FrameType::kData) continue;
    check(h->length <= out.size());
    sent[h->streamId] += h->length;
    out = out.subspan(h->length);
  }
  for (const auto& [id, n] : sent) {
    auto it = grants.find(id);
    check(n == 0 || (it != grants.end() && n <= it->second));
  }
}

// Our own stream: opened before the peer's frames are read, written past its first window,
// then read to the end.
Task<void> openOurs(std::shared_ptr<Session> session) {
  auto s = co_await session->openStream();
  if (!s) co_return;
  const Bytes data(300 * 1024, 0x62);
  (void)co_await (*s)->write(data);
  (void)co_await (*s)->closeWrite();
  co_await drain(*std::move(s));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const BytesView in(data, size);
  for (size_t at = 0; at + kHeaderSize <= in.size(); at += kHeaderSize) {
    const BytesView raw = in.subspan(at, kHeaderSize);
    if (auto h = decodeHeader(raw)) {
      check(equal(encodeHeader(*h), raw));
      auto again = decodeHeader(encodeHeader(*h));
      check(again && again->type == h->type && again->flags == h->flags &&
            again->streamId == h->streamId && again->length == h->length);
    }
  }
  if (size < 1) return 0;

  static boost::asio::io_context ctx;
  const Strand strand = asio::make_strand(ctx.get_executor());
  auto conn = std::make_shared<MemoryStream>(strand, Bytes(data + 1, data + size),
                                             1 + size_t{data[0]} * 64);
  Config config;
  config.keepAlive = false;
  config.maxInboundStreams = 16;
  config.maxReceiveCredit = 4 * 1024 * 1024;
  auto session = Session::create(conn, strand, (data[0] & 1) != 0, config);
  bool ended = false;
  session->setInboundHandler([&](std::shared_ptr<Stream> s) {
    asio::co_spawn(strand, drain(std::move(s)), asio::detached);
  });
  session->setCloseHandler([&](const Error&) { ended = true; });
  session->start();
  if (data[0] & 2) asio::co_spawn(strand, openOurs(session), asio::detached);
  ctx.restart();
  ctx.run();
  // The connection ends with the input, so the session must have ended with it.
  check(ended && session->isClosed() && session->streamCount() == 0);
  checkWritten(conn->written(), BytesView(data + 1, size - 1));
  return 0;
}
