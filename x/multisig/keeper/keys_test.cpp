/*
 * Pins the key builders to exact bytes and checks that the parsers give back what the builders
 * took. The hex strings are the stored format: entries already written under these keys would not
 * be found if a builder changed.
 */
#include "x/multisig/keeper/keys.h"

#include <gtest/gtest.h>

#include "util/hex.h"

namespace korvel::multisig {
namespace {

TEST(MultisigKeys, GoldenBytes) {
  EXPECT_EQ(hexEncode(walletKey("team")), "017465616d");
  EXPECT_EQ(hexEncode(proposalKey("prop_1")), "0270726f705f31");
  // 03 is the prefix, 6162 is "ab", 00 the separator and 7465616d "team".
  EXPECT_EQ(hexEncode(memberIndexKey("ab", "team")), "036162007465616d");
  EXPECT_EQ(hexEncode(memberIndexPrefix("ab")), "03616200");
  EXPECT_EQ(hexEncode(addressIndexKey("korvel1x")), "046b6f7276656c3178");
  EXPECT_EQ(hexEncode(singletonKey(kParamsKey)), "10");
  EXPECT_EQ(hexEncode(singletonKey(kWalletCountKey)), "11");
  EXPECT_EQ(hexEncode(singletonKey(kIndexReadyKey)), "12");
}

TEST(MultisigKeys, ParsersInvertTheBuilders) {
  EXPECT_EQ(parseTextKey(walletKey("team"), kWalletPrefix), "team");
  EXPECT_EQ(parseTextKey(proposalKey(""), kProposalPrefix), "");
  // The prefix has to match the one asked for, so a wallet key does not parse as a proposal key.
  EXPECT_EQ(parseTextKey(walletKey("team"), kProposalPrefix), std::nullopt);
  EXPECT_EQ(parseTextKey(Bytes{}, kWalletPrefix), std::nullopt);
  EXPECT_EQ(parseMemberIndexKey(memberIndexKey("ab", "team")), (MemberIndexEntry{"ab", "team"}));
  // The wallet id may itself hold a zero byte; the member ends at the first one.
  EXPECT_EQ(parseMemberIndexKey(memberIndexKey("ab", std::string_view("t\0m", 3))),
            (MemberIndexEntry{"ab", std::string("t\0m", 3)}));
  // Without a separator there is no place to split.
  EXPECT_EQ(parseMemberIndexKey(Bytes{kMemberIndexPrefix, 'a'}), std::nullopt);
  EXPECT_EQ(parseMemberIndexKey(walletKey("team")), std::nullopt);
}

}  // namespace
}  // namespace korvel::multisig
