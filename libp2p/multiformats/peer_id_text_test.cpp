#include "libp2p/multiformats/peer_id_text.h"

#include <gtest/gtest.h>

#include "libp2p/multiformats/cid.h"
#include "util/hex.h"

namespace korvel::libp2p {
namespace {

TEST(PeerIdText, ParsesBothTextFormsToTheSameMultihash) {
  // The two published examples name the same sha2-256 peer id.
  auto base58 = parsePeerIdText("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N").value();
  auto cid = parsePeerIdText("bafzbeie5745rpv2m6tjyuugywy4d5ewrqgqqhfnf445he3omzpjbx5xqxe").value();
  EXPECT_EQ(base58, cid);
  EXPECT_EQ(hexEncode(base58.bytes()),
            "12209dff3b17d74cf4d38a50d8b6383e92d181a10395a5e73a726dcccbd21bf6f0b9");
  EXPECT_EQ(peerIdText(cid), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");

  auto inlined = parsePeerIdText("12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA").value();
  EXPECT_EQ(inlined.code(), multicodec::kIdentity);
  EXPECT_EQ(inlined.digest().size(), 36u);
}

TEST(PeerIdText, RefusesWhatIsNoPeerId) {
  Multihash sha1Like = Multihash::wrap(0x11, Bytes(20, 7));
  const std::string bad[] = {
      "",
      "Qm",
      "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",  // one character short
      "1111",                                           // zero bytes, no multihash
      // A CID with the raw codec is content, not a key.
      "bafkreifzjut3te2nhyekklss27nh3k72ysco7y32koao5eei66wof36n5e",
      Cid::v1(multicodec::kLibp2pKey, sha1Like).toString(),
      Cid::v1(multicodec::kLibp2pKey, Multihash::wrap(0x12, Bytes(31, 1))).toString(),
      "x-not-multibase",
  };
  for (const auto& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parsePeerIdText(text));
  }
  EXPECT_FALSE(peerIdMultihashFromBytes(Multihash::identity({}).bytes()));
}

TEST(PeerIdText, InlinesOnlyKeysUpToTheirLimit) {
  // Keys longer than 42 bytes are hashed, so a longer identity id names no peer, in any form.
  struct Case {
    size_t digest;
    bool ok;
  } cases[] = {{1, true}, {36, true}, {42, true}, {43, false}, {4096, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.digest);
    const Multihash id = Multihash::identity(Bytes(c.digest, 0x08));
    EXPECT_EQ(peerIdMultihashFromBytes(id.bytes()).has_value(), c.ok);
    EXPECT_EQ(parsePeerIdText(peerIdText(id)).has_value(), c.ok);
    EXPECT_EQ(parsePeerIdText(Cid::v1(multicodec::kLibp2pKey, id).toString()).has_value(), c.ok);
  }
}

}  // namespace
}  // namespace korvel::libp2p
