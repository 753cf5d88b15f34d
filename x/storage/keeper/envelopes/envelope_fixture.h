/*
 * Builds put requests in layers: base supplies the shared JSON members, the builder of each form
 * adds its own, and put dumps the JSON into the message. The defaults agree with the stored intent
 * in owner and key hash, so a test can change one member to reach one particular gate.
 */
#pragma once
// Test fixture: a keeper over a chain test host with one encrypted intent of owner A, and
// builders for the signed put requests of the three forms.

#include <string>

#include <nlohmann/json.hpp>

#include "config/address.h"
#include "korvel/storage/v1/tx.pb.h"
#include "x/storage/keeper/core/keeper_fixture.h"
#include "x/storage/keeper/envelopes/envelope_store.h"

namespace korvel::storage::testing {

inline constexpr std::string_view kKeyHash = "kh-1";
inline constexpr std::string_view kIntent = "intent_x";

// Names the same account as bech(fill) in hex, which lets tests mix the two spellings.
inline std::string hexOf(uint8_t fill) { return config::Bech32ToLegacyAddress(bech(fill)).value(); }

// Without the encryption part the gates refuse key envelopes for the intent, and the hash set here
// is the one a request must repeat.
inline v1::Intent encryptedIntent(const std::string& id, const std::string& user) {
  v1::Intent i = paidIntent(id, user);
  i.mutable_encryption()->set_algorithm("aes-256-gcm");
  i.mutable_encryption()->set_key_hash(std::string(kKeyHash));
  return i;
}

class EnvelopeTest : public KeeperTest {
 protected:
  EnvelopeTest() { putIntent(encryptedIntent(std::string(kIntent), owner_)); }

  // The members every form shares, for the owner's intent.
  nlohmann::json base(const std::string& nonce = "n-1") const {
    return {{"chain_id", host_.chainId()},   {"intent_id", kIntent},
            {"owner", ownerHex_},            {"algorithm", "x25519-ecdh-wrap"},
            {"encrypted_data_key", "wrapped"}, {"data_key_hash", kKeyHash},
            {"nonce", nonce}};
  }
  // The name and salt satisfy the kdf gate, leaving the iteration count to decide: 310000 passes
  // and 309999 does not.
  static nlohmann::json pbkdf2(int64_t iterations) {
    return {{"name", "PBKDF2-SHA256"}, {"salt", "c2FsdA=="}, {"iterations", iterations}};
  }
  v1::MsgPutKeyEnvelope put(const std::string& type, const nlohmann::json& request) const {
    v1::MsgPutKeyEnvelope m;
    // The signer is bech32 while the JSON names the owner in hex, so both spellings of one account
    // meet in each request.
    m.set_signer(owner_);
    m.set_intent_id(std::string(kIntent));
    m.set_recipient_type(type);
    m.set_legacy_request(request.dump());
    return m;
  }
  v1::MsgPutKeyEnvelope passcodePut(const nlohmann::json& kdf, const std::string& nonce = "n-1") {
    nlohmann::json r = base(nonce);
    r["kdf"] = kdf;
    return put("passcode", r);
  }
  v1::MsgPutKeyEnvelope addressPut(const std::string& recipient, const std::string& nonce = "n-1") {
    nlohmann::json r = base(nonce);
    r["recipient"] = recipient;
    // The ephemeral key and the salt are set together, as the gates demand of an address envelope,
    // and the algorithm from base contains "ecdh", which such a key requires.
    r["ephemeral_public_key"] = "epk";
    r["salt"] = "ecdh-salt";
    return put("address", r);
  }
  v1::MsgPutKeyEnvelope ownerPut(const std::string& nonce = "n-1") {
    nlohmann::json r = base(nonce);
    r["recipient"] = ownerHex_;
    r["recipient_type"] = "owner";
    return put("owner", r);
  }

  std::optional<v1::KeyEnvelope> stored(const std::string& id) {
    return GetKeyEnvelope(k(), ctx(), id);
  }

  const std::string owner_ = bech(0x11);
  const std::string ownerHex_ = hexOf(0x11);
};

}  // namespace korvel::storage::testing
