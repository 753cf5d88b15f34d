// The two account comparisons of envelope code side by side: sameOwner for owners and account
// recipients, canonicalRecipient for revocation marks.

#include <gtest/gtest.h>

#include "util/hex.h"
#include "x/storage/keeper/core/same_owner.h"
#include "x/storage/keeper/envelopes/canonical_recipient.h"
#include "x/storage/keeper/envelopes/envelope_fixture.h"

namespace korvel::storage::testing {
namespace {

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(SameOwner, ComparesTheAccountsTheTextsName) {
  const std::string b = bech(0x11);
  const std::string h = hexOf(0x11);
  const std::string bare = hexEncode(account(0x11));
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {"", "", true},
      {"", b, false},
      {b, "", false},
      {b, b, true},
      {h, b, true},
      {upper(h.substr(2)), b, true},
      {"0X" + bare, upper(b), true},
      {bare, h, true},
      {b, bech(0x12), false},
      {h, hexOf(0x12), false},
      // Texts that are not addresses: equal only when they fold to the same text.
      {"Passcode", "passcode", true},
      {"passcode", "passcodes", false},
      {"0x" + bare.substr(2), b, false},  // 38 digits are no address
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sameOwner(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

TEST(CanonicalRecipient, OneTextPerAccountAndLowerCaseOtherwise) {
  const std::string b = bech(0x11);
  struct Case {
    std::string in, out;
  } cases[] = {
      {b, b},
      {upper(b), b},
      {hexOf(0x11), b},
      {upper(hexEncode(account(0x11))), b},
      {"Passcode", "passcode"},
      {"ÄBC", "äbc"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(canonicalRecipient(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace korvel::storage::testing
