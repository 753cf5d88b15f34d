/*
 * Runs certificates through building and verification. One test makes normal certificates for two
 * host key types, and the other starts from good parts and breaks one thing per case. Each refusal
 * is matched against its error text, so a case that fails for another reason does not pass
 * unnoticed.
 */
#include "libp2p/quic/cert.h"

#include <gtest/gtest.h>

#include "libp2p/crypto/peer_id.h"

namespace korvel::libp2p::quic {
namespace {

TEST(QuicCert, OwnCertificateNamesTheHostKey) {
  for (auto make : {PrivateKey::generateEd25519, PrivateKey::generateSecp256k1}) {
    auto host = make();
    ASSERT_TRUE(host);
    auto cert = makeCertificate(*host);
    ASSERT_TRUE(cert) << cert.error().text();
    auto key = verifyCertificate(cert->certDer);
    ASSERT_TRUE(key) << key.error().text();
    // Keys are compared through the peer IDs derived from them.
    EXPECT_EQ(PeerId::fromPublicKey(*key), PeerId::fromPublicKey(host->publicKey()));
  }
}

// Certificates a peer must refuse, each broken in one way.
TEST(QuicCert, RefusesBrokenCertificates) {
  auto host = PrivateKey::generateEd25519();
  auto other = PrivateKey::generateEd25519();
  ASSERT_TRUE(host && other);
  auto certKey = makeCertificateKey();
  auto unrelated = makeCertificateKey();
  ASSERT_TRUE(certKey && unrelated);
  // The signer, the signed certificate key and the host key named in the extension are separate
  // arguments, so a case can mismatch one of them and keep the others right.
  auto signedBy = [&](const PrivateKey& signer, BytesView spki, const PublicKey& named) {
    auto sig = signer.sign(concat(asBytes(kSignedKeyPrefix), spki));
    EXPECT_TRUE(sig);
    return encodeSignedKey(named.marshal(), *sig);
  };
  const Bytes good = signedBy(*host, certKey->second, host->publicKey());

  struct Case {
    std::string name;
    CertificateParts parts;
    std::string want;
  };
  std::vector<Case> cases;
  // The returned pointer is good only until the next add, since push_back may move the vector's
  // elements. The calls below use it within the same statement.
  auto add = [&](std::string name, Bytes signedKey, std::string want) {
    Case c{std::move(name), {}, std::move(want)};
    c.parts.signedKeyDer = std::move(signedKey);
    cases.push_back(std::move(c));
    return &cases.back();
  };
  add("extension signed by another key", signedBy(*other, certKey->second, host->publicKey()),
      "does not verify");
  add("signature over another certificate key",
      signedBy(*host, unrelated->second, host->publicKey()), "does not verify");
  add("missing extension", good, "no libp2p extension")->parts.withExtension = false;
  add("unknown critical extension", good, "unknown critical extension")
      ->parts.extraCriticalExtension = true;
  // notBefore keeps its default of an hour ago, so the period runs from 3600 to 60 seconds in the
  // past and only the expiry check can fail.
  add("expired", good, "expired")->parts.notAfterOffsetSeconds = -60;
  add("not valid yet", good, "not valid yet")->parts.notBeforeOffsetSeconds = 3600;
  // These bytes are a well-formed one-byte OCTET STRING, so it is the missing outer SEQUENCE tag
  // that gets refused.
  add("extension that is not a SignedKey", toBytes("\x04\x01x"), "not a SignedKey");
  // The extra byte lies after the SEQUENCE, whose own length still ends where it did.
  Bytes trailing = good;
  trailing.push_back(0);
  add("SignedKey with trailing bytes", trailing, "not a SignedKey");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto der = buildCertificate(certKey->first, c.parts);
    ASSERT_TRUE(der) << der.error().text();
    auto key = verifyCertificate(*der);
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().text().find(c.want), std::string::npos) << key.error().text();
  }

  // The same key and extension with default parts must be accepted, which shows that the refusals
  // above come from the single change in each case.
  CertificateParts ok;
  ok.signedKeyDer = good;
  auto der = buildCertificate(certKey->first, ok);
  ASSERT_TRUE(der);
  EXPECT_TRUE(verifyCertificate(*der));
  // One byte short, the outer DER length runs past the end of the data and parsing fails.
  Bytes cut(der->begin(), der->end() - 1);
  EXPECT_FALSE(verifyCertificate(cut));
}

}  // namespace
}  // namespace korvel::libp2p::quic
