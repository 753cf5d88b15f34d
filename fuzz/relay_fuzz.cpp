// Circuit relay v2 hop and stop messages and DCUtR messages as relays and peers send them: the
// first byte picks the kind (and, from its high bits, how a framed message arrives on a
// stream); each decoded message survives encoding.

#include <cstddef>
#include <cstdint>

#include "fuzz/memory_stream.h"
#include "fuzz/quiet_protobuf.h"
#include "libp2p/relay/holepunch_message.h"
#include "libp2p/relay/messages.h"

using namespace korvel;
using namespace korvel::fuzz;
using namespace korvel::libp2p;
using namespace korvel::libp2p::relay;

namespace {

template <class Message, class Decode>
void roundTrip(BytesView in, Decode decode) {
  auto msg = decode(in);
  if (!msg) return;
  const Bytes once = encode(*msg);
  auto again = decode(once);
  check(again.has_value());
  check(encode(*again) == once);
  check(again->type == msg->type);
  if constexpr (requires { msg->peer; }) {
    check(again->peer.has_value() == msg->peer.has_value());
    if (msg->peer) check(again->peer->id == msg->peer->id && !msg->peer->id.empty());
    check(again->status == msg->status);
    if (msg->status) (void)statusName(*msg->status);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const BytesView rest(data + 1, size - 1);
  switch (data[0] & 3) {
    case 0:
      roundTrip<HopMessage>(rest, decodeHop);
      break;
    case 1:
      roundTrip<StopMessage>(rest, decodeStop);
      break;
    case 2: {
      auto m = decodeHolePunch(rest);
      if (!m) break;
      check(m->type == HolePunchMessage::Type::kConnect ||
            m->type == HolePunchMessage::Type::kSync);
      const Bytes once = encode(*m);
      auto again = decodeHolePunch(once);
      check(again && again->type == m->type && again->addrs == m->addrs && encode(*again) == once);
      break;
    }
    default: {  // framed on a stream, as readHop and readStop take them
      static boost::asio::io_context ctx;
      auto s = std::make_shared<MemoryStream>(ctx.get_executor(), Bytes(rest.begin(), rest.end()),
                                              1 + data[0] / 4);
      if (data[0] & 4) {
        if (auto m = runToEnd(ctx, readHop(*s))) check(decodeHop(encode(*m)).has_value());
      } else {
        if (auto m = runToEnd(ctx, readStop(*s))) check(decodeStop(encode(*m)).has_value());
      }
      break;
    }
  }
  return 0;
}
