/*
 * Pins the derived forms of wallet addresses and proposal ids with fixed literals, and recomputes
 * some of them through sha256 to spell out the exact bytes that go into the hash. The other tests
 * check the legacy id form, the proposal status words and wallet membership, where letter case
 * counts.
 */
#include "x/multisig/types/wallet_rules.h"

#include <gtest/gtest.h>

#include "chain/address.h"
#include "crypto/sha256.h"
#include "util/hex.h"

namespace korvel::multisig {
namespace {

TEST(WalletRules, WalletAddressIsTheTaggedHashOfTheId) {
  EXPECT_EQ(WalletAddressBech32("team"), "korvel10snycdrn3l8lk5d74e0f3dv2hvrk2xefsef74w");
  EXPECT_EQ(hexEncode(WalletAddress("team")), "7c264c34738fcffb51beae5e98b58abb07651b29");
  // The id's bytes follow the tag as they are.
  auto h = sha256(asBytes(std::string_view("korvel-multisig|a\0b", 19)));
  // The lengths are given by hand because a view made from a bare literal ends at the zero byte:
  // 16 tag bytes plus 3 id bytes make 19. The address is the first 20 of the 32 hash bytes.
  EXPECT_EQ(WalletAddress(std::string_view("a\0b", 3)), Bytes(h.begin(), h.begin() + 20));
  EXPECT_NE(WalletAddress("team"), WalletAddress("Team"));
}

TEST(WalletRules, ProposalIdDependsOnTheWalletAndItsNonce) {
  EXPECT_EQ(ProposalID("team", 0), "prop_cb1e6e229c6a");
  auto h = sha256(asBytes("team|18446744073709551615"));
  // The largest nonce is hashed as its unsigned decimal text. Twelve hex digits keep the first 6
  // hash bytes.
  EXPECT_EQ(ProposalID("team", UINT64_MAX), "prop_" + hexEncode(h).substr(0, 12));
  EXPECT_NE(ProposalID("team", 1), ProposalID("team", 0));
}

TEST(WalletRules, LegacyAddressIdForm) {
  const std::string hex40(40, 'a');
  // The prefix must be a lower-case "0x" and exactly 40 hex digits of either case must follow.
  struct Case {
    std::string text;
    bool legacy;
  } cases[] = {
      {"0x" + hex40, true},
      {"0x0123456789abcdefABCDEF0123456789abcdef01", true},
      {"0X" + hex40, false},
      {"0x" + hex40.substr(1), false},
      {"0x" + hex40 + "a", false},
      {"0x" + hex40.substr(1) + "g", false},
      {"x0" + hex40, false},
      {"team", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLegacyAddressID(c.text), c.legacy) << c.text;
}

TEST(WalletRules, ProposalStatusesAndMembership) {
  for (auto s : {"pending", "executed", "cancelled"}) EXPECT_TRUE(IsKnownProposalStatus(s)) << s;
  for (auto s : {"", "Pending", "canceled"}) EXPECT_FALSE(IsKnownProposalStatus(s)) << s;
  v1::Wallet w;
  w.add_members("a");
  w.add_members("b");
  EXPECT_TRUE(IsWalletMember(w, "b"));
  EXPECT_FALSE(IsWalletMember(w, "B"));
  EXPECT_FALSE(IsWalletMember(w, ""));
}

}  // namespace
}  // namespace korvel::multisig
