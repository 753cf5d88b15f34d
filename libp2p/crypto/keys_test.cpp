/*
 * Checks key decoding, encoding and signing against fixed published vectors, then against
 * independent implementations and damaged input. The table of marshalled key pairs is the shared,
 * read-only input: several tests walk it so that one loop body covers the four key types.
 * Signatures made through PrivateKey are verified by the matching PublicKey, and for secp256k1
 * also by OpenSSL, so a mistake made the same way in signing and verifying would still show. Tests
 * share no mutable state and can run in any order. OpenSSL objects are raw pointers that the tests
 * release by hand.
 */
#include "libp2p/crypto/keys.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <secp256k1.h>

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "crypto/sha256.h"
#include "util/hex.h"

namespace korvel::libp2p {
namespace {

// Takes upper and lower case digits, since the vectors below use both. Meant for literals known to
// be valid hex, as the result is unwrapped without a check.
Bytes hex(std::string_view h) { return hexDecode(h).value(); }
// Brings a vector to the lower case that hexEncode is compared in; without it the upper case
// private keys would fail on spelling alone.
std::string lower(std::string_view s) {
  std::string out(s);
  // The parameter is unsigned char because std::tolower has undefined behaviour for negative
  // values other than EOF, which a plain char can hold.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The published libp2p peer-id key vectors: marshalled private keys and the
// public keys they give.
constexpr std::string_view kEcdsaPrivate =
    "08031279307702010104203E5B1FE9712E6C314942A750BD67485DE3C1EFE85B1BFB520AE8F9AE3DFA4A4CA00A"
    "06082A8648CE3D030107A14403420004DE3D300FA36AE0E8F5D530899D83ABAB44ABF3161F162A4BC901D8E6EC"
    "DA020E8B6D5F8DA30525E71D6851510C098E5C47C646A597FB4DCEC034E9F77C409E62";
constexpr std::string_view kEcdsaPublic =
    "0803125b3059301306072a8648ce3d020106082a8648ce3d03010703420004de3d300fa36ae0e8f5d530899d83"
    "abab44abf3161f162a4bc901d8e6ecda020e8b6d5f8da30525e71d6851510c098e5c47c646a597fb4dcec034e9"
    "f77c409e62";
constexpr std::string_view kEd25519Private =
    "080112407e0830617c4a7de83925dfb2694556b12936c477a0e1feb2e148ec9da60fee7d1ed1e8fae2c4a144b8"
    "be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr std::string_view kEd25519Public =
    "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
constexpr std::string_view kSecp256k1Private =
    "0802122053DADF1D5A164D6B4ACDB15E24AA4C5B1D3461BDBD42ABEDB0A4404D56CED8FB";
constexpr std::string_view kSecp256k1Public =
    "08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99";
constexpr std::string_view kRsaPrivate =
    "080012ae123082092a0201000282020100e1beab071d08200bde24eef00d049449b07770ff9910257b2d7d5dda24"
    "2ce8f0e2f12e1af4b32d9efd2c090f66b0f29986dbb645dae9880089704a94e5066d594162ae6ee8892e6ec70701"
    "db0a6c445c04778eb3de1293aa1a23c3825b85c6620a2bc3f82f9b0c309bc0ab3aeb1873282bebd3da03c33e76c2"
    "1e9beb172fd44c9e43be32e2c99827033cf8d0f0c606f4579326c930eb4e854395ad941256542c793902185153c4"
    "74bed109d6ff5141ebf9cd256cf58893a37f83729f97e7cb435ec679d2e33901d27bb35aa0d7e20561da08885ef0"
    "abbf8e2fb48d6a5487047a9ecb1ad41fa7ed84f6e3e8ecd5d98b3982d2a901b4454991766da295ab78822add5612"
    "a2df83bcee814cf50973e80d7ef38111b1bd87da2ae92438a2c8cbcc70b31ee319939a3b9c761dbc13b5c086d6b6"
    "4bf7ae7dacc14622375d92a8ff9af7eb962162bbddebf90acb32adb5e4e4029f1c96019949ecfbfeffd7ac1e3fbc"
    "c6b6168c34be3d5a2e5999fcbb39bba7adbca78eab09b9bc39f7fa4b93411f4cc175e70c0a083e96bfaefb04a958"
    "0b4753c1738a6a760ae1afd851a1a4bdad231cf56e9284d832483df215a46c1c21bdf0c6cfe951c18f1ee4078c79"
    "c13d63edb6e14feaeffabc90ad317e4875fe648101b0864097e998f0ca3025ef9638cd2b0caecd3770ab54a1d9c6"
    "ca959b0f5dcbc90caeefc4135baca6fd475224269bbe1b02030100010282020100a472ffa858efd8588ce59ee264"
    "b957452f3673acdf5631d7bfd5ba0ef59779c231b0bc838a8b14cae367b6d9ef572c03c7883b0a3c652f5c24c316"
    "b1ccfd979f13d0cd7da20c7d34d9ec32dfdc81ee7292167e706d705efde5b8f3edfcba41409e642f8897357df5d3"
    "20d21c43b33600a7ae4e505db957c1afbc189d73f0b5d972d9aaaeeb232ca20eebd5de6fe7f29d01470354413cc9"
    "a0af1154b7af7c1029adcd67c74b4798afeb69e09f2cb387305e73a1b5f450202d54f0ef096fe1bde340219a1194"
    "d1ac9026e90b366cce0c59b239d10e4888f52ca1780824d39ae01a6b9f4dd6059191a7f12b2a3d8db3c2868cd4e5"
    "a5862b8b625a4197d52c6ac77710116ebd3ced81c4d91ad5fdfbed68312ebce7eea45c1833ca3acf7da2052820ea"
    "cf5c6b07d086dabeb893391c71417fd8a4b1829ae2cf60d1749d0e25da19530d889461c21da3492a8dc6ccac7de8"
    "3ac1c2185262c7473c8cc42f547cc9864b02a8073b6aa54a037d8c0de3914784e6205e83d97918b944f11b877b12"
    "084c0dd1d36592f8a4f8b8da5bb404c3d2c079b22b6ceabfbcb637c0dbe0201f0909d533f8bf308ada47aee641a0"
    "12a494d31b54c974e58b87f140258258bb82f31692659db7aa07e17a5b2a0832c24e122d3a8babcc9ee74cbb07d3"
    "058bb85b15f6f6b2674aba9fd34367be9782d444335fbed31e3c4086c652597c27104938b47fa10282010100e9fd"
    "f843c1550070ca711cb8ff28411466198f0e212511c3186623890c0071bf6561219682fe7dbdfd81176eba7c4fab"
    "a21614a20721e0fcd63768e6d925688ecc90992059ac89256e0524de90bf3d8a052ce6a9f6adafa712f3107a016e"
    "20c80255c9e37d8206d1bc327e06e66eb24288da866b55904fd8b59e6b2ab31bc5eab47e597093c63fab7872102d"
    "57b4c589c66077f534a61f5f65127459a33c91f6db61fc431b1ae90be92b4149a3255291baf94304e3efb77b1107"
    "b5a3bda911359c40a53c347ff9100baf8f36dc5cd991066b5bdc28b39ed644f404afe9213f4d31c9d4e40f3a5f5e"
    "3c39bebeb244e84137544e1a1839c1c8aaebf0c78a7fad590282010100f6fa1f1e6b803742d5490b7441152f5009"
    "70f46feb0b73a6e4baba2aaf3c0e245ed852fc31d86a8e46eb48e90fac409989dfee45238f97e8f1f8e83a136488"
    "c1b04b8a7fb695f37b8616307ff8a8d63e8cfa0b4fb9b9167ffaebabf111aa5a4344afbabd002ae8961c38c02da7"
    "6a9149abdde93eb389eb32595c29ba30d8283a7885218a5a9d33f7f01dbdf85f3aad016c071395491338ec318d39"
    "220e1c7bd69d3d6b520a13a30d745c102b827ad9984b0dd6aed73916ffa82a06c1c111e7047dcd2668f988a0570a"
    "71474992eecf416e068f029ec323d5d635fd24694fc9bf96973c255d26c772a95bf8b7f876547a5beabf86f06cd2"
    "1b67994f944e7a5493028201010095b02fd30069e547426a8bea58e8a2816f33688dac6c6f6974415af8402244a2"
    "2133baedf34ce499d7036f3f19b38eb00897c18949b0c5a25953c71aeeccfc8f6594173157cc854bd98f16dffe8f"
    "28ca13b77eb43a2730585c49fc3f608cd811bb54b03b84bddaa8ef910988567f783012266199667a546a18fd8827"
    "1fbf63a45ae4fd4884706da8befb9117c0a4d73de5172f8640b1091ed8a4aea3ed4641463f5ff6a5e3401ad7d0c9"
    "2811f87956d1fd5f9a1d15c7f3839a08698d9f35f9d966e5000f7cb2655d7b6c4adcd8a9d950ea5f61bb7c9a33c1"
    "7508f9baa313eecfee4ae493249ebe05a5d7770bbd3551b2eeb752e3649e0636de08e3d672e66cb90282010100ad"
    "93e4c31072b063fc5ab5fe22afacece775c795d0efdf7c704cfc027bde0d626a7646fc905bb5a80117e3ca49059a"
    "f14e0160089f9190065be9bfecf12c3b2145b211c8e89e42dd91c38e9aa23ca73697063564f6f6aa6590088a7387"
    "22df056004d18d7bccac62b3bafef6172fc2a4b071ea37f31eff7a076bcab7dd144e51a9da8754219352aef2c734"
    "78971539fa41de4759285ea626fa3c72e7085be47d554d915bbb5149cb6ef835351f231043049cd941506a034bf2"
    "f8767f3e1e42ead92f91cb3d75549b57ef7d56ac39c2d80d67f6a2b4ca192974bfc5060e2dd171217971002193db"
    "a12e7e4133ab201f07500a90495a38610279b13a48d54f0c99028201003e3a1ac0c2b67d54ed5c4bbe04a7db9910"
    "3659d33a4f9d35809e1f60c282e5988dddc964527f3b05e6cc890eab3dcb571d66debf3a5527704c87264b3954d7"
    "265f4e8d2c637dd89b491b9cf23f264801f804b90454d65af0c4c830d1aef76f597ef61b26ca857ecce9cb78d4f6"
    "c2218c00d2975d46c2b013fbf59b750c3b92d8d3ed9e6d1fd0ef1ec091a5c286a3fe2dead292f40f380065731e20"
    "79ebb9f2a7ef2c415ecbb488da98f3a12609ca1b6ec8c734032c8bd513292ff842c375d4acd1b02dfb206b24cd81"
    "5f8e2f9d4af8e7dea0370b19c1b23cc531d78b40e06e1119ee2e08f6f31c6e2e8444c568d13c5d451a291ae0c9f1"
    "d4f27d23b3a00d60ad";

constexpr std::string_view kRsaPublic =
    "080012a60430820222300d06092a864886f70d01010105000382020f003082020a0282020100e1beab071d08200b"
    "de24eef00d049449b07770ff9910257b2d7d5dda242ce8f0e2f12e1af4b32d9efd2c090f66b0f29986dbb645dae9"
    "880089704a94e5066d594162ae6ee8892e6ec70701db0a6c445c04778eb3de1293aa1a23c3825b85c6620a2bc3f8"
    "2f9b0c309bc0ab3aeb1873282bebd3da03c33e76c21e9beb172fd44c9e43be32e2c99827033cf8d0f0c606f45793"
    "26c930eb4e854395ad941256542c793902185153c474bed109d6ff5141ebf9cd256cf58893a37f83729f97e7cb43"
    "5ec679d2e33901d27bb35aa0d7e20561da08885ef0abbf8e2fb48d6a5487047a9ecb1ad41fa7ed84f6e3e8ecd5d9"
    "8b3982d2a901b4454991766da295ab78822add5612a2df83bcee814cf50973e80d7ef38111b1bd87da2ae92438a2"
    "c8cbcc70b31ee319939a3b9c761dbc13b5c086d6b64bf7ae7dacc14622375d92a8ff9af7eb962162bbddebf90acb"
    "32adb5e4e4029f1c96019949ecfbfeffd7ac1e3fbcc6b6168c34be3d5a2e5999fcbb39bba7adbca78eab09b9bc39"
    "f7fa4b93411f4cc175e70c0a083e96bfaefb04a9580b4753c1738a6a760ae1afd851a1a4bdad231cf56e9284d832"
    "483df215a46c1c21bdf0c6cfe951c18f1ee4078c79c13d63edb6e14feaeffabc90ad317e4875fe648101b0864097"
    "e998f0ca3025ef9638cd2b0caecd3770ab54a1d9c6ca959b0f5dcbc90caeefc4135baca6fd475224269bbe1b0203"
    "010001";

// Both hex fields hold whole protobufs, type field included, so they go to unmarshal and not to
// fromData. The views point at string literals and stay valid for the whole run.
struct Vector {
  KeyType type;
  std::string_view privateHex;
  std::string_view publicHex;
};
// Has one row for each KeyType value. A new key type needs a row here to be covered by the tests
// that loop over the table.
const Vector kVectors[] = {
    {KeyType::kEcdsa, kEcdsaPrivate, kEcdsaPublic},
    {KeyType::kEd25519, kEd25519Private, kEd25519Public},
    {KeyType::kSecp256k1, kSecp256k1Private, kSecp256k1Public},
    {KeyType::kRsa, kRsaPrivate, kRsaPublic},
};

// Approaches each public key from two sides, derived from the private key and decoded from its own
// bytes, and requires both to agree.
TEST(Keys, SpecVectorsGiveTheirPublicKeysAndMarshalBackByteForByte) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(keyTypeName(v.type));
    auto priv = PrivateKey::unmarshal(hex(v.privateHex));
    // Fatal, because the lines below dereference the result.
    ASSERT_TRUE(priv) << priv.error().text();
    EXPECT_EQ(priv->type(), v.type);
    // The exact bytes matter beyond equality: libp2p peer ids are computed from the serialised
    // public key, so another encoding of the same key would be another identity. The RSA row also
    // pins that the type field is written although its value is 0.
    EXPECT_EQ(hexEncode(priv->publicKey().marshal()), lower(v.publicHex));
    EXPECT_EQ(hexEncode(priv->marshal()), lower(v.privateHex));

    auto pub = PublicKey::unmarshal(hex(v.publicHex));
    ASSERT_TRUE(pub) << pub.error().text();
    EXPECT_EQ(*pub, priv->publicKey());
    EXPECT_EQ(hexEncode(pub->marshal()), lower(v.publicHex));
  }
}

TEST(Keys, SignaturesVerifyOnlyForTheirMessageAndKey) {
  // An Ed25519 key, so in the Ed25519 row the foreign key differs only in value, while in the
  // other rows it differs in type as well.
  auto other = PrivateKey::generateEd25519().value();
  for (const auto& v : kVectors) {
    SCOPED_TRACE(keyTypeName(v.type));
    auto priv = PrivateKey::unmarshal(hex(v.privateHex)).value();
    Bytes sig = priv.sign(asBytes("noise-libp2p-static-key:abc")).value();
    const PublicKey& pub = priv.publicKey();
    EXPECT_TRUE(pub.verify(asBytes("noise-libp2p-static-key:abc"), sig));
    // Same length as the signed message with only the last character changed, so the rejection has
    // to come from the content.
    EXPECT_FALSE(pub.verify(asBytes("noise-libp2p-static-key:abd"), sig));
    // Works on a copy because the intact signature is needed again for the check with the other
    // key.
    Bytes tampered = sig;
    // Flips one bit in the middle. For a 64-byte Ed25519 signature that is byte 32, the first byte
    // of S; in a DER signature it may hit a number or the structure, and either must be refused.
    tampered[tampered.size() / 2] ^= 0x04;
    EXPECT_FALSE(pub.verify(asBytes("noise-libp2p-static-key:abc"), tampered));
    // An empty signature has to come back as plain false, like any other malformed one.
    EXPECT_FALSE(pub.verify(asBytes("noise-libp2p-static-key:abc"), {}));
    EXPECT_FALSE(other.publicKey().verify(asBytes("noise-libp2p-static-key:abc"), sig));
  }
}

// An EVP key for the same secp256k1 point, so OpenSSL can check our signatures independently.
EVP_PKEY* opensslSecp256k1(const PublicKey& key) {
  // A local copy, since OSSL_PARAM takes a non-const pointer. It must outlive the
  // EVP_PKEY_fromdata call, because the parameter array refers to this buffer and doesn't copy it.
  Bytes point = key.data();
  // The length 0 for the group name makes OpenSSL measure the string itself, and the closing entry
  // marks the end of the array, which carries no count.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>("secp256k1"),
                                       0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  // Starts as null so that a failed import hands the caller a null pointer to test for.
  EVP_PKEY* out = nullptr;
  // EXPECT is used because the fatal ASSERT macros only compile in functions returning void.
  EXPECT_EQ(EVP_PKEY_fromdata_init(ctx), 1);
  EXPECT_EQ(EVP_PKEY_fromdata(ctx, &out, EVP_PKEY_PUBLIC_KEY, params), 1);
  EVP_PKEY_CTX_free(ctx);
  // Ownership passes to the caller, who must call EVP_PKEY_free.
  return out;
}

// Takes the message itself, not its digest, as OpenSSL does the hashing. A wrong signature and a
// failed setup both give false.
bool opensslVerifySha256(EVP_PKEY* key, BytesView msg, BytesView sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Compared with 1 because EVP_DigestVerify can return 0 for a mismatch and a negative value for
  // other errors, which would count as true in a plain condition.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// n - s on 32-byte big-endian numbers.
std::array<uint8_t, 32> negateModOrder(BytesView s) {
  // Most significant byte first, the same layout as s, so equal indexes line up in the
  // subtraction.
  static constexpr uint8_t kOrder[32] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                                         0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe,
                                         0xba, 0xae, 0xdc, 0xe6, 0xaf, 0x48, 0xa0, 0x3b,
                                         0xbf, 0xd2, 0x5e, 0x8c, 0xd0, 0x36, 0x41, 0x41};
  std::array<uint8_t, 32> out{};
  int borrow = 0;
  // Schoolbook subtraction from the least significant byte at index 31. If s ends in 0x50, the
  // first step is 0x41 - 0x50 = -15, stored as 241 (0xf1) with a borrow of 1 for byte 30. Needs 32
  // bytes with 0 < s < n, so no borrow is left at the end.
  for (int i = 31; i >= 0; --i) {
    int d = kOrder[i] - s[i] - borrow;
    borrow = d < 0 ? 1 : 0;
    out[i] = static_cast<uint8_t>(d + (borrow ? 256 : 0));
  }
  return out;
}

// Signs once, lets OpenSSL confirm the result, then rebuilds the same signature with the other S
// and expects both verifiers to accept it.
TEST(Keys, Secp256k1SignsSha256InDerWithLowSAndAcceptsHighS) {
  auto priv = PrivateKey::unmarshal(hex(kSecp256k1Private)).value();
  Bytes msg = toBytes("identify me");
  Bytes der = priv.sign(msg).value();
  ASSERT_EQ(der[0], 0x30);  // a DER SEQUENCE

  EVP_PKEY* ossl = opensslSecp256k1(priv.publicKey());
  ASSERT_NE(ossl, nullptr);
  // OpenSSL hashes with SHA-256 and expects DER, so success confirms both choices independently of
  // our own verify.
  EXPECT_TRUE(opensslVerifySha256(ossl, msg, der));

  secp256k1_ecdsa_signature sig;
  ASSERT_EQ(
      secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &sig, der.data(), der.size()),
      1);
  // The compact form is r then s, 32 bytes each and big-endian, so s starts at index 32.
  uint8_t compact[64];
  secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, compact, &sig);
  // Low S is at most n/2, whose first byte is 0x7f, so the top byte of s has to stay below 0x80.
  EXPECT_LT(compact[32], 0x80) << "S must be in the lower half";

  // The malleated twin (n - s) is what some signers produce; it must verify too.
  auto highS = negateModOrder(BytesView(compact + 32, 32));
  // Only s is replaced. With r unchanged, (r, n - s) is valid for the same message and key.
  std::copy(highS.begin(), highS.end(), compact + 32);
  ASSERT_EQ(secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &sig, compact), 1);
  // 72 bytes is the DER maximum here: 2 for the SEQUENCE header plus twice 2 + 33, where the 33rd
  // byte is the leading zero an integer needs when its top bit is set.
  uint8_t highDer[72];
  // Holds the capacity going in and the written length coming out, which is why later lines use it
  // and not sizeof.
  size_t highLen = sizeof(highDer);
  ASSERT_EQ(
      secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, highDer, &highLen, &sig),
      1);
  // Also shows that the twin was built correctly, so a failure on the next line points at our
  // verify.
  EXPECT_TRUE(opensslVerifySha256(ossl, msg, BytesView(highDer, highLen)));
  EXPECT_TRUE(priv.publicKey().verify(msg, BytesView(highDer, highLen)));
  EVP_PKEY_free(ossl);

  // A compact signature is not DER and must not verify.
  EXPECT_FALSE(priv.publicKey().verify(msg, BytesView(compact, 64)));
}

