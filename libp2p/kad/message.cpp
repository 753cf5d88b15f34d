/*
 * Converts between Message and the protobuf type generated for the wire. encode() writes the
 * fields as they are given, while decode() checks what it reads: bytes that do not parse or an
 * unknown type fail the whole message, a bad peer or address is only left out. Neither deals with
 * the length prefix, which belongs to the framing around them.
 */
#include "libp2p/kad/message.h"

#include "libp2p/kad.pb.h"

namespace korvel::libp2p::kad {

namespace {

using PbMessage = ::libp2p::kad::pb::Message;

void fillPeer(PbMessage::Peer* pb, const WirePeer& peer) {
  const Bytes& id = peer.id.bytes();
  pb->set_id(id.data(), id.size());
  for (const auto& a : peer.addrs) pb->add_addrs(a.bytes().data(), a.bytes().size());
  pb->set_connection(static_cast<PbMessage::ConnectionType>(peer.connection));
}

std::vector<WirePeer> readPeers(const google::protobuf::RepeatedPtrField<PbMessage::Peer>& pbs) {
  std::vector<WirePeer> out;
  out.reserve(static_cast<size_t>(pbs.size()));
  for (const auto& pb : pbs) {
    auto id = PeerId::fromBytes(asBytes(pb.id()));
    // An id that decodes but is empty is dropped too, so each peer returned here has an id.
    if (!id || id->empty()) continue;
    WirePeer peer;
    peer.id = *id;
    for (const auto& a : pb.addrs()) {
      if (auto m = Multiaddr::fromBytes(asBytes(a)); m && !m->empty()) peer.addrs.push_back(*m);
    }
    // Checked as a plain number before the cast. A value such as 7 becomes kNotConnected and the
    // peer is kept.
    const int c = pb.connection();
    peer.connection =
        c >= 0 && c <= 3 ? static_cast<ConnectionType>(c) : ConnectionType::kNotConnected;
    out.push_back(std::move(peer));
  }
  return out;
}

}  // namespace

Bytes encode(const Message& msg) {
  PbMessage pb;
  pb.set_type(static_cast<PbMessage::MessageType>(msg.type));
  // An empty key is left off the wire and reads back as empty, so nothing is lost.
  if (!msg.key.empty()) pb.set_key(msg.key.data(), msg.key.size());
  if (msg.record) {
    auto* r = pb.mutable_record();
    r->set_key(msg.record->key.data(), msg.record->key.size());
    r->set_value(msg.record->value.data(), msg.record->value.size());
    r->set_timereceived(msg.record->timeReceived);
  }
  for (const auto& p : msg.closerPeers) fillPeer(pb.add_closerpeers(), p);
  for (const auto& p : msg.providerPeers) fillPeer(pb.add_providerpeers(), p);
  return toBytes(pb.SerializeAsString());
}

Result<Message> decode(BytesView bytes) {
  PbMessage pb;
  if (!pb.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail("kad: message does not decode");
  }
  const int type = pb.type();
  // Relies on kPing, 5, being the highest type: 0 to 5 pass, 9 fails. A type added above it needs
  // a new bound here.
  if (type < 0 || type > static_cast<int>(MessageType::kPing)) {
    return failf("kad: unknown message type {}", type);
  }
  Message msg;
  msg.type = static_cast<MessageType>(type);
  msg.key = toBytes(pb.key());
  if (pb.has_record()) {
    msg.record = Record{toBytes(pb.record().key()), toBytes(pb.record().value()),
                        pb.record().timereceived()};
  }
  msg.closerPeers = readPeers(pb.closerpeers());
  msg.providerPeers = readPeers(pb.providerpeers());
  return msg;
}

}  // namespace korvel::libp2p::kad
