/*
 * Builds the byte keys under which agent-key records are stored. Keys with one text come from
 * textKey; keys with two texts and the scan prefixes both come from pairKey, so a scan prefix is
 * byte for byte the start of the keys it has to match.
 */
#include "x/agentkey/keeper/keys.h"

namespace korvel::agentkey {
namespace {

Bytes textKey(uint8_t prefix, std::string_view text) {
  Bytes k;
  k.reserve(1 + text.size());
  k.push_back(prefix);
  k.insert(k.end(), text.begin(), text.end());
  return k;
}

Bytes pairKey(uint8_t prefix, std::string_view a, std::string_view b) {
  Bytes k = textKey(prefix, a);
  // The separator closes the first text: a scan for master "m" (04 6d 00) does not match keys of
  // "mm" (04 6d 6d 00). This holds only while the first text contains no 0x00.
  k.push_back(0x00);
  k.insert(k.end(), b.begin(), b.end());
  return k;
}

}  // namespace

Bytes KeyStoreKey(std::string_view agentAddress) { return textKey(kKeyPrefix, agentAddress); }
Bytes AllowanceStoreKey(std::string_view agentAddress) {
  return textKey(kAllowancePrefix, agentAddress);
}
Bytes EncryptionKeyStoreKey(std::string_view owner) { return textKey(kEncryptionKeyPrefix, owner); }
Bytes MasterKeyStoreKey(std::string_view master, std::string_view agentAddress) {
  return pairKey(kMasterKeyPrefix, master, agentAddress);
}
Bytes MasterKeysScanPrefix(std::string_view master) { return pairKey(kMasterKeyPrefix, master, {}); }
Bytes TokenPolicyStoreKey(std::string_view agentAddress, std::string_view token) {
  return pairKey(kTokenPolicyPrefix, agentAddress, token);
}
Bytes TokenPolicyScanPrefix(std::string_view agentAddress) {
  return pairKey(kTokenPolicyPrefix, agentAddress, {});
}

}  // namespace korvel::agentkey