TEST(Keys, Secp256k1UncompressedPublicKeyBecomesCompressed) {
  auto priv = PrivateKey::generateSecp256k1().value();
  // Expands the stored 33-byte point to the uncompressed form of the same key, giving fromData an
  // input that differs only in encoding.
  auto point = Secp256k1PublicKey::parse(priv.publicKey().data()).value().uncompressed();
  auto pub = PublicKey::fromData(KeyType::kSecp256k1, point).value();
  EXPECT_EQ(pub, priv.publicKey());
  EXPECT_EQ(pub.data().size(), 33u);
  // 2 bytes for the type field, 2 for the data tag and length, 33 for the point.
  EXPECT_EQ(pub.marshal().size(), 37u);
}

TEST(Keys, Ed25519PrivateKeyForms) {
  Bytes data = hex(kEd25519Private);
  // Skips the 4 protobuf bytes before the data (type tag and value, data tag and length), leaving
  // seed and public key, 64 bytes in all.
  Bytes seedAndPub(data.begin() + 4, data.end());
  Bytes legacy = seedAndPub;
  // Appends the public half again to make the 96-byte form. The source is the separate seedAndPub
  // vector, as inserting a vector's own range into itself is not allowed.
  legacy.insert(legacy.end(), seedAndPub.begin() + 32, seedAndPub.end());
  auto fromLegacy = PrivateKey::fromData(KeyType::kEd25519, legacy).value();
  // The redundant copy is dropped on the way out: 96 bytes go in and the 64-byte form is written.
  EXPECT_EQ(hexEncode(fromLegacy.marshal()), kEd25519Private);

  Bytes badLegacy = legacy;
  // The last byte lies in the second public copy, so only the comparison of the two copies can
  // notice the change.
  badLegacy.back() ^= 1;
  EXPECT_EQ(PrivateKey::fromData(KeyType::kEd25519, badLegacy).error().text(),
            "invalid private key: Ed25519 public key copies differ");
  // With 64 bytes there is no second copy to compare; the public half has to be refused because it
  // no longer belongs to the seed.
  Bytes wrongPub = seedAndPub;
  wrongPub.back() ^= 1;
  EXPECT_FALSE(PrivateKey::fromData(KeyType::kEd25519, wrongPub));
  // A bare 32-byte seed is not an accepted form.
  EXPECT_FALSE(PrivateKey::fromData(KeyType::kEd25519, BytesView(seedAndPub).first(32)));
}

