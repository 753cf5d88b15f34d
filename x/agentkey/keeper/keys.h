#pragma once
// The agent-key store layout: one prefix byte per entry kind, texts as raw bytes, 0x00 between
// texts.

#include <cstdint>
#include <string_view>

#include "util/bytes.h"

namespace korvel::agentkey {

inline constexpr uint8_t kKeyPrefix = 0x01;            // agent address -> AgentKey
inline constexpr uint8_t kAllowancePrefix = 0x02;      // agent address -> Allowance
inline constexpr uint8_t kEncryptionKeyPrefix = 0x03;  // owner -> EncryptionKeyRecord
inline constexpr uint8_t kMasterKeyPrefix = 0x04;      // master, 0x00, agent -> agent text
inline constexpr uint8_t kTokenPolicyPrefix = 0x05;    // agent, 0x00, token -> TokenPolicy
inline constexpr uint8_t kParamsKey = 0x10;

Bytes KeyStoreKey(std::string_view agentAddress);
Bytes AllowanceStoreKey(std::string_view agentAddress);
Bytes EncryptionKeyStoreKey(std::string_view owner);
Bytes MasterKeyStoreKey(std::string_view master, std::string_view agentAddress);
Bytes MasterKeysScanPrefix(std::string_view master);
Bytes TokenPolicyStoreKey(std::string_view agentAddress, std::string_view token);
Bytes TokenPolicyScanPrefix(std::string_view agentAddress);

}  // namespace korvel::agentkey
