/*
 * Puts Ed25519, secp256k1, RSA and ECDSA keys behind the common PublicKey and PrivateKey handles.
 * Serialized keys enter through unmarshal, which reads the protobuf and passes type and data to
 * fromData; that validates them and builds the Impl for the type. Signing and verifying are then
 * virtual calls on a shared, const Impl. Each Impl holds the usable key next to its encoded data,
 * and marshal and equality work on the encoded data alone.
 */
#include "libp2p/crypto/keys.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <secp256k1.h>

#include "crypto/sha256.h"
#include "libp2p/crypto.pb.h"
#include "libp2p/multiformats/varint.h"

namespace korvel::libp2p {

namespace {

// Both limits are inclusive. They apply to private keys as well, since fromData passes those
// through evpPublicFromPkey too.
constexpr int kMinRsaBits = 2048;
constexpr int kMaxRsaBits = 8192;

namespace pb = ::libp2p::crypto::pb;

template <size_t N>
Bytes bytesOf(const std::array<uint8_t, N>& a) {
  return Bytes(a.begin(), a.end());
}

// Field 1 (varint) the type, field 2 (bytes) the data, in that order, minimal varints.
Bytes marshalKey(KeyType type, BytesView data) {
  Bytes out;
  // The 8 spare bytes cover two tags, a one-byte type and a length of up to five varint bytes.
  out.reserve(data.size() + 8);
  // A protobuf tag is the field number shifted left by 3 plus the wire type: 1 << 3 | 0 = 0x08,
  // and 2 << 3 | 2 = 0x12 below. A 32-byte key thus becomes 08, type, 12, 20 and the data, 36
  // bytes in all.
  out.push_back(0x08);
  appendUvarint(out, static_cast<uint64_t>(type));
  out.push_back(0x12);
  appendUvarint(out, data.size());
  append(out, data);
  return out;
}

// ---- OpenSSL helpers for RSA and ECDSA ----

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;
using SharedPkey = std::shared_ptr<EVP_PKEY>;

// Takes over the caller's reference. A null from a failed decode is fine: the result tests false,
// and EVP_PKEY_free ignores null.
SharedPkey share(EVP_PKEY* k) { return SharedPkey(k, PkeyFree()); }

// Anything other than kRsa maps to EC, so call this only for kRsa and kEcdsa.
int evpBaseId(KeyType type) { return type == KeyType::kRsa ? EVP_PKEY_RSA : EVP_PKEY_EC; }

// Checks what the key type allows: RSA sizes, and the usual NIST curves for ECDSA.
Result<void> checkEvpKey(KeyType type, EVP_PKEY* key) {
  // The DER names its own algorithm, independently of the type in the protobuf. Without this
  // check, an EC key labelled RSA would be accepted under the wrong type.
  if (EVP_PKEY_get_base_id(key) != evpBaseId(type)) {
    return failf("{} key data holds another kind of key", keyTypeName(type));
  }
  if (type == KeyType::kRsa) {
    int bits = EVP_PKEY_get_bits(key);
    if (bits < kMinRsaBits) return failf("RSA key of {} bits is too small", bits);
    if (bits > kMaxRsaBits) return failf("RSA key of {} bits is too big", bits);
    return {};
  }
  char group[64] = {};
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), &len) !=
      1) {
    return fail("ECDSA key without a named curve");
  }
  std::string_view name(group, len);
  // These are OpenSSL's names for the curves P-256, P-384 and P-521.
  if (name != "prime256v1" && name != "secp384r1" && name != "secp521r1") {
    return failf("ECDSA curve {} is not supported", name);
  }
  // Peers marshal EC points uncompressed.
  if (EVP_PKEY_set_utf8_string_param(key, OSSL_PKEY_PARAM_EC_POINT_CONVERSION_FORMAT,
                                     const_cast<char*>("uncompressed")) != 1) {
    return fail("ECDSA key: cannot set the point format");
  }
  return {};
}