// Encodes in two passes: a null output asks for the length, then the buffer is filled. The key
// stays owned by the caller.
Bytes pkixOf(EVP_PKEY* key) {
  int len = i2d_PUBKEY(key, nullptr);
  Bytes out(static_cast<size_t>(len));
  // i2d_PUBKEY advances the pointer it is given past the written bytes, so it gets a separate
  // variable.
  uint8_t* p = out.data();
  i2d_PUBKEY(key, &p);
  return out;
}

TEST(Keys, RefusesMalformedAndUnsupportedKeys) {
  // Generated at run time and well formed, so that only its size, below the 2048-bit minimum, can
  // be the reason for refusal.
  EVP_PKEY* smallRsa = EVP_RSA_gen(1024);
  ASSERT_NE(smallRsa, nullptr);
  Bytes smallRsaDer = pkixOf(smallRsa);
  EVP_PKEY_free(smallRsa);
  // Valid PKIX on a curve that the ECDSA type doesn't take; secp256k1 keys have their own type and
  // raw point format.
  EVP_PKEY* k1 = EVP_EC_gen("secp256k1");
  ASSERT_NE(k1, nullptr);
  Bytes k1Der = pkixOf(k1);
  EVP_PKEY_free(k1);
  // Intact ECDSA data that serves two cases: offered under the RSA type, and with one extra byte
  // under its own type.
  Bytes ecdsaDer = PublicKey::unmarshal(hex(kEcdsaPublic)).value().data();
  Bytes ecdsaTrailing = ecdsaDer;
  ecdsaTrailing.push_back(0);

  // A null error means that only the refusal is checked and the wording is left open.
  struct Case {
    const char* name;
    KeyType type;
    Bytes data;
    const char* error;
  };
  // Some rows need explaining. Compressed x = 0 fails because y² = 7 has no solution in the
  // secp256k1 field. The hybrid row has the length of an uncompressed key but starts with 6
  // instead of 4. The cast to 7 is well defined since KeyType has a fixed underlying type of int.
  const Case cases[] = {
      {"short ed25519", KeyType::kEd25519, Bytes(31),
       "invalid public key: invalid Ed25519 public key length 31, want 32"},
      {"secp256k1 off the curve", KeyType::kSecp256k1, hex("02" + std::string(64, '0')), nullptr},
      {"secp256k1 hybrid form", KeyType::kSecp256k1, Bytes(65, 6), nullptr},
      {"small RSA", KeyType::kRsa, smallRsaDer,
       "invalid public key: RSA key of 1024 bits is too small"},
      {"ECDSA data as RSA", KeyType::kRsa, ecdsaDer,
       "invalid public key: RSA key data holds another kind of key"},
      {"ECDSA on secp256k1", KeyType::kEcdsa, k1Der,
       "invalid public key: ECDSA curve secp256k1 is not supported"},
      {"trailing bytes after DER", KeyType::kEcdsa, ecdsaTrailing,
       "invalid public key: ECDSA data is not a PKIX public key"},
      {"unknown type", static_cast<KeyType>(7), Bytes(32),
       "invalid public key: unknown key type 7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = PublicKey::fromData(c.type, c.data);
    // Has to be fatal, as the error is read next and exists only on failure.
    ASSERT_FALSE(key);
    if (c.error != nullptr) {
      EXPECT_EQ(key.error().text(), c.error);
    }
  }

  // Both key messages share the same two-field layout, so each string is tried as a public and as
  // a private key. The last one announces 0x20 = 32 data bytes and supplies none.
  const char* badProtobufs[] = {
      "",            // fields missing
      "0801",        // no data
      "120100",      // no type
      "0804120100",  // type 4 is not a key type
      "08011220",    // data cut short
  };
  for (const char* h : badProtobufs) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(PublicKey::unmarshal(hex(h)));
    EXPECT_FALSE(PrivateKey::unmarshal(hex(h)));
  }
  // A missing field is reported as a protobuf problem, before any message specific to the key
  // type.
  EXPECT_EQ(PrivateKey::unmarshal(hex("0801")).error().text(),
            "invalid private key: not a PrivateKey protobuf");
}

