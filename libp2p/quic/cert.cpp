/*
 * Builds and checks the self-signed certificates that tie a TLS key to a libp2p host key.
 * makeCertificate generates a certificate key, has the host key sign its public half, wraps key
 * and signature in a small DER structure and passes that to buildCertificate as an extension.
 * verifyCertificate goes the other way: it checks the certificate itself, finds the extension,
 * unpacks it and verifies the host signature over the key the certificate really holds. OpenSSL
 * objects are held in owning pointers, so early error returns release them.
 */
#include "libp2p/quic/cert.h"

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace korvel::libp2p::quic {

namespace {

constexpr const char* kExtensionOid = "1.3.6.1.4.1.53594.1.1";
// A private OID no peer understands, for certificates that must be refused.
constexpr const char* kUnknownOid = "1.3.6.1.4.1.53594.99.99";

// The free function is a template argument, so the deleter has no state and the owning pointers
// need none passed at construction.
template <auto F>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    F(p);
  }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;
using ObjPtr = std::unique_ptr<ASN1_OBJECT, Deleter<ASN1_OBJECT_free>>;
using OctetPtr = std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;

// Runs an i2d-style encoder twice: with a null output to learn the length, then into a buffer of
// that size. The encoder advances the pointer it is given, hence the separate p. An empty result
// means the encoding failed.
template <class T, class F>
Bytes derOf(T* obj, F encode) {
  const int n = encode(obj, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n));
  unsigned char* p = out.data();
  encode(obj, &p);
  return out;
}

Bytes spkiOf(EVP_PKEY* key) {
  return derOf(key, [](EVP_PKEY* k, unsigned char** p) { return i2d_PUBKEY(k, p); });
}

// Lengths below 128 take one byte. Longer ones take a byte of 0x80 plus the count of length bytes,
// then the length big-endian: 300 becomes 0x82 0x01 0x2c.
void appendDerLength(Bytes& out, size_t n) {
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
    return;
  }
  Bytes len;
  // Inserting each low byte at the front gives big-endian order, and stopping at zero leaves no
  // leading zero byte.
  for (size_t v = n; v > 0; v >>= 8) len.insert(len.begin(), static_cast<uint8_t>(v & 0xff));
  out.push_back(static_cast<uint8_t>(0x80 | len.size()));
  append(out, len);
}

void appendDer(Bytes& out, uint8_t tag, BytesView value) {
  out.push_back(tag);
  appendDerLength(out, value.size());
  append(out, value);
}

// One DER element of the given tag at the front of in (definite, minimal length); the rest
// stays in in.
Result<BytesView> takeDer(BytesView& in, uint8_t tag) {
  if (in.size() < 2 || in[0] != tag) return fail("unexpected ASN.1 element");
  size_t len = in[1];
  size_t head = 2;
  if (len & 0x80) {
    const size_t n = len & 0x7f;
    // A count of zero would be the indefinite form, and more than four bytes is refused. The size
    // test must precede in[2], which rejects a leading zero.
    if (n == 0 || n > 4 || in.size() < 2 + n || in[2] == 0) return fail("bad ASN.1 length");
    len = 0;
    for (size_t i = 0; i < n; ++i) len = (len << 8) | in[2 + i];
    // A length below 128 has to use the short form, so each length has one accepted encoding.
    if (len < 0x80) return fail("bad ASN.1 length");
    head = 2 + n;
  }
  // head is at most in.size() here, so the subtraction cannot wrap, whereas adding a large len to
  // head could on a 32-bit size_t.
  if (in.size() - head < len) return fail("truncated ASN.1 element");
  BytesView value = in.subspan(head, len);
  in = in.subspan(head + len);
  return value;
}

// Both returned views point into the caller's bytes, which must outlive them. Leftover bytes are
// refused after the sequence as well as inside it.
Result<std::pair<BytesView, BytesView>> decodeSignedKey(BytesView der) {
  auto seq = takeDer(der, 0x30);
  if (!seq || !der.empty()) return fail("libp2p extension is not a SignedKey");
  BytesView body = *seq;
  auto key = takeDer(body, 0x04);
  if (!key) return fail("libp2p extension is not a SignedKey");
  auto sig = takeDer(body, 0x04);
  if (!sig || !body.empty()) return fail("libp2p extension is not a SignedKey");
  return std::make_pair(*key, *sig);
}

