/*
 * Checks the address conversions against fixed pairs of hex and bech32 text, then against
 * malformed input on each side. The refusal tests compare error text as well as failure, so they
 * show which check stopped the input. In those tests MatchesLegacyAddress gets one valid side, so
 * its false result can be traced to the other.
 */
#include "config/address.h"

#include <gtest/gtest.h>

namespace korvel::config {
namespace {

// The EIP-55 examples, with their bech32 forms computed by an independent encoder.
const std::pair<std::string_view, std::string_view> kPairs[] = {
    {"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed", "korvel1t2htvpfl862vnwdqnuekd9p4ulh3h6hd3m65nw"},
    {"0xfB6916095ca1df60bB79Ce92cE3Ea74c37c5d359", "korvel1ld53vz2u580kpwmee6fvu048fsmut56eeyvnnm"},
    {"0xdbF03B407c01E7cD3CBea99509d93f8DDDC8C6FB", "korvel1m0crksruq8nu60974x2snkfl3hwu33hmtxd8u7"},
    {"0xD1220A0cf47c7B9Be7A2E6BA89F429762e7b9aDb", "korvel16y3q5r8503aeheazu6agnapfwch8hxkmvw92d2"},
    {"0x52908400098527886E0F7030069857D2E4169EE7", "korvel122gggqqfs5ncsms0wqcqdxzh6tjpd8h8w6zfyg"},
    {"0xde709f2102306220921060314715629080e2fb77", "korvel1mecf7ggzxp3zpyssvqc5w9tzjzqw97mhnmqtf8"},
};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

TEST(Address, Eip55AddressesConvertBothWays) {
  for (const auto& [hex, bech] : kPairs) {
    auto b = LegacyAddressToBech32(hex);
    ASSERT_TRUE(b.has_value()) << hex;
    EXPECT_EQ(*b, bech);
    // Any letter case and either prefix give the same bech32 text.
    EXPECT_EQ(*LegacyAddressToBech32(lower(hex)), bech);
    // substr(2) drops the "0x", so this line tries the upper-case prefix and the next one no
    // prefix.
    EXPECT_EQ(*LegacyAddressToBech32("0X" + std::string(hex.substr(2))), bech);
    EXPECT_EQ(*LegacyAddressToBech32(hex.substr(2)), bech);
    auto back = Bech32ToLegacyAddress(bech);
    ASSERT_TRUE(back.has_value()) << bech;
    // The comparison is case-sensitive, so the checksum's capital letters have to be right, not
    // just the digits.
    EXPECT_EQ(*back, hex);  // the EIP-55 form
    EXPECT_TRUE(MatchesLegacyAddress(bech, hex));
    EXPECT_TRUE(MatchesLegacyAddress(bech, lower(hex)));
  }
  // Both texts are valid here, so the false comes from differing bytes and not from a parse
  // failure.
  EXPECT_FALSE(MatchesLegacyAddress(kPairs[0].second, kPairs[1].first));
}

TEST(Address, MalformedHexIsRefused) {
  const std::string_view good = kPairs[0].first;
  // The first text is cut to 41 characters, which leaves 39 digits after the prefix. The "g" case
  // has the right length but a wrong last character. The doubled prefix also has 40 characters
  // after the first "0x" (2 + 38), so a length check alone would let it through; the second "x" is
  // what must be refused.
  struct Case {
    std::string text, want;
  } cases[] = {
      {std::string(good.substr(0, 41)),
       "invalid hex address \"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAe\""},
      {" " + std::string(good),
       "invalid hex address \" 0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed\""},
      {std::string(good) + "\n",
       "invalid hex address \"0x5aAeb6053F3E94C9b9A09f33669435E7Ef1BeAed\\n\""},
      {"0x" + std::string(39, 'a') + "g",
       "invalid hex address \"0x" + std::string(39, 'a') + "g\""},
      {"0x0x" + std::string(38, 'a'), "invalid hex address \"0x0x" + std::string(38, 'a') + "\""},
      {"", "invalid hex address \"\""},
  };
  for (const auto& c : cases) {
    auto r = LegacyAddressToBech32(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().text(), c.want);
    // The bech32 side is valid, so the malformed hex alone must make this false.
    EXPECT_FALSE(MatchesLegacyAddress(kPairs[0].second, c.text));
  }
}

TEST(Address, MalformedBech32IsRefused) {
  // Another prefix, a bad checksum, empty text: the framework's address errors.
  for (std::string_view text : {"cosmos1t2htvpfl862vnwdqnuekd9p4ulh3h6hdhh78pa",
                                "korvel1t2htvpfl862vnwdqnuekd9p4ulh3h6hd3m65nx", ""}) {
    // The three texts fail for different reasons but share the "invalid address" wording, so the
    // loop looks for that part and not the full message.
    auto r = Bech32ToLegacyAddress(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_NE(r.error().text().find("invalid address"), std::string::npos) << r.error().text();
    EXPECT_FALSE(MatchesLegacyAddress(text, kPairs[0].first));
  }
  // The error is read without an assertion first, since the loop above has already required this
  // same text to fail.
  auto wrongPrefix = Bech32ToLegacyAddress("cosmos1t2htvpfl862vnwdqnuekd9p4ulh3h6hdhh78pa");
  EXPECT_NE(wrongPrefix.error().text().find("expected korvel, got cosmos"), std::string::npos);
  // Valid bech32 of 32 and 19 bytes.
  struct Case {
    std::string_view text;
    std::string_view want;
  } lengths[] = {
      {"korvel1qqqsyqcyq5rqwzqfpg9scrgwpugpzysnzs23v9ccrydpk8qarc0sysm4ch",
       "unexpected address length 32"},
      {"korvel1qqqsyqcyq5rqwzqfpg9scrgwpugpzysv0kwdg", "unexpected address length 19"},
  };
  // These texts get through the bech32 checks, so it is the length check in Bech32ToLegacyAddress
  // that answers.
  for (const auto& c : lengths) {
    auto r = Bech32ToLegacyAddress(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.want);
    // The hex names bytes 00 to 13, which are the first 20 bytes of the long payload, and the
    // short payload is the first 19 of them. A comparison that stopped at the shorter length would
    // wrongly report a match.
    EXPECT_FALSE(MatchesLegacyAddress(c.text, "0x000102030405060708090a0b0c0d0e0f10111213"));
  }
}

}  // namespace
}  // namespace korvel::config
