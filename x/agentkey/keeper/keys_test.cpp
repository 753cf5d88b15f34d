/*
 * Pins the exact bytes of the store keys, because entries already written under one layout cannot
 * be found under another.
 */
#include "x/agentkey/keeper/keys.h"

#include <gtest/gtest.h>

#include "util/hex.h"

namespace korvel::agentkey {
namespace {

TEST(AgentKeyStoreKeys, Golden) {
  EXPECT_EQ(hexEncode(KeyStoreKey("ag")), "016167");
  EXPECT_EQ(hexEncode(AllowanceStoreKey("ag")), "026167");
  EXPECT_EQ(hexEncode(EncryptionKeyStoreKey("ow")), "036f77");
  EXPECT_EQ(hexEncode(MasterKeyStoreKey("m", "ag")), "046d006167");
  EXPECT_EQ(hexEncode(MasterKeysScanPrefix("m")), "046d00");
  // The token is kept as its characters: "0x1" becomes 30 78 31, not a parsed number.
  EXPECT_EQ(hexEncode(TokenPolicyStoreKey("ag", "0x1")), "056167003078" "31");
  EXPECT_EQ(hexEncode(TokenPolicyScanPrefix("ag")), "05616700");
}

}  // namespace
}  // namespace korvel::agentkey