Result<> addExtension(X509* x, const char* oid, BytesView value, bool critical) {
  // The 1 makes OpenSSL accept only the dotted numeric form, not object names.
  ObjPtr obj(OBJ_txt2obj(oid, 1));
  OctetPtr data(ASN1_OCTET_STRING_new());
  if (!obj || !data ||
      !ASN1_OCTET_STRING_set(data.get(), value.data(), static_cast<int>(value.size()))) {
    return fail("certificate extension");
  }
  ExtPtr ext(X509_EXTENSION_create_by_OBJ(nullptr, obj.get(), critical ? 1 : 0, data.get()));
  // X509_add_ext stores a copy, so ext still frees its own object. Position -1 appends, which
  // makes the order of calls the order in the certificate.
  if (!ext || !X509_add_ext(x, ext.get(), -1)) return fail("certificate extension");
  return {};
}

// Returns null when the bytes do not parse; buildCertificate tests for that.
PKeyPtr parsePrivateKey(BytesView der) {
  const unsigned char* p = der.data();
  return PKeyPtr(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(der.size())));
}

}  // namespace

Bytes encodeSignedKey(BytesView publicKeyProtobuf, BytesView signature) {
  Bytes body;
  appendDer(body, 0x04, publicKeyProtobuf);
  appendDer(body, 0x04, signature);
  Bytes out;
  appendDer(out, 0x30, body);
  return out;
}

Result<std::pair<Bytes, Bytes>> makeCertificateKey() {
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return fail("generate certificate key");
  // derOf calls this twice, so each call makes and frees its own PKCS#8 structure. Returning 0
  // makes derOf give back empty bytes, which the check below turns into an error.
  Bytes pkcs8 = derOf(key.get(), [](EVP_PKEY* k, unsigned char** p) {
    PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(k);
    if (!info) return 0;
    const int n = i2d_PKCS8_PRIV_KEY_INFO(info, p);
    PKCS8_PRIV_KEY_INFO_free(info);
    return n;
  });
  Bytes spki = spkiOf(key.get());
  if (pkcs8.empty() || spki.empty()) return fail("encode certificate key");
  return std::make_pair(std::move(pkcs8), std::move(spki));
}

Result<Bytes> buildCertificate(BytesView certKeyDer, const CertificateParts& parts) {
  PKeyPtr key = parsePrivateKey(certKeyDer);
  X509Ptr x(X509_new());
  if (!key || !x) return fail("certificate key does not parse");
  uint8_t serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) return fail("certificate serial");
  // Clearing the top bit keeps the number below 2^63, so its DER form needs no extra zero byte to
  // stay positive.
  serial[0] &= 0x7f;
  BnPtr bn(BN_bin2bn(serial, sizeof serial, nullptr));
  // sn belongs to the certificate and is filled in place; it must not be freed here.
  ASN1_INTEGER* sn = X509_get_serialNumber(x.get());
  // Version fields count from zero, so 2 means X.509 v3, the version that allows extensions.
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), sn) || !X509_set_version(x.get(), 2) ||
      !X509_gmtime_adj(X509_getm_notBefore(x.get()), parts.notBeforeOffsetSeconds) ||
      !X509_gmtime_adj(X509_getm_notAfter(x.get()), parts.notAfterOffsetSeconds) ||
      !X509_set_pubkey(x.get(), key.get())) {
    return fail("certificate fields");
  }
  // Subject and issuer name the serial number, as other implementations do.
  X509_NAME* name = X509_get_subject_name(x.get());
  BnPtr dec(BN_bin2bn(serial, sizeof serial, nullptr));
  char* text = BN_bn2dec(dec.get());
  const bool named =
      text && X509_NAME_add_entry_by_NID(name, NID_serialNumber, MBSTRING_ASC,
                                         reinterpret_cast<const unsigned char*>(text), -1, -1, 0);
  // text is freed before the check below so that the error path does not leak it; OPENSSL_free
  // accepts null.
  OPENSSL_free(text);
  if (!named || !X509_set_issuer_name(x.get(), name)) return fail("certificate name");
  // The libp2p extension goes first: some peers look only there.
  if (parts.withExtension) {
    if (auto r = addExtension(x.get(), kExtensionOid, parts.signedKeyDer, true); !r)
      return fail(r.error());
  }
  if (parts.extraCriticalExtension) {
    static constexpr uint8_t kNull[] = {0x05, 0x00};
    if (auto r = addExtension(x.get(), kUnknownOid, kNull, true); !r) return fail(r.error());
  }
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(x.get(), key.get(), EVP_sha256()) <= 0) return fail("sign certificate");
  Bytes der = derOf(x.get(), [](X509* c, unsigned char** p) { return i2d_X509(c, p); });
  if (der.empty()) return fail("encode certificate");
  return der;
}

