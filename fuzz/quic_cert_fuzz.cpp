// The libp2p TLS certificate a QUIC peer presents. Mode 0: the input is the certificate DER.
// Mode 1: the input is the SignedKey extension of a certificate that is otherwise sound (flag
// bits leave the extension out or add an unknown critical one, which must be refused). Mode 2:
// the input seeds a host key whose certificate must verify to that key.

#include <cstddef>
#include <cstdint>

#include "crypto/ed25519.h"
#include "fuzz/memory_stream.h"
#include "libp2p/quic/cert.h"

using namespace korvel;
using namespace korvel::libp2p;
using namespace korvel::libp2p::quic;
using korvel::fuzz::check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const BytesView rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      (void)verifyCertificate(rest);
      break;
    case 1: {
      static const auto certKey = makeCertificateKey();
      check(certKey.has_value());
      CertificateParts parts;
      parts.signedKeyDer.assign(rest.begin(), rest.end());
      parts.withExtension = (data[0] & 0x10) == 0;
      parts.extraCriticalExtension = (data[0] & 0x20) != 0;
      auto der = buildCertificate(certKey->first, parts);
      check(der.has_value());
      auto host = verifyCertificate(*der);
      if (!parts.withExtension || parts.extraCriticalExtension) check(!host);
      break;
    }
    default: {
      if (rest.size() < Ed25519PrivateKey::kSeedSize) break;
      auto seed = Ed25519PrivateKey::fromSeed(rest.first(Ed25519PrivateKey::kSeedSize));
      check(seed.has_value());
      const PrivateKey identity = PrivateKey::fromEd25519(*seed);
      auto cert = makeCertificate(identity);
      check(cert.has_value());
      auto host = verifyCertificate(cert->certDer);
      check(host && *host == identity.publicKey());
      break;
    }
  }
  return 0;
}