Result<Bytes> pkixDer(EVP_PKEY* key) {
  // With a null output the call only returns the length. The second call writes and moves its
  // pointer past the end, so it gets the copy p.
  int len = i2d_PUBKEY(key, nullptr);
  if (len <= 0) return fail("cannot encode the public key");
  Bytes out(static_cast<size_t>(len));
  uint8_t* p = out.data();
  if (i2d_PUBKEY(key, &p) != len) return fail("cannot encode the public key");
  return out;
}

Result<Bytes> privateDer(EVP_PKEY* key) {
  int len = i2d_PrivateKey(key, nullptr);
  if (len <= 0) return fail("cannot encode the private key");
  // These bytes are secret. The buffer is moved into EvpPrivate, and the Impl destructor wipes it
  // there.
  Bytes out(static_cast<size_t>(len));
  uint8_t* p = out.data();
  if (i2d_PrivateKey(key, &p) != len) return fail("cannot encode the private key");
  return out;
}

bool evpVerify(EVP_PKEY* key, BytesView message, BytesView signature) {
  MdCtx ctx(EVP_MD_CTX_new());
  // With no options set, OpenSSL uses PKCS#1 v1.5 padding for RSA; for ECDSA the signature is DER.
  // evpSign starts with the same defaults, and the two must stay in step.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return false;
  }
  // Compare with 1 and not just for non-zero: OpenSSL may return a negative value on error, which
  // would otherwise count as a valid signature.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

Result<Bytes> evpSign(EVP_PKEY* key, BytesView message) {
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return fail("cannot start signing");
  }
  size_t len = 0;
  // Asks only for the largest possible signature size, used to allocate the buffer.
  if (EVP_DigestSign(ctx.get(), nullptr, &len, message.data(), message.size()) != 1) {
    return fail("signing failed");
  }
  Bytes sig(len);
  if (EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1) {
    return fail("signing failed");
  }
  // A DER-encoded ECDSA signature can be shorter than the maximum, and the second call has set len
  // to the real size.
  sig.resize(len);
  return sig;
}

// ---- secp256k1 signatures: DER on the wire, 64-byte compact for the signer ----

Result<Bytes> compactToDer(BytesView compact64) {
  secp256k1_ecdsa_signature sig;
  // Reads exactly 64 bytes whatever the view's size, so the caller must pass r and s in full
  // without the recovery byte. Parsing fails if either number is not below the group order.
  if (secp256k1_ecdsa_signature_parse_compact(secp256k1_context_static, &sig, compact64.data()) !=
      1) {
    return fail("secp256k1: bad signature from the signer");
  }
  // The longest case: two integers of 33 bytes (32 plus a leading zero) with 2 header bytes each,
  // inside a 2-byte sequence header, make 2 + 2 * 35 = 72.
  uint8_t der[72];
  size_t len = sizeof(der);
  if (secp256k1_ecdsa_signature_serialize_der(secp256k1_context_static, der, &len, &sig) != 1) {
    return fail("secp256k1: cannot encode the signature");
  }
  return Bytes(der, der + len);
}

// Strict DER in; high S is folded to low S, since other implementations may sign with it.
std::optional<std::array<uint8_t, 64>> derToLowSCompact(BytesView der) {
  secp256k1_ecdsa_signature sig;
  // The empty check has to come first, since an empty view may hold a null pointer, which
  // libsecp256k1 treats as a misuse of its API and not as a parse failure.
  if (der.empty() || secp256k1_ecdsa_signature_parse_der(secp256k1_context_static, &sig, der.data(),
                                                         der.size()) != 1) {
    return std::nullopt;
  }
  secp256k1_ecdsa_signature_normalize(secp256k1_context_static, &sig, &sig);
  std::array<uint8_t, 64> out{};
  secp256k1_ecdsa_signature_serialize_compact(secp256k1_context_static, out.data(), &sig);
  return out;
}

}  // namespace

std::string_view keyTypeName(KeyType type) {
  switch (type) {
    case KeyType::kRsa:
      return "RSA";
    case KeyType::kEd25519:
      return "Ed25519";
    case KeyType::kSecp256k1:
      return "Secp256k1";
    case KeyType::kEcdsa:
      return "ECDSA";
  }
  return "unknown";
}

// ---- public keys ----