Result<Certificate> makeCertificate(const PrivateKey& identity) {
  auto key = makeCertificateKey();
  if (!key) return fail(key.error());
  // The host key signs the prefix followed by the certificate's public key DER. verifyCertificate
  // rebuilds the same bytes from the certificate it receives, so the two must stay in step.
  auto sig = identity.sign(concat(asBytes(kSignedKeyPrefix), key->second));
  if (!sig) return fail(wrap(sig.error(), "sign certificate key"));
  CertificateParts parts;
  parts.signedKeyDer = encodeSignedKey(identity.publicKey().marshal(), *sig);
  auto der = buildCertificate(key->first, parts);
  if (!der) return fail(der.error());
  return Certificate{*std::move(der), std::move(key->first)};
}

Result<PublicKey> verifyCertificate(BytesView certDer) {
  const unsigned char* p = certDer.data();
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(certDer.size())));
  // d2i_X509 moves p past what it consumed, so any bytes after the certificate make this
  // comparison fail.
  if (!x || p != certDer.data() + certDer.size()) return fail("peer certificate does not parse");
  // X509_cmp_current_time returns 0 on error, and both period checks count 0 as a refusal, so an
  // unreadable time is not accepted.
  if (X509_cmp_current_time(X509_get0_notBefore(x.get())) >= 0)
    return fail("peer certificate is not valid yet");
  if (X509_cmp_current_time(X509_get0_notAfter(x.get())) <= 0)
    return fail("peer certificate has expired");
  // certKey is borrowed from x and lives only as long as it does.
  EVP_PKEY* certKey = X509_get0_pubkey(x.get());
  if (!certKey || X509_verify(x.get(), certKey) != 1)
    return fail("peer certificate is not self-signed");
  const ASN1_OCTET_STRING* value = nullptr;
  ObjPtr oid(OBJ_txt2obj(kExtensionOid, 1));
  // The loop runs through all extensions even after a match, so a duplicate or a later critical
  // one is still caught. The libp2p OID is tested first because that extension may itself be
  // critical; any other critical extension is refused, standard ones included.
  for (int i = 0; i < X509_get_ext_count(x.get()); ++i) {
    X509_EXTENSION* ext = X509_get_ext(x.get(), i);
    if (OBJ_cmp(X509_EXTENSION_get_object(ext), oid.get()) == 0) {
      if (value) return fail("peer certificate has two libp2p extensions");
      value = X509_EXTENSION_get_data(ext);
    } else if (X509_EXTENSION_get_critical(ext)) {
      return fail("peer certificate has an unknown critical extension");
    }
  }
  if (!value) return fail("peer certificate has no libp2p extension");
  // The decoded views point into x's own storage, which stays alive until this function returns.
  auto signedKey = decodeSignedKey(
      BytesView(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value))));
  if (!signedKey) return fail(signedKey.error());
  auto host = PublicKey::unmarshal(signedKey->first);
  if (!host) return fail(wrap(host.error(), "peer certificate host key"));
  // This ties the two keys together: copying another host's extension onto a different certificate
  // key changes the signed bytes and fails here.
  if (!host->verify(concat(asBytes(kSignedKeyPrefix), spkiOf(certKey)), signedKey->second)) {
    return fail("peer certificate: the host key's signature does not verify");
  }
  // The caller learns which host key is named; no comparison with an expected peer happens here.
  return *host;
}

}  // namespace korvel::libp2p::quic
