// The Noise handshake against a peer that speaks it by the book on fixed keys and carries the
// fuzz input as its libp2p payload (modes 0 and 1), or against raw fuzz bytes as the wire
// (modes 2 and 3). A handshake ends in a secured connection to the peer the payload names, or
// an error; never a crash or a hang. Mode 0 with bit 2 set: an honest handshake, then the
// input as transport frames (2 bytes: a flag to corrupt the frame and half its length; then
// its plaintext, zero-padded), read back through the secured connection in pieces of the size
// the first byte gives: what arrives is the plaintext of the frames before the first corrupt
// one, and then an error (or end of data when none is corrupt).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>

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

struct Frames {
  Bytes wire;
  Bytes plaintext;  // of the frames before the first corrupt one
  bool corrupt = false;
};

Frames transportFrames(NoisePeer& peer, BytesView in) {
  Frames out;
  // Enough to fill the connection's largest read buffer and wrap round in it; more frames only
  // slow the fuzzer.
  while (in.size() >= 2 && out.wire.size() < 300 * 1024) {
    const bool corrupt = (in[0] & 0x80) != 0;
    const size_t len =
        std::min(((size_t{in[0]} & 0x7f) << 9) | (size_t{in[1]} << 1), noise::kMaxPlaintext);
    in = in.subspan(2);
    Bytes plain(len, 0);
    const size_t given = std::min(len, in.size());
    std::copy_n(in.begin(), given, plain.begin());
    in = in.subspan(given);
    Bytes frame = peer.seal(plain);
    if (corrupt) frame[2 + (plain.size() + in.size()) % (frame.size() - 2)] ^= 0x01;
    append(out.wire, frame);
    if (!out.corrupt) {
      if (corrupt) {
        out.corrupt = true;
      } else {
        append(out.plaintext, plain);
      }
    }
  }
  return out;
}

Task<std::pair<Bytes, Error>> readToEnd(ByteStream& s, size_t piece) {
  Bytes got;
  Bytes buf(piece);
  for (;;) {
    auto n = co_await s.readSome(buf);
    if (!n) co_return std::pair{std::move(got), n.error()};
    check(*n > 0 && *n <= piece);
    append(got, BytesView(buf).first(*n));
  }
}

void fuzzTransport(boost::asio::io_context& ctx, const PrivateKey& ours, uint8_t first,
                   BytesView rest) {
  NoisePeer peer;
  // Pieces small enough to split frame headers, not so small that a run crawls.
  const size_t piece = 7 + static_cast<size_t>(first >> 3) * 2113;
  const size_t readPiece = size_t{16} << ((first >> 3) % 13);
  auto s = std::make_shared<MemoryStream>(ctx.get_executor(), peer.first(), piece);
  MemoryStream* raw = s.get();
  Frames frames;
  raw->onWrite([&](BytesView frame) {
    auto msg3 = peer.third(lastFrame(frame), honestPayload(peer.staticKey()));
    check(msg3.has_value());
    frames = transportFrames(peer, rest);
    // The first frames may come with the handshake's last message, as peers send them.
    raw->feed(concat(*msg3, frames.wire));
  });
  auto secured = runToEnd(ctx, noise::secureInbound(s, ours));
  check(secured.has_value());
  auto [got, err] = runToEnd(ctx, readToEnd(*secured->conn, readPiece));
  check(got == frames.plaintext);
  check(isNetError(err, frames.corrupt ? NetErrc::kProtocol : NetErrc::kEof));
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

  if (mode == 0 && (data[0] & 4)) {
    fuzzTransport(ctx, ours, data[0], rest);
    return 0;
  }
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
