/*
 * Computes the EIP-712 digest of an upload message and signs it or recovers its signer. Domain and
 * message are each laid out as 32-byte words and hashed, and the two hashes are joined behind a
 * two-byte prefix and hashed again. Sign and Recover share that digest, so a change to any word's
 * order or width invalidates existing signatures.
 */
#include "uploadauth/typed_data.h"

#include <algorithm>

#include "crypto/keccak.h"
#include "uploadauth/envelope.h"

namespace korvel::uploadauth {

namespace {

// The parts that depend on neither chain nor message. Name and version are kept as hashes because
// EIP-712 encodes a string field by its keccak256.
struct Constants {
  Hash256 domainTypeHash;
  Hash256 nameHash;
  Hash256 versionHash;
  Hash256 uploadTypeHash;
  EthAddress contract;
};

const Constants& constants() {
  // Computed once on first use; C++ makes this initialization safe when several threads arrive
  // together.
  static const Constants c = [] {
    Constants k{};
    k.domainTypeHash = keccak256(asBytes(kDomainType));
    k.nameHash = keccak256(asBytes(kDomainName));
    k.versionHash = keccak256(asBytes(kDomainVersion));
    k.uploadTypeHash = keccak256(asBytes(kUploadType));
    k.contract = *parseEthAddress(kVerifyingContractText);
    return k;
  }();
  return c;
}

// Writes a big-endian 256-bit word with the value in its last 8 bytes: 65536 sets out[29] to 1 and
// leaves the rest zero.
void putWord(uint8_t* out, uint64_t v) {
  std::fill(out, out + 32, uint8_t{0});
  for (int i = 0; i < 8; ++i) out[31 - i] = static_cast<uint8_t>(v >> (8 * i));
}

// An address is 20 bytes, so 12 zero bytes in front fill the word.
void putAddress(uint8_t* out, const EthAddress& a) {
  std::fill(out, out + 12, uint8_t{0});
  std::copy(a.begin(), a.end(), out + 12);
}

void putHash(uint8_t* out, const Hash256& h) { std::copy(h.begin(), h.end(), out); }

}  // namespace

const EthAddress& verifyingContract() { return constants().contract; }

Hash256 DomainSeparator(uint64_t chainId) {
  const Constants& c = constants();
  // Five words of 32 bytes, the type hash first and then the fields in the order kDomainType names
  // them.
  uint8_t buf[160];
  putHash(buf, c.domainTypeHash);
  putHash(buf + 32, c.nameHash);
  putHash(buf + 64, c.versionHash);
  putWord(buf + 96, chainId);
  putAddress(buf + 128, c.contract);
  return keccak256(BytesView(buf, sizeof buf));
}

Hash256 StructHash(const UploadMessage& m) {
  // Seven words: the type hash and six fields in the order of kUploadType.
  uint8_t buf[224];
  putHash(buf, constants().uploadTypeHash);
  putHash(buf + 32, m.IntentID);
  putHash(buf + 64, m.ShardHash);
  putWord(buf + 96, m.ShardSize);
  putAddress(buf + 128, m.Miner);
  putWord(buf + 160, m.Nonce);
  putWord(buf + 192, m.Expiry);
  return keccak256(BytesView(buf, sizeof buf));
}

Hash256 Digest(uint64_t chainId, const UploadMessage& message) {
  uint8_t buf[66];
  buf[0] = 0x19;
  buf[1] = 0x01;
  putHash(buf + 2, DomainSeparator(chainId));
  putHash(buf + 34, StructHash(message));
  return keccak256(BytesView(buf, sizeof buf));
}

RecoverableSignature Sign(uint64_t chainId, const Secp256k1PrivateKey& key,
                          const UploadMessage& message) {
  return key.sign(Digest(chainId, message));
}

// A well-formed signature over a different message usually recovers to some other address instead
// of failing, so success proves nothing until the caller compares the address.
Result<EthAddress> Recover(uint64_t chainId, BytesView signature, const UploadMessage& message) {
  if (signature.size() != 65) {
    Error base = authError(AuthFailure::kMalformed);
    // The text is built before base is moved from on the next line.
    std::string text = fmt::format("{}: {} bytes, want {}", base.text(), signature.size(), 65);
    return fail(wrapWith(std::move(base), std::move(text)));
  }
  RecoverableSignature sig;
  std::copy(signature.begin(), signature.end(), sig.begin());
  // Wallets write V as 27 or 28; this brings it to the 0 or 1 that Sign produces.
  if (sig[64] >= 27) sig[64] = static_cast<uint8_t>(sig[64] - 27);
  auto key = secp256k1Recover(Digest(chainId, message), sig);
  if (!key) {
    Error base = authError(AuthFailure::kMalformed);
    std::string text = fmt::format("{}: {}", base.text(), key.error().text());
    return fail(wrapWith(std::move(base), std::move(text)));
  }
  return ethAddress(*key);
}

}  // namespace korvel::uploadauth
