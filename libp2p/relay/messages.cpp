/*
 * Maps relay messages between plain structs and protobuf, and reads or writes them framed on a
 * stream. Writing goes from encode to writeFramed; reading goes from readFramed to decodeHop or
 * decodeStop, which share the helpers for peers, addresses and limits. Optional members mirror
 * field presence: what is unset is not written, and what is absent on the wire stays unset. The
 * functions keep no state between calls.
 */
#include "libp2p/relay/messages.h"

#include "libp2p/circuit.pb.h"
#include "libp2p/io/framed.h"

namespace korvel::libp2p::relay {

namespace circuit_pb = ::libp2p::circuit::pb;

// The switch has no default, so compilers can warn when an enumerator is added without a name.
// Other values fall out of it: Status 7 gives "7".
std::string statusName(Status s) {
  switch (s) {
    case Status::kUnused:
      return "UNUSED";
    case Status::kOk:
      return "OK";
    case Status::kReservationRefused:
      return "RESERVATION_REFUSED";
    case Status::kResourceLimitExceeded:
      return "RESOURCE_LIMIT_EXCEEDED";
    case Status::kPermissionDenied:
      return "PERMISSION_DENIED";
    case Status::kConnectionFailed:
      return "CONNECTION_FAILED";
    case Status::kNoReservation:
      return "NO_RESERVATION";
    case Status::kMalformedMessage:
      return "MALFORMED_MESSAGE";
    case Status::kUnexpectedMessage:
      return "UNEXPECTED_MESSAGE";
  }
  return std::to_string(static_cast<uint32_t>(s));
}

namespace {

void toPb(const Peer& p, circuit_pb::Peer* out) {
  out->set_id(p.id.bytes().data(), p.id.bytes().size());
  for (const auto& a : p.addrs) out->add_addrs(a.bytes().data(), a.bytes().size());
}

// Zero means no limit and is left out. An unset field reads back as 0, so Limit{0, 99} survives
// the trip with only its data on the wire.
void toPb(const Limit& l, circuit_pb::Limit* out) {
  if (l.duration != 0) out->set_duration(l.duration);
  if (l.data != 0) out->set_data(l.data);
}

// Skips what does not decode, so one address of an unfamiliar kind does not cost the peer its
// others.
std::vector<Multiaddr> addrsOf(const google::protobuf::RepeatedPtrField<std::string>& raw) {
  std::vector<Multiaddr> out;
  for (const auto& a : raw) {
    if (auto m = Multiaddr::fromBytes(asBytes(a))) out.push_back(*std::move(m));
  }
  return out;
}

Result<Peer> fromPb(const circuit_pb::Peer& p) {
  // Unlike an address, a bad id fails the whole message, since nothing else in it says which peer
  // is meant.
  auto id = PeerId::fromBytes(asBytes(p.id()));
  if (!id) return fail(wrap(id.error(), "peer id"));
  return Peer{*std::move(id), addrsOf(p.addrs())};
}

Limit fromPb(const circuit_pb::Limit& l) { return Limit{l.duration(), l.data()}; }

}  // namespace

Bytes encode(const HopMessage& m) {
  circuit_pb::HopMessage out;
  // The cast carries the number over unchanged, so the enumerators must keep the schema's values.
  out.set_type(static_cast<circuit_pb::HopMessage::Type>(m.type));
  // mutable_peer() marks the field as present, so it may be called only when there is a peer; the
  // same holds for the reservation and limit.
  if (m.peer) toPb(*m.peer, out.mutable_peer());
  if (m.reservation) {
    auto* r = out.mutable_reservation();
    r->set_expire(m.reservation->expire);
    for (const auto& a : m.reservation->addrs) r->add_addrs(a.bytes().data(), a.bytes().size());
    if (!m.reservation->voucher.empty()) {
      r->set_voucher(m.reservation->voucher.data(), m.reservation->voucher.size());
    }
  }
  if (m.limit) toPb(*m.limit, out.mutable_limit());
  if (m.status) out.set_status(static_cast<circuit_pb::Status>(*m.status));
  return toBytes(out.SerializeAsString());
}

Bytes encode(const StopMessage& m) {
  circuit_pb::StopMessage out;
  out.set_type(static_cast<circuit_pb::StopMessage::Type>(m.type));
  if (m.peer) toPb(*m.peer, out.mutable_peer());
  if (m.limit) toPb(*m.limit, out.mutable_limit());
  if (m.status) out.set_status(static_cast<circuit_pb::Status>(*m.status));
  return toBytes(out.SerializeAsString());
}

Result<HopMessage> decodeHop(BytesView bytes) {
  circuit_pb::HopMessage in;
  // ParseFromArray takes an int length. readHop caps messages at kMaxMessage, 4096 bytes, so the
  // cast loses nothing there.
  if (!in.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail("hop message does not decode");
  }
  if (!in.has_type()) return fail("hop message without a type");
  HopMessage m;
  m.type = static_cast<HopMessage::Type>(in.type());
  if (in.has_peer()) {
    auto p = fromPb(in.peer());
    if (!p) return fail(wrap(p.error(), "hop message"));
    m.peer = *std::move(p);
  }
  if (in.has_reservation()) {
    const auto& r = in.reservation();
    m.reservation = Reservation{r.expire(), addrsOf(r.addrs()), toBytes(r.voucher())};
  }
  if (in.has_limit()) m.limit = fromPb(in.limit());
  // A status number the schema lacks leaves has_status() false, so the member stays unset and
  // compares unequal to kOk.
  if (in.has_status()) m.status = static_cast<Status>(in.status());
  return m;
}

Result<StopMessage> decodeStop(BytesView bytes) {
  circuit_pb::StopMessage in;
  if (!in.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail("stop message does not decode");
  }
  if (!in.has_type()) return fail("stop message without a type");
  StopMessage m;
  m.type = static_cast<StopMessage::Type>(in.type());
  if (in.has_peer()) {
    auto p = fromPb(in.peer());
    if (!p) return fail(wrap(p.error(), "stop message"));
    m.peer = *std::move(p);
  }
  if (in.has_limit()) m.limit = fromPb(in.limit());
  if (in.has_status()) m.status = static_cast<Status>(in.status());
  return m;
}

// Both parameters are references held across suspension, so the stream and message must outlive
// the task.
Task<Result<>> writeHop(ByteStream& s, const HopMessage& m) {
  co_return co_await writeFramed(s, encode(m));
}

Task<Result<HopMessage>> readHop(ByteStream& s) {
  auto msg = co_await readFramed(s, kMaxMessage);
  if (!msg) co_return fail(msg.error());
  co_return decodeHop(*msg);
}

Task<Result<>> writeStop(ByteStream& s, const StopMessage& m) {
  co_return co_await writeFramed(s, encode(m));
}

Task<Result<StopMessage>> readStop(ByteStream& s) {
  auto msg = co_await readFramed(s, kMaxMessage);
  if (!msg) co_return fail(msg.error());
  co_return decodeStop(*msg);
}

}  // namespace korvel::libp2p::relay
