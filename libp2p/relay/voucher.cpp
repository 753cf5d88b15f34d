/*
 * Turns a reservation voucher into protobuf bytes and back, and carries those bytes in a signed
 * envelope. Sealing encodes and then signs; checking opens the envelope first, so fields are read
 * only from a payload whose signature held, and then compares them with what the caller expects.
 * Both directions use the same domain and payload type, so a change to either breaks vouchers
 * sealed before it.
 */
#include "libp2p/relay/voucher.h"

#include "libp2p/circuit.pb.h"
#include "libp2p/crypto/envelope.h"
#include "libp2p/multiformats/multicodec.h"

namespace korvel::libp2p::relay {

Bytes voucherPayloadType() {
  return {static_cast<uint8_t>(multicodec::kLibp2pRelayRsvp >> 8),
          static_cast<uint8_t>(multicodec::kLibp2pRelayRsvp & 0xff)};
}

Bytes encodeVoucher(const Voucher& v) {
  ::libp2p::circuit::pb::ReservationVoucher pb;
  pb.set_relay(v.relay.bytes().data(), v.relay.bytes().size());
  pb.set_peer(v.peer.bytes().data(), v.peer.bytes().size());
  pb.set_expiration(v.expiration);
  return toBytes(pb.SerializeAsString());
}

Result<Voucher> decodeVoucher(BytesView payload) {
  ::libp2p::circuit::pb::ReservationVoucher pb;
  // Parsing succeeds even when fields are absent, so presence is tested separately.
  if (!pb.ParseFromArray(payload.data(), static_cast<int>(payload.size())) || !pb.has_relay() ||
      !pb.has_peer() || !pb.has_expiration()) {
    return fail("voucher does not decode");
  }
  auto relay = PeerId::fromBytes(asBytes(pb.relay()));
  if (!relay) return fail(wrap(relay.error(), "voucher relay"));
  auto peer = PeerId::fromBytes(asBytes(pb.peer()));
  if (!peer) return fail(wrap(peer.error(), "voucher peer"));
  return Voucher{*std::move(relay), *std::move(peer), pb.expiration()};
}

Result<Bytes> sealVoucher(const PrivateKey& key, const Voucher& v) {
  return sealEnvelope(key, kVoucherDomain, voucherPayloadType(), encodeVoucher(v));
}

Result<Voucher> checkVoucher(BytesView envelope, const PeerId& relay, const PeerId& self,
                             uint64_t nowUnix) {
  auto env = openEnvelope(envelope, kVoucherDomain, voucherPayloadType());
  if (!env) return fail(wrap(env.error(), "reservation voucher"));
  // The envelope brings its own public key, so a valid signature only shows that this key signed.
  // Comparing ids ties it to the relay.
  if (PeerId::fromPublicKey(env->publicKey) != relay) {
    return fail("reservation voucher: not signed by the relay");
  }
  auto v = decodeVoucher(env->payload);
  if (!v) return fail(wrap(v.error(), "reservation voucher"));
  if (v->relay != relay) return fail("reservation voucher: names another relay");
  if (v->peer != self) return fail("reservation voucher: names another peer");
  // The expiration second itself is too late: a voucher until 1000 passes at 999 and fails at
  // 1000.
  if (v->expiration <= nowUnix) return fail("reservation voucher: expired");
  return v;
}

}  // namespace korvel::libp2p::relay
