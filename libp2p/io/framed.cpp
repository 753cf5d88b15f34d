/*
 * Assembles whole messages from a stream that may hand over any smaller piece. readFramed takes
 * the length through readUvarint, checks it and fills the body with readExact; writeFramed sends
 * prefix and payload in one write.
 */
#include "libp2p/io/framed.h"

#include <array>

#include "libp2p/io/net_error.h"
#include "libp2p/multiformats/framing.h"
#include "libp2p/multiformats/varint.h"

namespace korvel::libp2p {

Task<Result<>> readExact(ByteStream& s, std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    auto n = co_await s.readSome(out.subspan(done));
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

Task<Result<uint64_t>> readUvarint(ByteStream& s) {
  std::array<uint8_t, kMaxUvarintSize> buf{};
  for (size_t i = 0; i < buf.size(); ++i) {
    // One byte at a time, since a larger read could swallow payload. The length 300 arrives as AC
    // 02: the first byte says more follows, the second ends the number.
    auto r = co_await readExact(s, std::span(buf).subspan(i, 1));
    if (!r) {
      if (i > 0 && isNetError(r.error(), NetErrc::kEof)) {
        co_return fail(netError(NetErrc::kProtocol, "unexpected EOF"));
      }
      co_return fail(r.error());
    }
    auto v = peekUvarint(BytesView(buf.data(), i + 1));
    if (!v) co_return fail(netError(NetErrc::kProtocol, v.error().text()));
    if (*v) co_return (*v)->value;
  }
  // peekUvarint refuses a tenth byte before we get here; this is only a guard.
  co_return fail(netError(NetErrc::kProtocol, "varint too long"));
}

Task<Result<Bytes>> readFramed(ByteStream& s, size_t maxSize) {
  auto len = co_await readUvarint(s);
  if (!len) co_return fail(len.error());
  // Checked before the allocation, so a claimed length cannot reserve more than maxSize.
  if (*len > maxSize) {
    co_return fail(netError(NetErrc::kProtocol,
                            fmt::format("message too large: {} bytes > {}", *len, maxSize)));
  }
  Bytes out(*len);
  auto r = co_await readExact(s, out);
  if (!r) {
    // The prefix was already read, so EOF before the first body byte is a cut message. A kEof from
    // readFramed thus means the stream ended between messages.
    if (*len > 0 && isNetError(r.error(), NetErrc::kEof)) {
      co_return fail(netError(NetErrc::kProtocol, "unexpected EOF"));
    }
    co_return fail(r.error());
  }
  co_return out;
}

Task<Result<>> writeFramed(ByteStream& s, BytesView payload) {
  Bytes msg = frameMessage(payload);
  co_return co_await s.write(msg);
}

}  // namespace korvel::libp2p
