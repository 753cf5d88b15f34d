/*
 * Seals a payload into a signed protobuf envelope and opens one again. Both directions build the
 * signed bytes with envelopeSigningInput, so a change to its layout invalidates signatures made
 * before. The domain is not stored in the envelope: the opener has to supply the same string the
 * sealer used.
 */
#include "libp2p/crypto/envelope.h"

#include "libp2p/envelope.pb.h"
#include "libp2p/multiformats/varint.h"

namespace korvel::libp2p {

Bytes envelopeSigningInput(std::string_view domain, BytesView payloadType, BytesView payload) {
  Bytes out;
  out.reserve(domain.size() + payloadType.size() + payload.size() + 3 * kMaxUvarintSize);
  // The lengths keep the field borders unambiguous. Domain "ab" with type "c" gives 2 a b 1 c,
  // while "a" with "bc" gives 1 a 2 b c; without lengths both would read abc.
  appendUvarint(out, domain.size());
  append(out, asBytes(domain));
  appendUvarint(out, payloadType.size());
  append(out, payloadType);
  appendUvarint(out, payload.size());
  append(out, payload);
  return out;
}

Result<Bytes> sealEnvelope(const PrivateKey& key, std::string_view domain, BytesView payloadType,
                           BytesView payload) {
  auto sig = key.sign(envelopeSigningInput(domain, payloadType, payload));
  if (!sig) return fail(wrap(sig.error(), "envelope"));
  ::libp2p::record::pb::Envelope pb;
  Bytes pub = key.publicKey().marshal();
  pb.set_public_key(pub.data(), pub.size());
  pb.set_payload_type(payloadType.data(), payloadType.size());
  pb.set_payload(payload.data(), payload.size());
  pb.set_signature(sig->data(), sig->size());
  return toBytes(pb.SerializeAsString());
}

Result<Envelope> openEnvelope(BytesView bytes, std::string_view domain, BytesView payloadType) {
  ::libp2p::record::pb::Envelope pb;
  if (!pb.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return fail("envelope: does not decode");
  }
  auto key = PublicKey::unmarshal(asBytes(pb.public_key()));
  if (!key) return fail(wrap(key.error(), "envelope: public key"));
  Envelope env{*std::move(key), toBytes(pb.payload_type()), toBytes(pb.payload()),
               toBytes(pb.signature())};
  if (env.payloadType != Bytes(payloadType.begin(), payloadType.end())) {
    return fail("envelope: unexpected payload type");
  }
  // Checks against the key carried in the envelope itself. Success shows that this key signed, and
  // whether it is the expected key is for the caller to decide from the returned publicKey.
  if (!env.publicKey.verify(envelopeSigningInput(domain, env.payloadType, env.payload),
                            env.signature)) {
    return fail("envelope: invalid signature");
  }
  return env;
}

}  // namespace korvel::libp2p
