/*
 * Checks that the plain decoder takes both spellings of an account while the canonical one takes
 * only lower case.
 */
#include "chain/address.h"

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

namespace korvel::chain {
namespace {

std::string upper(std::string s) {
  // The unsigned char parameter matters because std::toupper is undefined for negative char
  // values.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

TEST(Address, CanonicalFormIsTheOnlyAcceptedSpelling) {
  const Bytes account(20, 0x0a);
  const std::string lower = accAddressToBech32(account);
  // The upper-case text is valid bech32 and names the same account.
  ASSERT_EQ(accAddressFromBech32(upper(lower)).value(), account);

  EXPECT_EQ(canonicalAccAddressFromBech32(lower).value(), account);
  auto refused = canonicalAccAddressFromBech32(upper(lower));
  ASSERT_FALSE(refused);
  // The wrapped detail comes first and the registered error's text last.
  EXPECT_EQ(refused.error().text(),
            "not the canonical lower-case form " + lower + ": invalid address");
  auto bad = canonicalAccAddressFromBech32("korvel1bad");
  ASSERT_FALSE(bad);
  // Text that does not decode keeps the plain decoder's error unchanged.
  EXPECT_EQ(bad.error().text(), accAddressFromBech32("korvel1bad").error().text());
}

}  // namespace
}  // namespace korvel::chain
