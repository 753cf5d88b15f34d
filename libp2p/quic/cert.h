#pragma once
// The libp2p TLS certificate: a self-signed certificate on a fresh P-256 key that carries the
// host's public key and the host key's signature over the certificate key, in the extension
// 1.3.6.1.4.1.53594.1.1 (SignedKey ::= SEQUENCE { publicKey OCTET STRING, signature OCTET
// STRING }; the signature covers "libp2p-tls-handshake:" ‖ SubjectPublicKeyInfo DER).

#include "libp2p/crypto/keys.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::libp2p::quic {

inline constexpr std::string_view kSignedKeyPrefix = "libp2p-tls-handshake:";

struct Certificate {
  Bytes certDer;
  Bytes keyDer;  // PKCS#8 DER of the certificate's own key; secret
};

// Valid from an hour ago for 100 years; the libp2p extension is the first one and critical.
Result<Certificate> makeCertificate(const PrivateKey& identity);

// The pieces a certificate is made of, so tests can build broken ones.
struct CertificateParts {
  Bytes signedKeyDer;  // the extension's value
  bool withExtension = true;
  bool extraCriticalExtension = false;
  int64_t notBeforeOffsetSeconds = -3600;
  int64_t notAfterOffsetSeconds = 100LL * 365 * 24 * 3600;
};
// A certificate on certKeyDer (PKCS#8) with the given parts; signed by the same key.
Result<Bytes> buildCertificate(BytesView certKeyDer, const CertificateParts& parts);
// A fresh P-256 key as PKCS#8 DER, and its SubjectPublicKeyInfo DER.
Result<std::pair<Bytes, Bytes>> makeCertificateKey();
Bytes encodeSignedKey(BytesView publicKeyProtobuf, BytesView signature);

// Checks a peer's certificate (validity period, self-signature, no unknown critical extension,
// the libp2p extension and its signature) and returns the host key it names.
Result<PublicKey> verifyCertificate(BytesView certDer);

}  // namespace korvel::libp2p::quic
