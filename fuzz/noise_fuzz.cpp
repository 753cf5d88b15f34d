// The Noise handshake against a peer that speaks it by the book on fixed keys and carries the
// fuzz input as its libp2p payload (modes 0 and 1), or against raw fuzz bytes as the wire
// (modes 2 and 3). A handshake ends in a secured connection to the peer the payload names, or
// an error; never a crash or a hang.

#include <cstddef>
#include <cstdint>

#include "fuzz/memory_stream.h"
#include "fuzz/noise_handshake_peer.h"
#include "fuzz/quiet_protobuf.h"
#include "libp2p/crypto/peer_id.h"

using namespace korvel;
using namespace korvel::fuzz;
using namespace korvel::libp2p;

namespace {

// The frame written last, without its length.
BytesView lastFrame(BytesView written) {
  if (written.size() < 2) return {};
  return written.subspan(2);
}

void checkSecured(const Result<noise::SecuredConn>& r, bool honest) {
  if (!r) {
    check(!honest);
    return;
  }
  check(r->conn && r->remoteKey && r->remotePeer == PeerId::fromPublicKey(*r->remoteKey));
  // Only a payload signed by its key gets through, and the fixed peer's key is the only one
  // the fuzzer can sign with.
  check(*r->remoteKey == fixedIdentity().publicKey());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static boost::asio::io_context ctx;
  static const PrivateKey ours = *PrivateKey::generateEd25519();
  const uint8_t mode = data[0] & 3;
  const BytesView rest(data + 1, size - 1);
  NoisePeer peer;
  const bool honest = equal(rest, honestPayload(peer.staticKey()));

  switch (mode) {
    case 0: {  // the peer dials us
      auto s = std::make_shared<MemoryStream>(ctx.get_executor(), peer.first());
      MemoryStream* raw = s.get();
      raw->onWrite([&](BytesView frame) {
        if (auto msg3 = peer.third(lastFrame(frame), rest)) raw->feed(*msg3);
      });
      checkSecured(runToEnd(ctx, noise::secureInbound(s, ours)), honest);
      break;
    }
    case 1: {  // we dial the peer
      auto s = std::make_shared<MemoryStream>(ctx.get_executor(), Bytes{});
      MemoryStream* raw = s.get();
      bool answered = false;
      raw->onWrite([&](BytesView frame) {
        if (answered) return;
        answered = true;
        if (auto msg2 = peer.second(lastFrame(frame), rest)) raw->feed(*msg2);
      });
      checkSecured(runToEnd(ctx, noise::secureOutbound(s, ours, std::nullopt)), honest);
      break;
    }
    default: {  // the wire is the fuzz input
      auto s = std::make_shared<MemoryStream>(ctx.get_executor(), Bytes(rest.begin(), rest.end()),
                                              1 + data[0] / 4);
      auto r = mode == 2 ? runToEnd(ctx, noise::secureInbound(s, ours))
                         : runToEnd(ctx, noise::secureOutbound(s, ours, std::nullopt));
      // Nobody can answer a handshake whose keys they do not know.
      check(!r);
      break;
    }
  }
  return 0;
}
