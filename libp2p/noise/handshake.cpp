/*
 * Runs the three-message XX exchange over a raw stream, as dialler or listener, and returns a
 * NoiseConn with the peer's verified identity. Both coroutines must feed the same keys, secrets
 * and ciphertexts to their SymmetricState in the same order, or the next tag does not open. The
 * Noise static key is generated anew for each handshake; the lasting identity key only signs it,
 * in the payload that makePayload builds and checkPayload verifies. An error at any step ends the
 * handshake before a NoiseConn exists.
 */
#include "libp2p/noise/handshake.h"

#include "crypto/x25519.h"
#include "libp2p/io/net_error.h"
#include "libp2p/noise.pb.h"

namespace korvel::libp2p::noise {

namespace {

constexpr size_t kKeySize = 32;

Error handshakeError(std::string text) {
  return netError(NetErrc::kProtocol, "noise handshake: " + std::move(text));
}

Result<Bytes> makePayload(const PrivateKey& identity, const X25519Key& staticPublic) {
  // checkPayload rebuilds these same bytes, prefix and then static key, so the two must change
  // together.
  auto sig = identity.sign(concat(asBytes(kSignaturePrefix), staticPublic));
  if (!sig) return fail(wrap(sig.error(), "noise handshake: sign static key"));
  ::libp2p::noise::pb::NoiseHandshakePayload pb;
  Bytes key = identity.publicKey().marshal();
  pb.set_identity_key(key.data(), key.size());
  pb.set_identity_sig(sig->data(), sig->size());
  std::string out = pb.SerializeAsString();
  return toBytes(out);
}

// The remote identity from its payload, checked against the Noise static key it sent.
Result<std::pair<PublicKey, PeerId>> checkPayload(BytesView payload, BytesView remoteStatic) {
  ::libp2p::noise::pb::NoiseHandshakePayload pb;
  if (!pb.ParseFromArray(payload.data(), static_cast<int>(payload.size()))) {
    return fail(handshakeError("payload does not decode"));
  }
  if (!pb.has_identity_key() || !pb.has_identity_sig()) {
    return fail(handshakeError("payload lacks the identity key or its signature"));
  }
  auto key = PublicKey::unmarshal(asBytes(pb.identity_key()));
  if (!key) return fail(handshakeError("identity key: " + key.error().text()));
  // remoteStatic is the key this handshake decrypted, so a payload copied from another session
  // fails here: it signs a different static key.
  if (!key->verify(concat(asBytes(kSignaturePrefix), remoteStatic), asBytes(pb.identity_sig()))) {
    return fail(handshakeError("identity signature does not verify"));
  }
  // The id is derived from the verified key and not read from the payload.
  return std::pair{*key, PeerId::fromPublicKey(*key)};
}

Task<Result<>> writeFrame(ByteStream& s, const Bytes& msg) {
  // The length prefix has two bytes, so a size above 65535 would lose its upper bits.
  if (msg.size() > kMaxFrame) co_return fail(handshakeError("message too large"));
  Bytes out;
  out.reserve(msg.size() + 2);
  appendNoiseLength(out, msg.size());
  append(out, msg);
  co_return co_await s.write(out);
}

Result<X25519Key> dh(const X25519PrivateKey& ours, BytesView theirs) {
  auto r = ours.sharedSecret(theirs);
  if (!r) return fail(handshakeError(r.error().text()));
  return *r;
}

}  // namespace

Task<Result<SecuredConn>> secureOutbound(std::shared_ptr<ByteStream> raw,
                                         const PrivateKey& identity,
                                         std::optional<PeerId> expected) {
  // One reader serves the whole handshake, because it may take in more than the current frame;
  // what it still holds at the end goes to the NoiseConn through takeBuffered.
  auto reader = std::make_unique<BufferedReader>(raw, 4096);
  SymmetricState ss(asBytes(kProtocolName));
  ss.mixHash({});  // empty prologue
  auto s = X25519PrivateKey::generate();
  auto e = X25519PrivateKey::generate();
  if (!s || !e) co_return fail(handshakeError("key generation failed"));

  // -> e
  Bytes msg1(e->publicKey().begin(), e->publicKey().end());
  ss.mixHash(e->publicKey());
  // There is no key yet, so this appends nothing and only hashes the empty payload. The listener
  // does the same when it passes the rest of the first message to decryptAndHash.
  if (auto r = ss.encryptAndHash({}, msg1); !r) co_return fail(r.error());
  if (auto w = co_await writeFrame(*raw, msg1); !w) co_return fail(w.error());

  // <- e, ee, s, es, payload
  auto msg2 = co_await readNoiseFrame(*reader);
  if (!msg2) co_return fail(msg2.error());
  // The ephemeral key takes 32 bytes and the sealed static key 32 + 16, so the subspans below need
  // 80. A payload too short for its own tag is refused later, in decrypt.
  if (msg2->size() < kKeySize + kKeySize + kTagSize)
    co_return fail(handshakeError("second message too short"));
  BytesView m2(*msg2);
  BytesView re = m2.subspan(0, kKeySize);
  ss.mixHash(re);
  auto ee = dh(*e, re);
  if (!ee) co_return fail(ee.error());
  // This gives the cipher its first key: what follows is encrypted, starting with the listener's
  // static key.
  if (auto r = ss.mixKey(*ee); !r) co_return fail(r.error());
  auto rs = ss.decryptAndHash(m2.subspan(kKeySize, kKeySize + kTagSize));
  if (!rs) co_return fail(handshakeError(rs.error().text()));
  // The first letter names the dialler's key and the second the listener's: es pairs the dialler's
  // ephemeral with the listener's static key, so secureInbound computes it from s.
  auto es = dh(*e, *rs);
  if (!es) co_return fail(es.error());
  if (auto r = ss.mixKey(*es); !r) co_return fail(r.error());
  auto payload2 = ss.decryptAndHash(m2.subspan(2 * kKeySize + kTagSize));
  if (!payload2) co_return fail(handshakeError(payload2.error().text()));
  auto remote = checkPayload(*payload2, *rs);
  if (!remote) co_return fail(remote.error());
  // Compared before the third message goes out, so an unexpected peer does not learn our identity.
  if (expected && remote->second != *expected) {
    co_return fail(handshakeError(fmt::format("peer id mismatch: expected {}, got {}",
                                              expected->toString(), remote->second.toString())));
  }

  // -> s, se, payload
  auto payload3 = makePayload(identity, s->publicKey());
  if (!payload3) co_return fail(payload3.error());
  Bytes msg3;
  // Still sealed under the key from es, whose nonce 0 went to the second message's payload, so
  // this takes nonce 1. The se step then sets a new key for our payload.
  if (auto r = ss.encryptAndHash(s->publicKey(), msg3); !r) co_return fail(r.error());
  auto se = dh(*s, re);
  if (!se) co_return fail(se.error());
  if (auto r = ss.mixKey(*se); !r) co_return fail(r.error());
  if (auto r = ss.encryptAndHash(*payload3, msg3); !r) co_return fail(r.error());
  if (auto w = co_await writeFrame(*raw, msg3); !w) co_return fail(w.error());

  auto ciphers = ss.split();
  if (!ciphers) co_return fail(ciphers.error());
  auto conn = std::make_shared<NoiseConn>(raw, reader->takeBuffered(), std::move(ciphers->first),
                                          std::move(ciphers->second));
  co_return SecuredConn{std::move(conn), remote->first, remote->second};
}

Task<Result<SecuredConn>> secureInbound(std::shared_ptr<ByteStream> raw,
                                        const PrivateKey& identity) {
  auto reader = std::make_unique<BufferedReader>(raw, 4096);
  SymmetricState ss(asBytes(kProtocolName));
  // An empty prologue still changes h_, which becomes its own SHA-256, so a side that left this
  // out could not open the other's first tag.
  ss.mixHash({});
  auto s = X25519PrivateKey::generate();
  auto e = X25519PrivateKey::generate();
  if (!s || !e) co_return fail(handshakeError("key generation failed"));

  // -> e
  auto msg1 = co_await readNoiseFrame(*reader);
  if (!msg1) co_return fail(msg1.error());
  if (msg1->size() < kKeySize) co_return fail(handshakeError("first message too short"));
  BytesView m1(*msg1);
  BytesView re = m1.subspan(0, kKeySize);
  ss.mixHash(re);
  // The initiator sends no payload in the first message; whatever is there is hashed.
  if (auto p = ss.decryptAndHash(m1.subspan(kKeySize)); !p) co_return fail(p.error());
  Bytes reKey(re.begin(), re.end());

  // <- e, ee, s, es, payload
  auto payload2 = makePayload(identity, s->publicKey());
  if (!payload2) co_return fail(payload2.error());
  Bytes msg2(e->publicKey().begin(), e->publicKey().end());
  ss.mixHash(e->publicKey());
  // From here the steps mirror what secureOutbound does on reading this message: key from ee,
  // sealed static key, key from es, sealed payload. Swapping two of them would leave the peers
  // with different state.
  auto ee = dh(*e, reKey);
  if (!ee) co_return fail(ee.error());
  if (auto r = ss.mixKey(*ee); !r) co_return fail(r.error());
  if (auto r = ss.encryptAndHash(s->publicKey(), msg2); !r) co_return fail(r.error());
  auto es = dh(*s, reKey);
  if (!es) co_return fail(es.error());
  if (auto r = ss.mixKey(*es); !r) co_return fail(r.error());
  if (auto r = ss.encryptAndHash(*payload2, msg2); !r) co_return fail(r.error());
  if (auto w = co_await writeFrame(*raw, msg2); !w) co_return fail(w.error());

  // -> s, se, payload
  auto msg3 = co_await readNoiseFrame(*reader);
  if (!msg3) co_return fail(msg3.error());
  // The sealed static key takes 48 bytes and even an empty payload has a 16-byte tag, which makes
  // 64.
  if (msg3->size() < kKeySize + 2 * kTagSize)
    co_return fail(handshakeError("third message too short"));
  BytesView m3(*msg3);
  auto rs = ss.decryptAndHash(m3.subspan(0, kKeySize + kTagSize));
  if (!rs) co_return fail(handshakeError(rs.error().text()));
  auto se = dh(*e, *rs);
  if (!se) co_return fail(se.error());
  if (auto r = ss.mixKey(*se); !r) co_return fail(r.error());
  auto payload3 = ss.decryptAndHash(m3.subspan(kKeySize + kTagSize));
  if (!payload3) co_return fail(handshakeError(payload3.error().text()));
  // The listener has no expected id and takes any identity that verifies; callers that care must
  // look at remotePeer.
  auto remote = checkPayload(*payload3, *rs);
  if (!remote) co_return fail(remote.error());

  auto ciphers = ss.split();
  if (!ciphers) co_return fail(ciphers.error());
  // The responder sends with the second key.
  auto conn = std::make_shared<NoiseConn>(raw, reader->takeBuffered(), std::move(ciphers->second),
                                          std::move(ciphers->first));
  co_return SecuredConn{std::move(conn), remote->first, remote->second};
}

}  // namespace korvel::libp2p::noise
