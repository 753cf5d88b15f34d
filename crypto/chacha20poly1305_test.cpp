/*
 * Tests the ChaCha20-Poly1305 wrapper against a published vector and at its edges. The constants
 * below hold one complete message, which the tests share: they seal and open it, alter the inputs
 * of open one at a time, run it in place, and offer output buffers one byte too small.
 */
#include "crypto/chacha20poly1305.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "util/hex.h"

namespace korvel {
namespace {

// For literals known to be valid, since the result is unwrapped without a check.
Bytes hex(std::string_view h) { return hexDecode(h).value(); }

// The literal must decode to at most N bytes, because the copy has no bound of its own; a shorter
// one leaves zeros at the end.
template <size_t N>
std::array<uint8_t, N> arr(std::string_view h) {
  Bytes b = hex(h);
  std::array<uint8_t, N> a{};
  std::copy(b.begin(), b.end(), a.begin());
  return a;
}

// RFC 8439 section 2.8.2.
const auto kKey = arr<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
const auto kNonce = arr<12>("070000004041424344454647");
const Bytes kAad = hex("50515253c0c1c2c3c4c5c6c7");
constexpr std::string_view kPlain =
    "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, "
    "sunscreen would be it.";
// The last literal line is the 16-byte tag; the lines before it are the 114 bytes of ciphertext.
constexpr std::string_view kSealed =
    "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92"
    "728b1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b"
    "4831d7bc3ff4def08e4b7a9de576d26586cec64b6116"
    "1ae10b594f09e26a7e902ecbd0600691";

TEST(ChaCha20Poly1305, MatchesRfc8439Vector) {
  auto aead = ChaCha20Poly1305::create(kKey).value();
  EXPECT_EQ(hexEncode(aead.seal(kNonce, kAad, asBytes(kPlain)).value()), kSealed);
  EXPECT_EQ(toString(aead.open(kNonce, kAad, hex(kSealed)).value()), kPlain);
}

TEST(ChaCha20Poly1305, OpenRefusesAnyChange) {
  auto aead = ChaCha20Poly1305::create(kKey).value();
  Bytes sealed = hex(kSealed);
  // The first five cases each spoil one input and keep the others valid, so a refusal can be
  // traced to that input.
  struct Case {
    const char* name;
    Bytes sealed;
    Bytes aad;
    ChaCha20Poly1305::Nonce nonce;
  };
  Bytes flippedCipher = sealed;
  flippedCipher[3] ^= 0x80;
  Bytes flippedTag = sealed;
  flippedTag.back() ^= 0x01;
  auto otherNonce = kNonce;
  // Changes one bit in the last of the 12 nonce bytes.
  otherNonce[11] ^= 1;
  Case cases[] = {
      {"ciphertext", flippedCipher, kAad, kNonce},
      {"tag", flippedTag, kAad, kNonce},
      {"aad", sealed, hex("50515253c0c1c2c3c4c5c6c8"), kNonce},
      {"nonce", sealed, kAad, otherNonce},
      {"truncated", Bytes(sealed.begin(), sealed.end() - 1), kAad, kNonce},
      {"shorter than a tag", Bytes(15), kAad, kNonce},
  };
  // The cases share one object, so each open after the first also runs on a context whose previous
  // use was refused.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(aead.open(c.nonce, c.aad, c.sealed));
  }
  // The context stays usable after a failure.
  EXPECT_EQ(toString(aead.open(kNonce, kAad, sealed).value()), kPlain);
}

TEST(ChaCha20Poly1305, InPlaceAndEmptyMessages) {
  auto aead = ChaCha20Poly1305::create(kKey).value();
  Bytes buf(kPlain.begin(), kPlain.end());
  // Growing to 114 + 16 = 130 bytes keeps the plaintext at the front and makes room for the tag.
  buf.resize(kPlain.size() + ChaCha20Poly1305::kTagSize);
  size_t n = aead.seal(kNonce, kAad, BytesView(buf).first(kPlain.size()), buf).value();
  EXPECT_EQ(hexEncode(BytesView(buf).first(n)), kSealed);
  // Decrypts over its own input; m is 114, and the old tag bytes stay behind it.
  size_t m = aead.open(kNonce, kAad, BytesView(buf).first(n), buf).value();
  EXPECT_EQ(asChars(BytesView(buf).first(m)), kPlain);

  // Noise sends empty payloads: only a tag.
  Bytes tagOnly = aead.seal(kNonce, {}, {}).value();
  EXPECT_EQ(tagOnly.size(), ChaCha20Poly1305::kTagSize);
  EXPECT_TRUE(aead.open(kNonce, {}, tagOnly).value().empty());
}

TEST(ChaCha20Poly1305, RefusesShortOutputBuffers) {
  auto aead = ChaCha20Poly1305::create(kKey).value();
  // 129 bytes, one short of the 130 that seal needs.
  Bytes out(kPlain.size() + ChaCha20Poly1305::kTagSize - 1);
  EXPECT_FALSE(aead.seal(kNonce, kAad, asBytes(kPlain), out));
  Bytes sealed = hex(kSealed);
  // 113 bytes, one short of the plaintext.
  Bytes small(sealed.size() - ChaCha20Poly1305::kTagSize - 1);
  EXPECT_FALSE(aead.open(kNonce, kAad, sealed, small));
}

}  // namespace
}  // namespace korvel
