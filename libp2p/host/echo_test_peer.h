#pragma once
// What the host tests (ours and the js-libp2p ones) serve and send: an echo handler and a byte
// pattern the js peer makes too.

#include <array>
#include <cstdint>
#include <memory>

#include "libp2p/host/host.h"
#include "libp2p/io/net_error.h"
#include "util/bytes.h"

namespace korvel::libp2p::testpeer {

inline Bytes pattern(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + 7 + (i >> 13));
  return b;
}

// Sends back what it reads; closes its side once the peer has closed its own.
inline Task<void> echoHandler(std::shared_ptr<Stream> s) {
  std::array<uint8_t, 64 * 1024> buf{};
  for (;;) {
    auto n = co_await s->readSome(buf);
    if (!n) {
      if (isNetError(n.error(), NetErrc::kEof)) co_await s->close();
      co_return;
    }
    if (auto w = co_await s->write(BytesView(buf.data(), *n)); !w) co_return;
  }
}

}  // namespace korvel::libp2p::testpeer
