/*
 * Echoes fixed-size payloads on the responder side and times one echo on the initiator side. once
 * leaves the stream open, so a caller can run it again on the same stream while serve keeps
 * looping.
 */
#include "libp2p/protocols/ping.h"

#include <array>

#include <openssl/rand.h>

#include "libp2p/io/framed.h"
#include "libp2p/io/net_error.h"

namespace korvel::libp2p::ping {

Task<Result<>> serve(std::shared_ptr<MuxedStream> s) {
  std::array<uint8_t, kPayloadSize> buf{};
  for (;;) {
    auto r = co_await readExact(*s, buf);
    if (!r) {
      // End of data is how the initiator finishes, so it leads to a normal close; other read
      // errors reset the stream.
      if (isNetError(r.error(), NetErrc::kEof)) co_return co_await s->close();
      s->reset();
      co_return r;
    }
    if (auto w = co_await s->write(buf); !w) co_return w;
  }
}

Task<Result<Clock::duration>> once(MuxedStream& s) {
  std::array<uint8_t, kPayloadSize> out{};
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1)
    co_return fail("ping: no random bytes");
  // The clock starts after the random bytes are drawn, which keeps their cost out of the measured
  // round trip.
  auto start = Clock::now();
  if (auto w = co_await s.write(out); !w) co_return fail(w.error());
  std::array<uint8_t, kPayloadSize> in{};
  if (auto r = co_await readExact(s, in); !r) co_return fail(r.error());
  if (in != out) co_return fail("ping: wrong answer");
  co_return Clock::now() - start;
}

}  // namespace korvel::libp2p::ping
