/*
 * Converts between Info and the protobuf Identify message, and carries one such message over a
 * muxed stream. serve encodes its Info, writes it as a single frame and closes; receive reads a
 * single frame, closes and passes the bytes to decode. A failed frame read or write resets the
 * stream instead of closing it, and the error goes to the caller.
 */
#include "libp2p/protocols/identify.h"

#include "libp2p/identify.pb.h"
#include "libp2p/io/framed.h"

namespace korvel::libp2p::identify {

Bytes encode(const Info& info) {
  ::libp2p::identify::pb::Identify pb;
  pb.set_protocolversion(info.protocolVersion);
  pb.set_agentversion(info.agentVersion);
  // An absent key leaves the field unset, so decode sees has_publickey() false and never tries to
  // unmarshal an empty key.
  if (info.publicKey) {
    Bytes key = info.publicKey->marshal();
    pb.set_publickey(key.data(), key.size());
  }
  for (const auto& a : info.listenAddrs) pb.add_listenaddrs(a.bytes().data(), a.bytes().size());
  if (info.observedAddr) {
    pb.set_observedaddr(info.observedAddr->bytes().data(), info.observedAddr->bytes().size());
  }
  for (const auto& p : info.protocols) pb.add_protocols(p);
  return toBytes(pb.SerializeAsString());
}

Result<Info> decode(BytesView message) {
  ::libp2p::identify::pb::Identify pb;
  // The parser takes an int length; receive stays far inside that range because it reads at most
  // kMaxMessage (8192) bytes.
  if (!pb.ParseFromArray(message.data(), static_cast<int>(message.size()))) {
    return fail("identify: message does not decode");
  }
  Info info;
  info.protocolVersion = pb.protocolversion();
  info.agentVersion = pb.agentversion();
  if (pb.has_publickey()) {
    auto key = PublicKey::unmarshal(asBytes(pb.publickey()));
    if (!key) return fail(wrap(key.error(), "identify: public key"));
    info.publicKey = *key;
  }
  for (const auto& a : pb.listenaddrs()) {
    if (auto m = Multiaddr::fromBytes(asBytes(a))) info.listenAddrs.push_back(*m);
  }
  if (pb.has_observedaddr()) {
    if (auto m = Multiaddr::fromBytes(asBytes(pb.observedaddr()))) info.observedAddr = *m;
  }
  for (const auto& p : pb.protocols()) info.protocols.push_back(p);
  return info;
}

Task<Result<>> serve(std::shared_ptr<MuxedStream> s, Info info) {
  Bytes msg = encode(info);
  if (auto w = co_await writeFramed(*s, msg); !w) {
    s->reset();
    co_return w;
  }
  co_return co_await s->close();
}

Task<Result<Info>> receive(std::shared_ptr<MuxedStream> s) {
  auto msg = co_await readFramed(*s, kMaxMessage);
  if (!msg) {
    s->reset();
    co_return fail(wrap(msg.error(), "identify"));
  }
  // The result of close is ignored: the whole message is already in msg, so a failed close does
  // not discard it.
  co_await s->close();
  co_return decode(*msg);
}

}  // namespace korvel::libp2p::identify
