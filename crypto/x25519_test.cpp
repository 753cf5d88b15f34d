/*
 * Checks key derivation and exchange against the RFC's example, then the refusals: peer keys that
 * force a zero secret, and inputs of the wrong length. Refusals are seen as empty results, not
 * exceptions.
 */
#include "crypto/x25519.h"

#include <gtest/gtest.h>

#include "util/hex.h"

namespace korvel {
namespace x25519_test {

Bytes hex(std::string_view h) { return hexDecode(h).value(); }

// RFC 7748 section 6.1.
constexpr const char* kAlicePrivate =
    "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* kAlicePublic =
    "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr const char* kBobPrivate =
    "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb";
constexpr const char* kBobPublic =
    "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr const char* kShared = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(X25519, MatchesRfc7748Vector) {
  auto alice = X25519PrivateKey::fromBytes(hex(kAlicePrivate)).value();
  auto bob = X25519PrivateKey::fromBytes(hex(kBobPrivate)).value();
  // The first private key starts with 0x77, whose low three bits are set, so a match also shows
  // that clamping takes place.
  EXPECT_EQ(hexEncode(alice.publicKey()), kAlicePublic);
  EXPECT_EQ(hexEncode(bob.publicKey()), kBobPublic);
  // Both directions are tried, since the two sides must reach the same secret.
  EXPECT_EQ(hexEncode(alice.sharedSecret(bob.publicKey()).value()), kShared);
  EXPECT_EQ(hexEncode(bob.sharedSecret(alice.publicKey()).value()), kShared);
}

TEST(X25519, RefusesLowOrderPeerKeys) {
  auto key = X25519PrivateKey::generate().value();
  // Points of small order force an all-zero secret whatever our key is.
  const char* lowOrder[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",
      "0100000000000000000000000000000000000000000000000000000000000000",
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
  };
  for (const char* p : lowOrder) {
    SCOPED_TRACE(p);
    auto shared = key.sharedSecret(hex(p));
    ASSERT_FALSE(shared);
    // The exact text shows that the refusal came from the derivation and not from the length check
    // or key loading.
    EXPECT_EQ(shared.error().text(), "X25519: the peer's public key gives no usable shared secret");
  }
}

TEST(X25519, RefusesWrongLengths) {
  auto key = X25519PrivateKey::generate().value();
  // One byte short for the public key and one byte long for the private key, around the required
  // 32.
  EXPECT_FALSE(key.sharedSecret(Bytes(31, 9)));
  EXPECT_FALSE(X25519PrivateKey::fromBytes(Bytes(33, 1)));
}

}  // namespace
}  // namespace korvel
