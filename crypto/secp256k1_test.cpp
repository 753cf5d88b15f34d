/*
 * Tests key parsing, signing, recovery and verification for secp256k1, including the places where
 * they treat high S differently. Keys come from hashed seed strings, so apart from the test of
 * generate() each run uses the same values. Small helpers build the high-S twin of a signature and
 * encode DER independently of the library, so its output can be compared with a second
 * construction.
 */
#include "crypto/secp256k1.h"

#include <gtest/gtest.h>

#include "crypto/keccak.h"
#include "crypto/sha256.h"
#include "crypto/test_hex.h"
#include "util/hex.h"

namespace korvel {
namespace secp256k1_test {

using testing::unhex;
using testing::unhexArray;

constexpr const char* kOrder = "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";
constexpr const char* kGCompressed =
    "0279be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
constexpr const char* kGUncompressed =
    "0479be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"
    "483ada7726a3c4655da4fbfc0e1108a8fd17b448a68554199c47d08ffb10d4b8";

// Hashing the seed gives 32 bytes that serve as the secret. The result is dereferenced unchecked,
// which relies on the hash falling within the valid range, as all but a negligible share do.
Secp256k1PrivateKey keyOf(std::string_view seed) {
  return *Secp256k1PrivateKey::fromBytes(keccak256(asBytes(seed)));
}

// n - s, big-endian: the high-S twin of a signature.
std::array<uint8_t, 32> negateS(BytesView s) {
  auto n = unhexArray<32>(kOrder);
  std::array<uint8_t, 32> out{};
  int borrow = 0;
  // Schoolbook subtraction from the last byte up. With n ending in 0x41 and s in 0x42, d is -1, so
  // 255 is stored and 1 is borrowed from the next byte. s must not exceed n.
  for (size_t i = 32; i-- > 0;) {
    int d = n[i] - s[i] - borrow;
    borrow = d < 0;
    out[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  return out;
}

// Encodes an unsigned big-endian number as a minimal DER integer. A leading zero is dropped only
// if the next byte is below 0x80; otherwise it stays, because DER integers are signed. So 00 7f
// becomes 7f, 00 80 is kept, and a bare 80 gains a zero in front.
Bytes derInteger(BytesView v) {
  size_t i = 0;
  while (i + 1 < v.size() && v[i] == 0 && v[i + 1] < 0x80) ++i;
  Bytes out{0x02};
  Bytes body(v.begin() + static_cast<long>(i), v.end());
  if (body[0] & 0x80) body.insert(body.begin(), 0);
  out.push_back(static_cast<uint8_t>(body.size()));
  append(out, body);
  return out;
}

Bytes der(BytesView r, BytesView s) {
  Bytes body = concat(derInteger(r), derInteger(s));
  // The body is at most 70 bytes, two integers of up to 35 each, so its length fits DER's one-byte
  // form, which ends at 127.
  Bytes out{0x30, static_cast<uint8_t>(body.size())};
  append(out, body);
  return out;
}

TEST(Secp256k1PrivateKey, RefusesKeysOutsideTheGroup) {
  struct Case {
    std::string hex;
    bool ok;
  } cases[] = {
      {std::string(64, '0'), false},
      {kOrder, false},
      {"ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff", false},
      {"fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364140", true},  // n - 1
      {"0x0000000000000000000000000000000000000000000000000000000000000001", true},
      {std::string(60, '0') + "01", false},  // 31 bytes
      {std::string(64, '0') + "01", false},  // 33 bytes
  };
  // The valid range is pinned from both ends: 0 and n are refused, while 1 and n - 1 pass.
  for (const auto& c : cases) {
    EXPECT_EQ(Secp256k1PrivateKey::fromHex(c.hex).has_value(), c.ok) << c.hex;
  }
  EXPECT_FALSE(Secp256k1PrivateKey::fromBytes(Bytes(32, 0)));
}

TEST(Secp256k1PrivateKey, HexErrorsDoNotEchoTheSecret) {
  auto r = Secp256k1PrivateKey::fromHex("zz" + std::string(62, '7'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid private key: not hexadecimal");
}

// The public key is the secret times the generator, so secret 1 must give the generator itself,
// whose encodings are well known.
TEST(Secp256k1PrivateKey, KeyOneIsTheGenerator) {
  auto key = Secp256k1PrivateKey::fromHex(std::string(63, '0') + "1");
  ASSERT_TRUE(key);
  EXPECT_EQ(hexEncode(key->publicKey().compressed()), kGCompressed);
  EXPECT_EQ(hexEncode(key->publicKey().uncompressed()), kGUncompressed);
}

TEST(Secp256k1PrivateKey, GeneratedKeysDiffer) {
  auto a = Secp256k1PrivateKey::generate();
  auto b = Secp256k1PrivateKey::generate();
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->secretBytes(), b->secretBytes());
  // The exposed bytes must be accepted again, since that is how a stored key is reloaded.
  EXPECT_TRUE(Secp256k1PrivateKey::fromBytes(a->secretBytes()));
}

TEST(Secp256k1PublicKey, ParsesBothFormsAndDecompresses) {
  auto c = Secp256k1PublicKey::parse(unhex(kGCompressed));
  auto u = Secp256k1PublicKey::parse(unhex(kGUncompressed));
  ASSERT_TRUE(c && u);
  EXPECT_EQ(*c, *u);
  EXPECT_EQ(hexEncode(c->uncompressed()), kGUncompressed);
  EXPECT_EQ(hexEncode(u->compressed()), kGCompressed);

  // An odd Y gives prefix 03.
  for (int i = 0; i < 8; ++i) {
    auto pub = keyOf("key " + std::to_string(i)).publicKey();
    auto unc = pub.uncompressed();
    // The last byte of the uncompressed form is the low byte of Y, so its lowest bit is the parity
    // that the compressed prefix records.
    EXPECT_EQ(pub.compressed()[0], (unc[64] & 1) ? 0x03 : 0x02);
    auto again = Secp256k1PublicKey::parse(pub.compressed());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->uncompressed(), unc);
  }
}

TEST(Secp256k1PublicKey, RefusesMalformedEncodings) {
  Bytes offCurve = unhex(kGUncompressed);
  // X stays the same while Y changes by one, and only Y and its negation satisfy the curve
  // equation for a given X.
  offCurve.back() ^= 1;
  Bytes hybrid = unhex(kGUncompressed);
  hybrid[0] = 0x06;  // hybrid form of an even-Y point
  Bytes compressedBadPrefix = unhex(kGCompressed);
  compressedBadPrefix[0] = 0x04;
  Bytes xTooLarge = concat(Bytes{0x02}, Bytes(32, 0xff));  // X ≥ p
  struct Case {
    Bytes encoded;
    const char* error;
  } cases[] = {
      {{}, "invalid public key length 0, want 33 or 65"},
      {Bytes(64, 1), "invalid public key length 64, want 33 or 65"},
      {offCurve, "invalid public key: not a point on the curve"},
      {hybrid, "invalid uncompressed public key prefix 0x06"},
      {compressedBadPrefix, "invalid compressed public key prefix 0x04"},
      {xTooLarge, "invalid public key: not a point on the curve"},
  };
  for (const auto& c : cases) {
    auto r = Secp256k1PublicKey::parse(c.encoded);
    ASSERT_FALSE(r) << hexEncode(c.encoded);
    // Comparing the exact text shows which check refused the input: length, prefix, or the
    // library's own parse.
    EXPECT_EQ(r.error().text(), c.error);
  }
}

TEST(Secp256k1Signature, SignRecoverVerifyRoundTrip) {
  for (int i = 0; i < 16; ++i) {
    auto key = keyOf("signer " + std::to_string(i));
    Hash256 digest = sha256(asBytes("message " + std::to_string(i)));
    RecoverableSignature sig = key.sign(digest);
    EXPECT_LE(sig[64], 1);
    EXPECT_TRUE(isLowS(sig));
    EXPECT_EQ(key.sign(digest), sig);  // deterministic nonce

    auto recovered = secp256k1Recover(digest, sig);
    ASSERT_TRUE(recovered) << recovered.error().text();
    EXPECT_EQ(*recovered, key.publicKey());

    BytesView rs = BytesView(sig).first(64);
    EXPECT_TRUE(secp256k1Verify(key.publicKey(), digest, rs));
    Hash256 other = digest;
    other[0] ^= 1;
    EXPECT_FALSE(secp256k1Verify(key.publicKey(), other, rs));
    EXPECT_FALSE(secp256k1Verify(keyOf("someone else").publicKey(), digest, rs));
    EXPECT_FALSE(secp256k1Verify(key.publicKey(), digest, sig));  // 65 bytes is not the form
    // Recovery with the wrong digest may well succeed, but it then yields some other key. Callers
    // must compare the recovered key with the one they expect.
    auto wrong = secp256k1Recover(other, sig);
    EXPECT_TRUE(!wrong || !(*wrong == key.publicKey()));
  }
}

TEST(Secp256k1Signature, RecoveryIdMustBeRawUnlessNormalised) {
  auto key = keyOf("v forms");
  Hash256 digest = sha256(asBytes("v"));
  RecoverableSignature sig = key.sign(digest);
  RecoverableSignature eth = sig;
  // Turns the id 0 or 1 into the Ethereum style 27 or 28, which secp256k1Recover refuses until it
  // is normalised.
  eth[64] += 27;

  auto raw = secp256k1Recover(digest, eth);
  ASSERT_FALSE(raw);
  EXPECT_EQ(raw.error().text(), fmt::format("invalid recovery id {}, want 0 or 1", eth[64]));

  auto normalised = normaliseRecoveryId(eth);
  ASSERT_TRUE(normalised);
  EXPECT_EQ(*normalised, sig);
  EXPECT_EQ(*normaliseRecoveryId(sig), sig);
  auto recovered = secp256k1Recover(digest, *normalised);
  ASSERT_TRUE(recovered);
  EXPECT_EQ(*recovered, key.publicKey());

  // 26 and 29 sit just outside the mapped pair. 2 and 3 are ids the library itself could parse,
  // yet both functions here refuse them.
  for (uint8_t v : {2, 3, 26, 29, 35, 255}) {
    RecoverableSignature bad = sig;
    bad[64] = v;
    EXPECT_FALSE(normaliseRecoveryId(bad)) << int(v);
    EXPECT_FALSE(secp256k1Recover(digest, bad)) << int(v);
  }
  EXPECT_FALSE(normaliseRecoveryId(BytesView(sig).first(64)));
  auto shortSig = secp256k1Recover(digest, BytesView(sig).first(64));
  ASSERT_FALSE(shortSig);
  EXPECT_EQ(shortSig.error().text(), "invalid signature length 64, want 65");
}

TEST(Secp256k1Signature, HighSRecoversButDoesNotVerify) {
  auto key = keyOf("malleable");
  Hash256 digest = sha256(asBytes("twin"));
  RecoverableSignature sig = key.sign(digest);
  RecoverableSignature twin = sig;
  // If (r, s) is valid for a digest, so is (r, n - s), which anyone can compute without the key.
  // With the recovery id flipped as well, the twin leads back to the same signer.
  auto s = negateS(BytesView(sig).subspan(32, 32));
  std::copy(s.begin(), s.end(), twin.begin() + 32);
  twin[64] ^= 1;  // the twin belongs to -R, whose Y has the other parity

  EXPECT_FALSE(isLowS(twin));
  auto recovered = secp256k1Recover(digest, twin);
  ASSERT_TRUE(recovered);
  EXPECT_EQ(*recovered, key.publicKey());
  EXPECT_FALSE(secp256k1Verify(key.publicKey(), digest, BytesView(twin).first(64)));
}

TEST(Secp256k1Signature, IsLowSAtTheBoundary) {
  Bytes sig(64, 0);
  Bytes half = unhex("7fffffffffffffffffffffffffffffff5d576e7357a4501ddfe92f46681b20a0");
  std::copy(half.begin(), half.end(), sig.begin() + 32);
  EXPECT_TRUE(isLowS(sig));
  // Raises the last byte from 0xa0 to 0xa1, one above half the group order and so the smallest
  // high S.
  sig[63] += 1;
  EXPECT_FALSE(isLowS(sig));
  sig.push_back(0);
  EXPECT_FALSE(isLowS(sig));  // 65 bytes reads the same S
  EXPECT_FALSE(isLowS(Bytes(63, 0)));
}

TEST(Secp256k1Signature, RecoveryRefusesOutOfRangeScalars) {
  Hash256 digest = sha256(asBytes("x"));
  // The parts add up to 65 bytes: r equal to n, s equal to 1 and V equal to 0, so r alone is out
  // of range.
  Bytes sig = concat(unhex(kOrder), Bytes(31, 0), Bytes{1}, Bytes{0});  // r = n
  auto r = secp256k1Recover(digest, sig);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "invalid signature: r or s not below the group order");
  Bytes zero(65, 0);  // r = s = 0 parses but has no key
  auto z = secp256k1Recover(digest, zero);
  ASSERT_FALSE(z);
  EXPECT_EQ(z.error().text(), "signature recovery failed");
}

TEST(Secp256k1Signature, DerSignaturesVerifyAndAcceptHighS) {
  auto key = keyOf("libp2p identity");
  Hash256 digest = sha256(asBytes("noise-libp2p-static-key:"));
  Bytes sig = key.signDer(digest);
  EXPECT_EQ(sig[0], 0x30);
  EXPECT_TRUE(secp256k1VerifyDer(key.publicKey(), digest, sig));
  Hash256 other = digest;
  other[31] ^= 0x80;
  EXPECT_FALSE(secp256k1VerifyDer(key.publicKey(), other, sig));

  // The same signature in compact form, rebuilt in DER, and its high-S twin.
  RecoverableSignature compact = key.sign(digest);
  BytesView r = BytesView(compact).first(32);
  BytesView s = BytesView(compact).subspan(32, 32);
  // signDer and sign derive the same nonce from the same key and digest, so r and s match and the
  // two encodings must agree byte for byte.
  EXPECT_EQ(der(r, s), sig);
  auto highS = negateS(s);
  EXPECT_TRUE(secp256k1VerifyDer(key.publicKey(), digest, der(r, highS)));

  EXPECT_FALSE(secp256k1VerifyDer(key.publicKey(), digest, {}));
  // The DER header states the body length, so both a missing last byte and an extra one after the
  // end must be refused.
  EXPECT_FALSE(secp256k1VerifyDer(key.publicKey(), digest, BytesView(sig).first(sig.size() - 1)));
  Bytes trailing = sig;
  trailing.push_back(0);
  EXPECT_FALSE(secp256k1VerifyDer(key.publicKey(), digest, trailing));
}

TEST(Secp256k1PrivateKey, CopiesSignAlike) {
  auto key = keyOf("copy");
  Secp256k1PrivateKey copy = key;
  Hash256 digest = sha256(asBytes("d"));
  EXPECT_EQ(copy.sign(digest), key.sign(digest));
  // Assignment must replace the copied secret, so the two keys now sign the same digest
  // differently.
  copy = keyOf("other");
  EXPECT_NE(copy.sign(digest), key.sign(digest));
}

}  // namespace
}  // namespace korvel
