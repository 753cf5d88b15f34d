/*
 * Converts hole punch messages between the plain struct and protobuf bytes, without a length
 * prefix.
 */
#include "libp2p/relay/holepunch_message.h"

#include "libp2p/holepunch.pb.h"

namespace korvel::libp2p::relay {

namespace pb = ::libp2p::holepunch::pb;

Bytes encode(const HolePunchMessage& m) {
  pb::HolePunch out;
  out.set_type(static_cast<pb::HolePunch::Type>(m.type));
  for (const auto& a : m.addrs) out.add_obsaddrs(a.bytes().data(), a.bytes().size());
  return toBytes(out.SerializeAsString());
}

Result<HolePunchMessage> decodeHolePunch(BytesView bytes) {
  pb::HolePunch in;
  if (!in.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail("hole punch message does not decode");
  }
  // The parser sets aside an enum number the schema lacks, so type 101 (0x08 0x65) ends here just
  // as empty input does.
  if (!in.has_type()) return fail("hole punch message without a type");
  HolePunchMessage m;
  m.type = static_cast<HolePunchMessage::Type>(in.type());
  for (const auto& a : in.obsaddrs()) {
    if (auto addr = Multiaddr::fromBytes(asBytes(a))) m.addrs.push_back(*std::move(addr));
  }
  return m;
}

}  // namespace korvel::libp2p::relay
