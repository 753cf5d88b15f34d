#pragma once
// libp2p identity keys: the PublicKey / PrivateKey protobufs (field 1 key type, field 2 key
// data) and signing with each key type.
//
// Data by type:
//   Ed25519    public 32 raw bytes; private seed ‖ public (64; the older seed ‖ public ‖
//              public form of 96 is read when both copies agree); RFC 8032 signatures.
//   Secp256k1  public 33-byte compressed (a 65-byte uncompressed key is read and becomes the
//              compressed form); private 32-byte scalar; ECDSA over SHA-256 of the message,
//              DER-encoded, low S when signing (high S is accepted when verifying).
//   RSA        public PKIX DER; private PKCS#1 DER; RSASSA-PKCS1-v1_5 with SHA-256.
//              2048 to 8192 bits.
//   ECDSA      public PKIX DER; private SEC1 DER; ECDSA over SHA-256, DER-encoded.

#include <cstdint>
#include <memory>
#include <string_view>

#include "crypto/ed25519.h"
#include "crypto/secp256k1.h"
#include "util/bytes.h"
#include "util/error.h"

namespace korvel::libp2p {

enum class KeyType : int {
  kRsa = 0,
  kEd25519 = 1,
  kSecp256k1 = 2,
  kEcdsa = 3,
};

std::string_view keyTypeName(KeyType type);

class PublicKey {
 public:
  // A serialised PublicKey protobuf.
  static Result<PublicKey> unmarshal(BytesView protobuf);
  // The Data field of the given type.
  static Result<PublicKey> fromData(KeyType type, BytesView data);
  static PublicKey fromEd25519(const Ed25519PublicKey& key);
  static PublicKey fromSecp256k1(const Secp256k1PublicKey& key);

  KeyType type() const;
  // The Data field in its canonical form (what marshal() carries).
  const Bytes& data() const;
  // The deterministic protobuf: type then data, minimal varints, nothing else.
  Bytes marshal() const;

  // False for any signature that does not verify, malformed ones included.
  bool verify(BytesView message, BytesView signature) const;

  bool operator==(const PublicKey& o) const;

  struct Impl;

 private:
  friend class PrivateKey;
  explicit PublicKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

class PrivateKey {
 public:
  static Result<PrivateKey> generateEd25519();
  static Result<PrivateKey> generateSecp256k1();
  // A serialised PrivateKey protobuf.
  static Result<PrivateKey> unmarshal(BytesView protobuf);
  static Result<PrivateKey> fromData(KeyType type, BytesView data);
  static PrivateKey fromEd25519(const Ed25519PrivateKey& key);
  static PrivateKey fromSecp256k1(const Secp256k1PrivateKey& key);

  KeyType type() const;
  const PublicKey& publicKey() const;
  // The serialised PrivateKey protobuf; secret, for storing only. Ed25519 keys are written
  // in the 64-byte form.
  Bytes marshal() const;

  Result<Bytes> sign(BytesView message) const;

  // Same type and same secret.
  bool operator==(const PrivateKey& o) const;

  struct Impl;

 private:
  explicit PrivateKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace korvel::libp2p