// Every truncation and single-byte change of the published public keys decodes or fails cleanly;
// what decodes marshals into a key that decodes again to the same key.
TEST(Keys, HostilePublicKeyBytesNeverBreakDecoding) {
  for (const auto& v : kVectors) {
    SCOPED_TRACE(keyTypeName(v.type));
    Bytes good = hex(v.publicHex);
    std::vector<Bytes> inputs;
    // Starts with the empty input and stops short of the full key. Only the RSA key exceeds 100
    // bytes, so it is sampled at every 7th length while the others are cut at each one.
    for (size_t n = 0; n < good.size(); n += (good.size() > 100 ? 7 : 1)) {
      inputs.emplace_back(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n));
    }
    for (size_t i = 0; i < good.size(); i += (good.size() > 100 ? 5 : 1)) {
      Bytes bad = good;
      // Flips the highest and lowest bit. In a varint the highest bit says that more bytes follow,
      // so a length such as 0x20 becomes 0xa1 and runs on into the data.
      bad[i] ^= 0x81;
      inputs.push_back(bad);
    }
    for (const auto& in : inputs) {
      auto key = PublicKey::unmarshal(in);
      // Refusal is a fine outcome here; inputs that do decode must meet the checks below.
      if (!key) continue;
      // Compares keys and not bytes, because the altered input may decode without being in the
      // form marshal() writes.
      EXPECT_EQ(PublicKey::unmarshal(key->marshal()).value(), *key);
      // 64 bytes is the right length for Ed25519. For the DER types the bytes don't start a
      // SEQUENCE, and an RSA signature would need at least 256.
      EXPECT_FALSE(key->verify(asBytes("m"), Bytes(64, 1)));
    }
  }
}

TEST(Keys, GeneratedKeysRoundTripThroughMarshal) {
  // Static member functions have ordinary function pointer types, and these two share a signature,
  // so the list can hold both.
  for (auto gen : {&PrivateKey::generateEd25519, &PrivateKey::generateSecp256k1}) {
    auto a = gen().value();
    auto b = gen().value();
    // Two calls in a row must not yield the same secret.
    EXPECT_FALSE(a == b);
    auto back = PrivateKey::unmarshal(a.marshal()).value();
    EXPECT_TRUE(back == a);
    EXPECT_EQ(back.publicKey(), a.publicKey());
    EXPECT_EQ(PublicKey::unmarshal(a.publicKey().marshal()).value(), a.publicKey());
  }
  // 4 protobuf bytes plus the 64-byte seed and public key, so the 96-byte form is never written
  // for a new key.
  EXPECT_EQ(PrivateKey::generateEd25519().value().marshal().size(), 68u);
}

}  // namespace
}  // namespace korvel::libp2p