struct PublicKey::Impl {
  Impl(KeyType t, Bytes d) : type(t), data(std::move(d)) {}
  virtual ~Impl() = default;
  virtual bool verify(BytesView message, BytesView signature) const = 0;
  KeyType type;
  // The Data field as marshal writes it. Equality compares it, so a subclass must store one fixed
  // encoding per key and not whatever bytes it was read from.
  Bytes data;
};

namespace {

struct Ed25519Public final : PublicKey::Impl {
  explicit Ed25519Public(const Ed25519PublicKey& k)
      : Impl(KeyType::kEd25519, bytesOf(k.bytes())), key(k) {}
  bool verify(BytesView message, BytesView signature) const override {
    return key.verify(message, signature);
  }
  Ed25519PublicKey key;
};

struct Secp256k1Public final : PublicKey::Impl {
  // Stores the compressed form whichever form was parsed, so the same key read from 33 or 65 bytes
  // compares equal.
  explicit Secp256k1Public(const Secp256k1PublicKey& k)
      : Impl(KeyType::kSecp256k1, bytesOf(k.compressed())), key(k) {}
  bool verify(BytesView message, BytesView signature) const override {
    auto compact = derToLowSCompact(signature);
    // The message is hashed with SHA-256 here, as Secp256k1Private::sign does. A signature that is
    // not valid DER counts as a failed verification.
    return compact && secp256k1Verify(key, sha256(message), *compact);
  }
  Secp256k1PublicKey key;
};

struct EvpPublic final : PublicKey::Impl {
  // The DER has to be the encoding of k, because verify uses the key while marshal and equality
  // use the bytes. evpPublicFromPkey derives one from the other.
  EvpPublic(KeyType t, Bytes der, SharedPkey k) : Impl(t, std::move(der)), key(std::move(k)) {}
  bool verify(BytesView message, BytesView signature) const override {
    return evpVerify(key.get(), message, signature);
  }
  SharedPkey key;
};

Result<std::shared_ptr<const PublicKey::Impl>> evpPublicFromPkey(KeyType type, SharedPkey key) {
  // Has to run before pkixDer, because for ECDSA it also switches the key to uncompressed points.
  // A key that arrived with a compressed point is then stored in the same form as its uncompressed
  // twin.
  if (auto ok = checkEvpKey(type, key.get()); !ok) return fail(ok.error());
  auto der = pkixDer(key.get());
  if (!der) return fail(der.error());
  return std::make_shared<const EvpPublic>(type, std::move(*der), std::move(key));
}

}  // namespace

Result<PublicKey> PublicKey::unmarshal(BytesView protobuf) {
  pb::PublicKey msg;
  // The partial parse does not log; required fields are checked here instead.
  if (!msg.ParsePartialFromArray(protobuf.data(), static_cast<int>(protobuf.size())) ||
      !msg.IsInitialized()) {
    return fail("invalid public key: not a PublicKey protobuf");
  }
  return fromData(static_cast<KeyType>(msg.type()), asBytes(msg.data()));
}

Result<PublicKey> PublicKey::fromData(KeyType type, BytesView data) {
  switch (type) {
    case KeyType::kEd25519: {
      auto key = Ed25519PublicKey::fromBytes(data);
      if (!key) return fail(wrap(key.error(), "invalid public key"));
      return fromEd25519(*key);
    }
    case KeyType::kSecp256k1: {
      auto key = Secp256k1PublicKey::parse(data);
      if (!key) return fail(wrap(key.error(), "invalid public key"));
      return fromSecp256k1(*key);
    }
    case KeyType::kRsa:
    case KeyType::kEcdsa: {
      if (data.empty()) return failf("invalid public key: empty {} data", keyTypeName(type));
      const uint8_t* p = data.data();
      // OpenSSL moves p past the bytes it used. The comparison with the end of the data then
      // refuses input with anything left over after a valid key.
      SharedPkey key = share(d2i_PUBKEY(nullptr, &p, static_cast<long>(data.size())));
      if (!key || p != data.data() + data.size()) {
        return failf("invalid public key: {} data is not a PKIX public key", keyTypeName(type));
      }
      auto impl = evpPublicFromPkey(type, std::move(key));
      if (!impl) return fail(wrap(impl.error(), "invalid public key"));
      return PublicKey(std::move(*impl));
    }
  }
  // Reached when the number cast to KeyType matches none of the cases, so the number itself is
  // reported.
  return failf("invalid public key: unknown key type {}", static_cast<int>(type));
}

