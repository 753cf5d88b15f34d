/*
 * Checks identifiers against fixed texts and against their own round trips, for version 1 made
 * from content and for version 0 parsed from text. The refusals start from valid identifiers, cut,
 * extended or re-encoded, along with a few plain bad strings.
 */
#include "libp2p/multiformats/cid.h"

#include <gtest/gtest.h>

#include "crypto/base58.h"
#include "util/hex.h"

namespace korvel::libp2p {
namespace {

constexpr const char* kHelloRaw = "bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e";
constexpr const char* kV0 = "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N";

TEST(Cid, RawSha256CidOfContent) {
  auto cid = Cid::rawSha256(asBytes("hello world"));
  EXPECT_EQ(cid.toString(), kHelloRaw);
  auto back = Cid::parse(kHelloRaw).value();
  EXPECT_EQ(back, cid);
  EXPECT_EQ(back.version(), 1u);
  EXPECT_EQ(back.codec(), multicodec::kRaw);
  EXPECT_EQ(back.hash().code(), multicodec::kSha2_256);
  EXPECT_EQ(hexEncode(back.hash().digest()),
            "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9");
  // The same CID in other bases.
  EXPECT_EQ(Cid::parse(cid.toString(Multibase::kBase58Btc)).value(), cid);
  // The base is only a matter of text, so each form has to parse back to an equal Cid.
  EXPECT_EQ(Cid::parse(cid.toString(Multibase::kBase16)).value(), cid);
  EXPECT_EQ(Cid::parse(cid.toString(Multibase::kBase32Upper)).value(), cid);
}

TEST(Cid, VersionZeroTextAndBinary) {
  auto cid = Cid::parse(kV0).value();
  EXPECT_EQ(cid.version(), 0u);
  EXPECT_EQ(cid.codec(), multicodec::kDagPb);
  EXPECT_EQ(cid.toString(), kV0);
  EXPECT_EQ(cid.bytes().size(), 34u);
  EXPECT_EQ(Cid::decode(cid.bytes()).value(), cid);
}

TEST(Cid, RefusesMalformedCids) {
  Bytes v0 = base58Decode(kV0).value();
  std::string v0InMultibase = multibaseEncode(Multibase::kBase32, v0);
  // Version 2, codec 0x55, then hash code 0x12 and length 0x20; growing it to 4 + 32 = 36 bytes
  // completes the digest, which leaves the version as the only thing wrong.
  Bytes v2 = hexDecode("02551220").value();
  v2.resize(36);
  // kHelloRaw is 'b' plus 58 characters, 290 bits for 36 bytes. One more character makes 295 and
  // leaves 7 spare bits, more than the 4 base32 permits.
  const std::string bad[] = {
      "",
      "bafkrei",                     // truncated multihash
      std::string(kHelloRaw) + "a",  // trailing bits
      v0InMultibase,                 // version 0 has no multibase form
      multibaseEncode(Multibase::kBase32, v2),
      "Qm" + std::string(44, '0'),  // not base58
      "xyz",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Cid::parse(text));
  }
  // The loop only shows that parsing fails; this pins down that the version check is what refuses
  // it.
  EXPECT_EQ(Cid::parse(v0InMultibase).error().text(), "cid: version 0 in multibase form");
}

}  // namespace
}  // namespace korvel::libp2p
