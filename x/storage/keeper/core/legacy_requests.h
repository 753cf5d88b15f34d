#pragma once
// The JSON requests of the older client interface that MsgPutKeyEnvelope and MsgRevokeShare
// carry in legacy_request: the records and their decoding (members a record does not name are
// ignored; a member of the wrong type fails).

#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace korvel::storage {

struct PasscodeKDFParams {
  std::string name;
  std::string salt;
  int32_t memory_kib = 0;
  int32_t iterations = 0;
  int32_t parallelism = 0;
  bool present = false;  // the request carried a kdf object
  bool operator==(const PasscodeKDFParams&) const = default;
};

struct CreateKeyEnvelopeRequest {
  std::string chain_id;
  std::string intent_id;
  std::string owner;
  std::string recipient;
  std::string recipient_type;
  std::string algorithm;
  std::string encrypted_data_key;
  std::string data_key_hash;
  std::string nonce;
  PasscodeKDFParams kdf;
  int64_t expires_at_unix = 0;
  uint64_t account_nonce = 0;
  std::string public_key;
  std::string signature;
  std::string ephemeral_public_key;
  std::string salt;
  std::string listing_id;
  uint32_t key_epoch = 0;
  std::string agent_key_id;
  uint64_t agent_nonce = 0;
  std::string agent_public_key;
  std::string agent_signature;
  bool operator==(const CreateKeyEnvelopeRequest&) const = default;
};

// The envelope request without recipient_type.
struct CreateAddressShareRequest {
  std::string chain_id;
  std::string intent_id;
  std::string owner;
  std::string recipient;
  std::string algorithm;
  std::string encrypted_data_key;
  std::string data_key_hash;
  std::string nonce;
  PasscodeKDFParams kdf;
  int64_t expires_at_unix = 0;
  uint64_t account_nonce = 0;
  std::string public_key;
  std::string signature;
  std::string ephemeral_public_key;
  std::string salt;
  std::string listing_id;
  uint32_t key_epoch = 0;
  std::string agent_key_id;
  uint64_t agent_nonce = 0;
  std::string agent_public_key;
  std::string agent_signature;
};

struct CreatePasscodeShareRequest {
  std::string chain_id;
  std::string intent_id;
  std::string owner;
  std::string mode;
  std::string algorithm;
  std::string encrypted_data_key;
  std::string data_key_hash;
  std::string nonce;
  PasscodeKDFParams kdf;
  int64_t expires_at_unix = 0;
  uint64_t account_nonce = 0;
  std::string public_key;
  std::string signature;
  std::string listing_id;
  uint32_t key_epoch = 0;
  std::string agent_key_id;
  uint64_t agent_nonce = 0;
  std::string agent_public_key;
  std::string agent_signature;
};

struct RevokeShareRequest {
  std::string chain_id;
  std::string share_id;
  std::string owner;
  uint64_t account_nonce = 0;
  std::string public_key;
  std::string signature;
  std::string agent_key_id;
  uint64_t agent_nonce = 0;
  std::string agent_public_key;
  std::string agent_signature;
  bool operator==(const RevokeShareRequest&) const = default;
};

// An empty payload: 1101 wrapped "legacy_request is required"; text that is not the record's
// JSON: 1101 wrapped "invalid legacy_request: <decoder message>". A JSON null member leaves its
// field as it was.
Result<void> decodeLegacyRequest(std::string_view payload, CreateKeyEnvelopeRequest& out);
Result<void> decodeLegacyRequest(std::string_view payload, CreateAddressShareRequest& out);
Result<void> decodeLegacyRequest(std::string_view payload, CreatePasscodeShareRequest& out);
Result<void> decodeLegacyRequest(std::string_view payload, RevokeShareRequest& out);

}  // namespace korvel::storage