PublicKey PublicKey::fromEd25519(const Ed25519PublicKey& key) {
  return PublicKey(std::make_shared<const Ed25519Public>(key));
}

PublicKey PublicKey::fromSecp256k1(const Secp256k1PublicKey& key) {
  return PublicKey(std::make_shared<const Secp256k1Public>(key));
}

KeyType PublicKey::type() const { return impl_->type; }
const Bytes& PublicKey::data() const { return impl_->data; }
Bytes PublicKey::marshal() const { return marshalKey(impl_->type, impl_->data); }

bool PublicKey::verify(BytesView message, BytesView signature) const {
  return impl_->verify(message, signature);
}

bool PublicKey::operator==(const PublicKey& o) const {
  // The type is compared as well, since equal bytes under two types are not the same key.
  return impl_->type == o.impl_->type && impl_->data == o.impl_->data;
}

// ---- private keys ----

struct PrivateKey::Impl {
  Impl(KeyType t, Bytes d, PublicKey pub)
      : type(t), data(std::move(d)), publicKey(std::move(pub)) {}
  // Runs when the last handle sharing this Impl goes away. OPENSSL_cleanse is used because a plain
  // memset just before the memory is freed may be optimized out.
  virtual ~Impl() { OPENSSL_cleanse(data.data(), data.size()); }
  virtual Result<Bytes> sign(BytesView message) const = 0;
  KeyType type;
  Bytes data;  // the Data field as marshal() writes it
  PublicKey publicKey;
};

namespace {

struct Ed25519Private final : PrivateKey::Impl {
  // The data is the 32-byte seed followed by the 32-byte public key, which is the 64-byte form
  // ed25519FromData reads back.
  explicit Ed25519Private(const Ed25519PrivateKey& k)
      : Impl(KeyType::kEd25519, bytesOf(k.seedAndPublic()), PublicKey::fromEd25519(k.publicKey())),
        key(k) {}
  Result<Bytes> sign(BytesView message) const override {
    auto sig = key.sign(message);
    if (!sig) return fail(sig.error());
    return Bytes(sig->begin(), sig->end());
  }
  Ed25519PrivateKey key;
};

struct Secp256k1Private final : PrivateKey::Impl {
  explicit Secp256k1Private(const Secp256k1PrivateKey& k)
      : Impl(KeyType::kSecp256k1, bytesOf(k.secretBytes()),
             PublicKey::fromSecp256k1(k.publicKey())),
        key(k) {}
  Result<Bytes> sign(BytesView message) const override {
    RecoverableSignature sig = key.sign(sha256(message));
    // Drops the 65th byte, the recovery id: the wire format is DER, and the verifier already has
    // the public key.
    return compactToDer(BytesView(sig).first(64));
  }
  Secp256k1PrivateKey key;
};

struct EvpPrivate final : PrivateKey::Impl {
  EvpPrivate(KeyType t, Bytes der, PublicKey pub, SharedPkey k)
      : Impl(t, std::move(der), std::move(pub)), key(std::move(k)) {}
  Result<Bytes> sign(BytesView message) const override { return evpSign(key.get(), message); }
  SharedPkey key;
};

Result<PrivateKey> ed25519FromData(BytesView data) {
  // 96 bytes are seed, public key and public key again. Bytes 32 to 63 must equal 64 to 95, after
  // which the first 64 are used like the newer form, and marshal then writes just those 64. Input
  // of any other length goes unchanged to fromSeedAndPublic.
  if (data.size() == 96) {
    // The older form repeats the public key; both copies must agree.
    if (!equal(data.subspan(32, 32), data.subspan(64, 32))) {
      return fail("invalid private key: Ed25519 public key copies differ");
    }
    data = data.first(64);
  }
  auto key = Ed25519PrivateKey::fromSeedAndPublic(data);
  if (!key) return fail(wrap(key.error(), "invalid private key"));
  return PrivateKey::fromEd25519(*key);
}

}  // namespace

