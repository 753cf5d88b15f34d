#pragma once
// Signed envelopes: a payload with its type, signed by a libp2p key under a domain string that
// only the payload's own protocol uses, so a signature made for one purpose never passes for
// another.

#include <string_view>

#include "libp2p/crypto/keys.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::libp2p {

struct Envelope {
  PublicKey publicKey;
  Bytes payloadType;
  Bytes payload;
  Bytes signature;
};

// The bytes the signature covers: uvarint(len) ‖ bytes for the domain, the type and the payload.
Bytes envelopeSigningInput(std::string_view domain, BytesView payloadType, BytesView payload);

Result<Bytes> sealEnvelope(const PrivateKey& key, std::string_view domain, BytesView payloadType,
                           BytesView payload);

// Decodes the envelope and checks that its type is payloadType and its signature holds under
// domain. Errors start with "envelope: ".
Result<Envelope> openEnvelope(BytesView bytes, std::string_view domain, BytesView payloadType);

}  // namespace korvel::libp2p
