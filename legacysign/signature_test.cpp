/*
 * Checks signing, recovery, address comparison and hex reading with keys derived from fixed seeds,
 * so nothing depends on random input. Signatures made by signPayload or directly by the key are
 * verified as they are, then damaged in one way at a time to reach a particular error. Many checks
 * compare whole error texts, so rewording an error in the implementation breaks them.
 */
#include "legacysign/signature.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "crypto/eth_address.h"
#include "crypto/keccak.h"
#include "util/hex.h"

namespace korvel::legacysign {
namespace {

// Different seeds give unrelated, repeatable keys. The dereference relies on the digest of the
// seed being a valid secret.
Secp256k1PrivateKey keyOf(std::string_view seed) {
  return *Secp256k1PrivateKey::fromBytes(keccak256(asBytes(seed)));
}

std::string lowerAddress(const Secp256k1PrivateKey& key) {
  return "0x" + hexEncode(ethAddress(key.publicKey()));
}

// Touches only a to f, so the "x" of a prefix would stay lower case; callers add "0X" themselves
// where they want it.
std::string upperHex(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Group order n and n - s, to turn a low-S signature into its high-S twin.
Bytes highSTwin(BytesView sig) {
  static const Bytes kOrder =
      *hexDecode("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
  Bytes out(sig.begin(), sig.end());
  // Subtracts s from n byte by byte, from the least significant end (index 31), as both numbers
  // are big-endian. For example, 0x41 - 0x50 gives d = -15, so 241 is stored and 1 is borrowed
  // from the next byte.
  int borrow = 0;
  for (int i = 31; i >= 0; --i) {
    int d = kOrder[static_cast<size_t>(i)] - sig[32 + static_cast<size_t>(i)] - borrow;
    borrow = d < 0 ? 1 : 0;
    out[32 + static_cast<size_t>(i)] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  // Negating s flips the parity that V records, so V must flip too for the twin to recover the
  // same key.
  out[64] ^= 1;
  return out;
}

const std::string kPayload = R"({"a":1})";

TEST(SignPayload, SignsThePersonalHashOfTheKeccakAndReportsTheCompressedKey) {
  auto key = keyOf("signer");
  SignedPayload signed_ = signPayload(asBytes(kPayload), key);
  ASSERT_EQ(signed_.signature.size(), 132u);
  EXPECT_TRUE(signed_.signature.starts_with("0x"));
  EXPECT_EQ(signed_.signature, "0x" + hexEncode(*hexDecode(signed_.signature)));  // lower case
  EXPECT_EQ(signed_.publicKey, "0x" + hexEncode(key.publicKey().compressed()));

  Bytes sig = *decodeHex(signed_.signature);
  EXPECT_LE(sig[64], 1);
  // Recovering with both hash steps spelled out fixes what signPayload signs: the personal-sign
  // hash of the Keccak digest, not of the payload text.
  auto recovered = recoverSigner(domainHash(payloadHash(asBytes(kPayload))), sig);
  ASSERT_TRUE(recovered);
  EXPECT_EQ(*recovered, key.publicKey());
}

TEST(RecoverSigner, RefusesMalformedSignatures) {
  auto key = keyOf("signer");
  Hash256 hash = payloadHash(asBytes(kPayload));
  // recoverSigner takes whatever hash it is given, so signing the plain Keccak hash is enough
  // here.
  RecoverableSignature good = key.sign(hash);
  Bytes ethV(good.begin(), good.end());
  ethV[64] += 27;
  struct Case {
    Bytes sig;
    std::string want;
  };
  // Each signature passes the checks that come before the one it should fail. The high-S twin has
  // the right length and a V of 0 or 1, so only its S can be refused.
  const std::vector<Case> cases = {
      {Bytes(good.begin(), good.end() - 1), "invalid signature length"},
      {Bytes(66, 1), "invalid signature length"},
      {ethV, "invalid recovery id: must be 0 or 1"},
      {highSTwin(good), "signature S value exceeds half curve order (EIP-2)"},
  };
  for (const auto& c : cases) {
    auto got = recoverSigner(hash, c.sig);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(VerifyInfraSignature, ModesDecideWhichHashIsAccepted) {
  auto key = keyOf("gateway");
  Hash256 hash = payloadHash(asBytes(kPayload));
  std::string personal = signPayload(asBytes(kPayload), key).signature;
  // Signed without the EIP-191 step, which signPayload never omits.
  std::string raw = "0x" + hexEncode(key.sign(hash));
  std::string address = lowerAddress(key);
  struct Case {
    std::string sig;
    SigningMode mode;
    bool ok;
  };
  // Each strict mode refuses the other kind of signature, and the combined mode accepts both.
  const std::vector<Case> cases = {
      {personal, SigningMode::kPersonal, true},
      {personal, SigningMode::kRaw, false},
      {personal, SigningMode::kPersonalThenRaw, true},
      {raw, SigningMode::kPersonal, false},
      {raw, SigningMode::kRaw, true},
      {raw, SigningMode::kPersonalThenRaw, true},
  };
  for (const auto& c : cases) {
    auto got = verifyVersionedSignature(address, c.sig, asBytes(kPayload), c.mode);
    EXPECT_EQ(got.has_value(), c.ok) << c.sig << " mode " << static_cast<int>(c.mode);
    // The second condition keeps error() from being read when a call succeeds unexpectedly; the
    // EXPECT_EQ above has already reported that case.
    if (!c.ok && !got) {
      // Recovery under the wrong hash still gives a key, just not the signer's, hence an address
      // after "recovered=".
      EXPECT_TRUE(
          got.error().text().starts_with("signature does not match expected address: recovered=0x"))
          << got.error().text();
    }
  }
  EXPECT_TRUE(verifyInfraSignature(address, personal, asBytes(kPayload)));
  EXPECT_TRUE(verifyInfraSignature(address, raw, asBytes(kPayload)));
}

TEST(VerifyInfraSignature, AddressFormsAndFailureTexts) {
  auto key = keyOf("gateway");
  auto other = keyOf("someone else");
  std::string sig = signPayload(asBytes(kPayload), key).signature;
  std::string lower = lowerAddress(key);
  std::string checksummed = AccountAddress(key.publicKey());
  std::string hexDigits = sig.substr(2);

  // Lower case, checksummed, upper-case digits, "0X" and no prefix at all name the same account,
  // as both sides are compared in EIP-55 form.
  for (const std::string& address : {lower, checksummed, "0x" + upperHex(lower.substr(2)),
                                     "0X" + lower.substr(2), lower.substr(2)}) {
    EXPECT_TRUE(verifyInfraSignature(address, sig, asBytes(kPayload))) << address;
  }
  // Both prefixes, either alone, none, and upper-case digits read alike.
  for (const std::string& text :
       {"0x0X" + hexDigits, "0X" + hexDigits, hexDigits, "0x" + upperHex(hexDigits)}) {
    EXPECT_TRUE(verifyInfraSignature(lower, text, asBytes(kPayload))) << text;
  }

  Bytes ethV = *decodeHex(sig);
  ethV[64] += 27;
  std::string otherAddress = lowerAddress(other);
  struct Case {
    std::string address;
    std::string sig;
    std::string want;
  };
  // The encoding errors come from a non-hex digit, a repeated "0x" and an odd digit count. The
  // last two entries do decode, but to a V of 27 or 28 and to 64 bytes, so recovery fails and the
  // recovered address is empty.
  const std::vector<Case> cases = {
      {lower, "", "missing signature"},
      {lower, "0xzz", "invalid signature encoding"},
      {lower, "0x0x" + hexDigits, "invalid signature encoding"},
      {lower, "0x" + hexDigits + "0", "invalid signature encoding"},
      {otherAddress, sig,
       "signature does not match expected address: recovered=" + checksummed +
           " expected=" + otherAddress},
      // A bech32 address is never a match.
      {"korvel1qqqsyqcyq5rqwzqfpg9scrgwpugpzysnxx2cwz", sig,
       "signature does not match expected address: recovered=" + checksummed +
           " expected=korvel1qqqsyqcyq5rqwzqfpg9scrgwpugpzysnxx2cwz"},
      {lower, "0x" + hexEncode(ethV),
       "signature does not match expected address: recovered= expected=" + lower},
      {lower, sig.substr(0, sig.size() - 2),
       "signature does not match expected address: recovered= expected=" + lower},
  };
  for (const auto& c : cases) {
    auto got = verifyInfraSignature(c.address, c.sig, asBytes(kPayload));
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

TEST(RecoverMatchingSigner, ReportsTheLastFailedRecoveryOrNoMatch) {
  auto key = keyOf("k");
  Hash256 hash = payloadHash(asBytes(kPayload));
  Bytes sig = *decodeHex(signPayload(asBytes(kPayload), key).signature);
  // Refuses each key, so both candidates are recovered and rejected without any recovery error,
  // which leads to the general text.
  auto none = [](const Secp256k1PublicKey&) { return false; };
  auto got = recoverMatchingSigner(none, sig, hash, SigningMode::kPersonalThenRaw);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "signature does not match expected signer");

  Bytes bad = sig;
  // A V of 5 fails before any key exists, so the matcher is not called and the recovery error
  // comes back.
  bad[64] = 5;
  got = recoverMatchingSigner(none, bad, hash, SigningMode::kPersonalThenRaw);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "invalid recovery id: must be 0 or 1");

  auto isKey = [&key](const Secp256k1PublicKey& k) { return k == key.publicKey(); };
  EXPECT_TRUE(recoverMatchingSigner(isKey, sig, hash, SigningMode::kPersonal));
  // The signature covers the personal-sign hash, so under kRaw another key is recovered and the
  // matcher turns it down.
  EXPECT_FALSE(recoverMatchingSigner(isKey, sig, hash, SigningMode::kRaw));
}

TEST(PublicKeyAddress, CompressedAndUncompressedKeys) {
  auto key = keyOf("k");
  std::string want = AccountAddress(key.publicKey());
  EXPECT_EQ(*PublicKeyAddress("0x" + hexEncode(key.publicKey().compressed())), want);
  // The address depends on the key and not on its encoding, so the 65-byte form gives the same
  // result as the 33-byte one.
  EXPECT_EQ(*PublicKeyAddress(hexEncode(key.publicKey().uncompressed())), want);
  EXPECT_EQ(*PublicKeyAddress("0X" + upperHex(hexEncode(key.publicKey().compressed()))), want);

  // 64 digits are 32 bytes, one short of a compressed key.
  EXPECT_EQ(PublicKeyAddress("0x" + std::string(64, '1')).error().text(),
            "invalid public key length");
  EXPECT_FALSE(PublicKeyAddress("0xnothex"));
  // Length and leading 0x02 are those of a compressed key, so the refusal has to come from the key
  // parser: the curve has no point with x = 7.
  Bytes notOnCurve(33, 0);
  notOnCurve[0] = 0x02;
  notOnCurve[32] = 0x07;
  EXPECT_FALSE(PublicKeyAddress(hexEncode(notOnCurve)));
}

TEST(AddressForms, NormalizeAndChecksum) {
  const std::string checksummed = "0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed";
  const std::string lower = "0x5aaeb6053f3e94c9b9a09f33669435e7ef1beaed";
  EXPECT_EQ(NormalizeAddress(lower), checksummed);
  EXPECT_EQ(NormalizeAddress("0X5AAEB6053F3E94C9B9A09F33669435E7EF1BEAED"), checksummed);
  EXPECT_EQ(NormalizeAddress(lower.substr(2)), checksummed);
  // NormalizeAddress does not trim, so the leading space makes the text unparsable and it comes
  // back unchanged. checksumAddress, below, does trim.
  EXPECT_EQ(NormalizeAddress(" " + lower), " " + lower);
  EXPECT_EQ(NormalizeAddress("korvel1abc"), "korvel1abc");

  EXPECT_EQ(checksumAddress(lower), checksummed);
  EXPECT_EQ(checksumAddress("  " + lower + "\n"), checksummed);
  // 40 bare digits, accepted by NormalizeAddress above, are too short here. The next text has 41
  // characters, and the last has the right length but digits that are not hex.
  EXPECT_EQ(checksumAddress(lower.substr(2)), "");
  EXPECT_EQ(checksumAddress(lower.substr(0, 41)), "");
  EXPECT_EQ(checksumAddress("0xzz" + lower.substr(4)), "");
}

TEST(DecodeHex, PrefixesAreReadOnceEach) {
  EXPECT_EQ(*decodeHex("0x0Xab"), Bytes{0xab});
  EXPECT_EQ(*decodeHex("0XAB"), Bytes{0xab});
  EXPECT_EQ(*decodeHex("ab"), Bytes{0xab});
  // Empty text is a valid encoding of no bytes, not an error; callers that need content check for
  // it themselves.
  EXPECT_EQ(*decodeHex(""), Bytes{});
  // The prefixes are read in one order only, "0x" before "0X". The next line adds a third prefix,
  // and the last has an odd number of digits.
  EXPECT_FALSE(decodeHex("0X0xab"));
  EXPECT_FALSE(decodeHex("0x0X0Xab"));
  EXPECT_FALSE(decodeHex("0xabc"));
}

}  // namespace
}  // namespace korvel::legacysign