Result<PrivateKey> PrivateKey::generateEd25519() {
  auto key = Ed25519PrivateKey::generate();
  if (!key) return fail(key.error());
  return fromEd25519(*key);
}

Result<PrivateKey> PrivateKey::generateSecp256k1() {
  auto key = Secp256k1PrivateKey::generate();
  if (!key) return fail(key.error());
  return fromSecp256k1(*key);
}

Result<PrivateKey> PrivateKey::unmarshal(BytesView protobuf) {
  pb::PrivateKey msg;
  bool ok = msg.ParsePartialFromArray(protobuf.data(), static_cast<int>(protobuf.size())) &&
            msg.IsInitialized();
  // Wipes the parsed secret on each way out, including a failed parse that may have filled data in
  // part. It must be declared after msg so that it is destroyed first, while the message still
  // exists. The returned key is already built by then and holds its own copy.
  struct Wipe {
    pb::PrivateKey& m;
    ~Wipe() { OPENSSL_cleanse(m.mutable_data()->data(), m.data().size()); }
  } wipe{msg};
  if (!ok) return fail("invalid private key: not a PrivateKey protobuf");
  return fromData(static_cast<KeyType>(msg.type()), asBytes(msg.data()));
}

Result<PrivateKey> PrivateKey::fromData(KeyType type, BytesView data) {
  switch (type) {
    case KeyType::kEd25519:
      return ed25519FromData(data);
    case KeyType::kSecp256k1: {
      auto key = Secp256k1PrivateKey::fromBytes(data);
      if (!key) return fail(wrap(key.error(), "invalid private key"));
      return fromSecp256k1(*key);
    }
    case KeyType::kRsa:
    case KeyType::kEcdsa: {
      if (data.empty()) return failf("invalid private key: empty {} data", keyTypeName(type));
      const uint8_t* p = data.data();
      // As in the public case, p must end exactly at the end of the data, so trailing bytes are
      // refused.
      SharedPkey key =
          share(d2i_PrivateKey(evpBaseId(type), nullptr, &p, static_cast<long>(data.size())));
      if (!key || p != data.data() + data.size()) {
        return failf("invalid private key: {} data does not decode", keyTypeName(type));
      }
      // The public half is taken from the private key itself and goes through the same size and
      // curve checks. The key is copied, not moved, because it is needed again below.
      auto pub = evpPublicFromPkey(type, key);
      if (!pub) return fail(wrap(pub.error(), "invalid private key"));
      // Encodes the decoded key anew instead of keeping the input bytes, so that marshal and
      // equality rest on OpenSSL's encoding.
      auto der = privateDer(key.get());
      if (!der) return fail(wrap(der.error(), "invalid private key"));
      return PrivateKey(std::make_shared<const EvpPrivate>(type, std::move(*der),
                                                           PublicKey(std::move(*pub)), key));
    }
  }
  return failf("invalid private key: unknown key type {}", static_cast<int>(type));
}

PrivateKey PrivateKey::fromEd25519(const Ed25519PrivateKey& key) {
  return PrivateKey(std::make_shared<const Ed25519Private>(key));
}

PrivateKey PrivateKey::fromSecp256k1(const Secp256k1PrivateKey& key) {
  return PrivateKey(std::make_shared<const Secp256k1Private>(key));
}

KeyType PrivateKey::type() const { return impl_->type; }
const PublicKey& PrivateKey::publicKey() const { return impl_->publicKey; }
Bytes PrivateKey::marshal() const { return marshalKey(impl_->type, impl_->data); }
Result<Bytes> PrivateKey::sign(BytesView message) const { return impl_->sign(message); }

bool PrivateKey::operator==(const PrivateKey& o) const {
  // The sizes must be compared first, because CRYPTO_memcmp reads the same number of bytes from
  // both sides. It takes equal time wherever the bytes differ, so the timing does not reveal how
  // much of a secret matched.
  return impl_->type == o.impl_->type && impl_->data.size() == o.impl_->data.size() &&
         CRYPTO_memcmp(impl_->data.data(), o.impl_->data.data(), impl_->data.size()) == 0;
}

}  // namespace korvel::libp2p
