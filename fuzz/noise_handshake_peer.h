#pragma once
// The other side of a Noise XX handshake, on fixed keys, for the fuzz target and its seed
// generator: it answers our side's messages by the book and carries the payload it is given.

#include <array>
#include <optional>

#include "crypto/ed25519.h"
#include "crypto/x25519.h"
#include "libp2p/crypto/keys.h"
#include "libp2p/noise.pb.h"
#include "libp2p/noise/cipher_state.h"
#include "libp2p/noise/handshake.h"

namespace korvel::fuzz {

inline X25519PrivateKey fixedX25519(uint8_t fill) {
  std::array<uint8_t, 32> secret;
  secret.fill(fill);
  return *X25519PrivateKey::fromBytes(secret);
}

inline libp2p::PrivateKey fixedIdentity() {
  std::array<uint8_t, 32> seed;
  seed.fill(0x5e);
  return libp2p::PrivateKey::fromEd25519(*Ed25519PrivateKey::fromSeed(seed));
}

// The payload an honest peer with fixedIdentity() and static key s sends.
inline Bytes honestPayload(const X25519PrivateKey& s) {
  const auto id = fixedIdentity();
  auto sig = id.sign(concat(asBytes(libp2p::noise::kSignaturePrefix), s.publicKey()));
  ::libp2p::noise::pb::NoiseHandshakePayload pb;
  const Bytes key = id.publicKey().marshal();
  pb.set_identity_key(key.data(), key.size());
  pb.set_identity_sig(sig->data(), sig->size());
  return toBytes(pb.SerializeAsString());
}

inline Bytes noiseFrame(const Bytes& msg) {
  Bytes out;
  libp2p::noise::appendNoiseLength(out, msg.size());
  append(out, msg);
  return out;
}

class NoisePeer {
 public:
  NoisePeer()
      : ss_(asBytes(libp2p::noise::kProtocolName)), s_(fixedX25519(0x11)), e_(fixedX25519(0x22)) {
    ss_.mixHash({});
  }
  const X25519PrivateKey& staticKey() const { return s_; }

  // Initiator: "-> e".
  Bytes first() {
    Bytes msg(e_.publicKey().begin(), e_.publicKey().end());
    ss_.mixHash(e_.publicKey());
    (void)ss_.encryptAndHash({}, msg);
    return noiseFrame(msg);
  }
  // Initiator: reads "<- e, ee, s, es, payload" and answers "-> s, se, payload"; nullopt when
  // the responder's message does not check out.
  std::optional<Bytes> third(BytesView msg2, BytesView payload) {
    if (msg2.size() < 32 + 32 + 16) return std::nullopt;
    const BytesView re = msg2.first(32);
    ss_.mixHash(re);
    if (!mix(e_, re)) return std::nullopt;
    auto rs = ss_.decryptAndHash(msg2.subspan(32, 48));
    if (!rs || !mix(e_, *rs)) return std::nullopt;
    if (!ss_.decryptAndHash(msg2.subspan(80))) return std::nullopt;
    Bytes msg;
    if (!ss_.encryptAndHash(s_.publicKey(), msg) || !mix(s_, re) ||
        !ss_.encryptAndHash(payload, msg)) {
      return std::nullopt;
    }
    if (!startTransport(true)) return std::nullopt;
    return noiseFrame(msg);
  }
  // Responder: reads "-> e" and answers "<- e, ee, s, es, payload".
  std::optional<Bytes> second(BytesView msg1, BytesView payload) {
    if (msg1.size() < 32) return std::nullopt;
    const BytesView re = msg1.first(32);
    ss_.mixHash(re);
    if (!ss_.decryptAndHash(msg1.subspan(32))) return std::nullopt;
    Bytes msg(e_.publicKey().begin(), e_.publicKey().end());
    ss_.mixHash(e_.publicKey());
    if (!mix(e_, re) || !ss_.encryptAndHash(s_.publicKey(), msg) || !mix(s_, re) ||
        !ss_.encryptAndHash(payload, msg)) {
      return std::nullopt;
    }
    return noiseFrame(msg);
  }

  // A transport frame once the handshake is done (the initiator's side).
  Bytes seal(BytesView plaintext) {
    Bytes sealed;
    (void)send_.encrypt({}, plaintext, sealed);
    return noiseFrame(sealed);
  }

 private:
  bool startTransport(bool initiator) {
    auto ciphers = ss_.split();
    if (!ciphers) return false;
    send_ = initiator ? std::move(ciphers->first) : std::move(ciphers->second);
    return true;
  }

  bool mix(const X25519PrivateKey& ours, BytesView theirs) {
    auto shared = ours.sharedSecret(theirs);
    return shared && ss_.mixKey(*shared).has_value();
  }

  libp2p::noise::SymmetricState ss_;
  X25519PrivateKey s_;
  X25519PrivateKey e_;
  libp2p::noise::CipherState send_;
};

}  // namespace korvel::fuzz
