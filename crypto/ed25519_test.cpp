/*
 * Tests Ed25519 keys and signatures with published vectors, altered inputs, wrong lengths and
 * fresh keys. The vector table drives the exact comparisons and also supplies the valid message,
 * signature and second key that the tampering test starts from. The stored-form test begins with a
 * generated key instead, so it depends on no fixed value.
 */
#include "crypto/ed25519.h"

#include <gtest/gtest.h>

#include "util/hex.h"

namespace korvel {
namespace ed25519_test {

Bytes hex(std::string_view h) { return hexDecode(h).value(); }

// The fields are hex text; an empty message is a valid case.
struct Rfc8032Case {
  const char* seed;
  const char* publicKey;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 to 3.
const Rfc8032Case kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
     "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
     "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
    {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
     "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a"},
};

// Ed25519 signatures are deterministic, so sign() can be compared byte for byte with the table.
TEST(Ed25519, MatchesRfc8032Vectors) {
  for (const auto& c : kRfc8032) {
    SCOPED_TRACE(c.seed);
    auto key = Ed25519PrivateKey::fromSeed(hex(c.seed)).value();
    EXPECT_EQ(hexEncode(key.publicKey().bytes()), c.publicKey);
    auto sig = key.sign(hex(c.message)).value();
    EXPECT_EQ(hexEncode(sig), c.signature);
    EXPECT_TRUE(key.publicKey().verify(hex(c.message), sig));
  }
}

TEST(Ed25519, VerifyRefusesTamperedMessageSignatureAndKey) {
  auto key = Ed25519PrivateKey::fromSeed(hex(kRfc8032[1].seed)).value();
  Bytes msg = hex(kRfc8032[1].message);
  Bytes sig = hex(kRfc8032[1].signature);
  // "s" is 0x73 and the signed message is 0x72, so a single bit differs.
  EXPECT_FALSE(key.publicKey().verify(asBytes("s"), sig));
  Bytes badSig = sig;
  badSig[10] ^= 1;
  EXPECT_FALSE(key.publicKey().verify(msg, badSig));
  // The first 63 bytes are correct, so only the length check can refuse this one early.
  EXPECT_FALSE(key.publicKey().verify(msg, BytesView(sig).first(63)));
  // A well-formed key, but from another vector than the message and signature.
  auto other = Ed25519PublicKey::fromBytes(hex(kRfc8032[0].publicKey)).value();
  EXPECT_FALSE(other.verify(msg, sig));
}

TEST(Ed25519, SeedAndPublicFormRoundTripsAndRefusesMismatch) {
  auto key = Ed25519PrivateKey::generate().value();
  auto both = key.seedAndPublic();
  auto back = Ed25519PrivateKey::fromSeedAndPublic(both).value();
  EXPECT_EQ(back.seed(), key.seed());
  EXPECT_EQ(back.publicKey(), key.publicKey());

  // Index 40 lies in the public half (32 to 63), so the seed still loads and the comparison of the
  // halves is what fails.
  both[40] ^= 0x01;
  auto bad = Ed25519PrivateKey::fromSeedAndPublic(both);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "Ed25519 private key: public key does not match the seed");
  // Refused for its length, before the halves are looked at.
  EXPECT_FALSE(Ed25519PrivateKey::fromSeedAndPublic(BytesView(both).first(63)));
}

TEST(Ed25519, RefusesWrongLengths) {
  // One byte below and one above the 32 that both forms require.
  EXPECT_FALSE(Ed25519PrivateKey::fromSeed(Bytes(31)));
  EXPECT_FALSE(Ed25519PublicKey::fromBytes(Bytes(33)));
}

TEST(Ed25519, GeneratedKeysDiffer) {
  auto a = Ed25519PrivateKey::generate().value();
  auto b = Ed25519PrivateKey::generate().value();
  EXPECT_NE(a.publicKey(), b.publicKey());
}

}  // namespace
}  // namespace korvel
